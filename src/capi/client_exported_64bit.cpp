// The twelve exported C functions. Each is a thin shell: check the gates, copy
// its inputs, run the operation behind one guard that stops every exception,
// and serialize the reply into a block of the C heap that the library owns.

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <limits>
#include <mutex>
#include <string>
#include <vector>

#include "capi/client.h"
#include "capi/reply_text.h"
#include "capi/version.h"
#include "orvane_error/error.h"
#include "orvane_perf/log.h"
#include "orvane_perf/timestamp.h"
#include "orvane_perf/tracker.h"
#include "qox_client.h"
#include "qox_client_sdk.pb.h"

namespace capi {
namespace {

using orvane_error::Code;
using orvane_error::Error;
using orvane_error::WrapCustom;

// Results of the three ring exports stay valid for this many ring calls.
constexpr int kCMessageRingSize = 150;
// Inputs are counted as signed 32-bit lengths.
constexpr uint64_t kMaxInputLength = std::numeric_limits<int32_t>::max();

std::atomic<bool> setupGoCalled{false};
std::atomic<bool> clientClosed{false};

const Error& setupNotCalledError() {
  static const auto* e = new Error(WrapCustom(Code::SetupNotCalled, "Setup has not been called"));
  return *e;
}

Error afterClose(const char* operation) {
  return WrapCustom(Code::ClientClosed, std::string("Cannot ") + operation + " after CloseClientInterface");
}

Error internalFault(const char* what) { return WrapCustom(Code::Uncoded, std::string("Internal error: ") + what); }

void freeProto(CMessage& m) {
  // Blocks are ours (malloc); free cannot throw, so there is nothing to trap here.
  std::free(m.data);
  m = CMessage{0, nullptr};
}

// Serializes straight into the C block: the payload is copied once. Every
// reply passes here, so this is where peer- and host-supplied texts (ids,
// names, error texts) are made valid UTF-8: the host's parser refuses a proto3
// string that is not.
CMessage ToProtoMessage(google::protobuf::Message& message) {
  MakeTextsValidUtf8(message);
  const size_t size = message.ByteSizeLong();
  if (size > static_cast<size_t>(std::numeric_limits<int>::max())) return {0, nullptr};
  // A reply of zero bytes still gets a block of its own, so data is never null.
  auto* block = static_cast<uint8_t*>(std::malloc(size == 0 ? 1 : size));
  if (block == nullptr) return {0, nullptr};
  message.SerializeWithCachedSizesToArray(block);
  return CMessage{size, block};
}

CMessage ToProtoMessage(google::protobuf::Message&& message) { return ToProtoMessage(message); }

CMessage ToProtoMessage(const Error& e) {
  orvane_error::ErrorRecord record = e ? *e : *orvane_error::SuccessError();
  return ToProtoMessage(record);
}

// Validates a host CMessage before anything reads it.
Error checkInput(const CMessage& m) {
  if (m.len > kMaxInputLength)
    return WrapCustom(Code::ParseFailed, "Message of " + std::to_string(m.len) + " bytes is too large");
  if (m.len > 0 && m.data == nullptr) return WrapCustom(Code::ParseFailed, "Message data is null");
  return nullptr;
}

Error FromProtoMessage(const CMessage& m, google::protobuf::MessageLite& out) {
  if (Error bad = checkInput(m)) return bad;
  if (m.len == 0) {
    out.Clear();
    return nullptr;
  }
  if (!out.ParseFromArray(m.data, static_cast<int>(m.len))) {
    return WrapCustom(Code::ParseFailed, "proto: cannot parse invalid wire-format data for " + out.GetTypeName());
  }
  return nullptr;
}

std::string copyString(const char* s) { return s == nullptr ? std::string() : std::string(s); }

// The result ring of SetModalityGo, GetModalityGo and UpdateTextureGo.
struct CMessageArray {
  explicit CMessageArray(int n) : mArray(n, CMessage{0, nullptr}) {}
  int mIndex = 0;
  std::vector<CMessage> mArray;
};

// One ring for the life of the process, made at the first ring call. Setup and
// close carry it over rather than replace it: a result taken before either
// still stays valid for kCMessageRingSize - 1 further ring calls and is
// released by the next, and a host that sets up and closes again and again
// holds no more than one ring of results.
std::mutex ringMutex;
CMessageArray* cMessages = nullptr;

CMessage ringSet(CMessage m) {
  std::lock_guard lock(ringMutex);
  if (cMessages == nullptr) cMessages = new CMessageArray(kCMessageRingSize);
  CMessage& slot = cMessages->mArray[cMessages->mIndex];
  freeProto(slot);
  slot = m;
  cMessages->mIndex = (cMessages->mIndex + 1) % static_cast<int>(cMessages->mArray.size());
  return m;
}

void resetVariables() { TheClient().ResetRobotNames(); }

// Last-result slots. The host does not call one of these exports from two threads at once.
struct Slot {
  CMessage mLast{0, nullptr};
  CMessage keep(CMessage m) {
    mLast = m;
    return m;
  }
};
Slot setupSlot, loginSlot, robotsSlot, connectSlot, openSlot, closeModalitySlot, disconnectSlot;
char* lastVersion = nullptr;

// Runs body; any exception becomes a failure record built by onFault.
template <typename Body, typename OnFault>
auto guarded(Body body, OnFault onFault) noexcept -> decltype(body()) {
  try {
    return body();
  } catch (const std::exception& e) {
    try {
      return onFault(e.what());
    } catch (...) {
    }
  } catch (...) {
    try {
      return onFault("unknown exception");
    } catch (...) {
    }
  }
  return decltype(body()){};
}

CMessage errorResult(const char* what) { return ToProtoMessage(internalFault(what)); }

CMessage robotsReply(const Error& both) {
  qox::sdk::GetRobotsProtoReply reply;
  *reply.mutable_localsearcherror() = *both;
  *reply.mutable_remotesearcherror() = *both;
  return ToProtoMessage(reply);
}

CMessage modalityReply(const Error& e) {
  qox::sdk::GetModalityProto reply;
  *reply.mutable_error() = *e;
  return ToProtoMessage(reply);
}

}  // namespace
}  // namespace capi

using namespace capi;

extern "C" {

QOX_EXPORT char* VersionGo(void) {
  return guarded(
      []() -> char* {
        std::free(lastVersion);
        lastVersion = nullptr;
        const std::string text = Version();
        auto* s = static_cast<char*>(std::malloc(text.size() + 1));
        if (s == nullptr) return nullptr;
        std::memcpy(s, text.c_str(), text.size() + 1);
        lastVersion = s;
        return s;
      },
      [](const char*) -> char* { return nullptr; });
}

QOX_EXPORT CMessage SetupGo(CMessage m) {
  freeProto(setupSlot.mLast);
  return setupSlot.keep(guarded(
      [&] {
        qox::sdk::SetupClientProto request;
        if (Error err = FromProtoMessage(m, request)) {
          orvane_perf::Log("{}", orvane_error::ToString(err));
          return ToProtoMessage(err);
        }
        resetVariables();
        setupGoCalled = true;
        clientClosed = false;
        return ToProtoMessage(TheClient().Setup(request));
      },
      errorResult));
}

QOX_EXPORT CMessage LoginUserGo(CMessage m) {
  freeProto(loginSlot.mLast);
  return loginSlot.keep(guarded(
      [&] {
        if (!setupGoCalled) return ToProtoMessage(setupNotCalledError());
        qox::sdk::LoginProto request;
        if (Error err = FromProtoMessage(m, request)) return ToProtoMessage(err);
        return ToProtoMessage(TheClient().LoginUser(request));
      },
      errorResult));
}

QOX_EXPORT CMessage GetRobotsGo(CMessage m) {
  freeProto(robotsSlot.mLast);
  return robotsSlot.keep(guarded(
      [&] {
        if (!setupGoCalled) return robotsReply(setupNotCalledError());
        qox::sdk::GetRobotsProtoRequest request;
        if (Error err = FromProtoMessage(m, request)) return robotsReply(err);
        return ToProtoMessage(TheClient().GetRobots(request));
      },
      [](const char* what) { return robotsReply(internalFault(what)); }));
}

QOX_EXPORT CMessage ConnectGo(CMessage m) {
  freeProto(connectSlot.mLast);
  return connectSlot.keep(guarded(
      [&] {
        if (!setupGoCalled) return ToProtoMessage(setupNotCalledError());
        qox::sdk::ChosenRobotProto request;
        if (Error err = FromProtoMessage(m, request)) return ToProtoMessage(err);
        Error result = TheClient().ConnectCommon(request);
        if (orvane_error::IsSuccess(result)) {
          TheClient().TrackRobot(request.chosenone().robot_id(), request.chosenone().name());
          return ToProtoMessage(orvane_error::SuccessError());
        }
        return ToProtoMessage(result);
      },
      errorResult));
}

QOX_EXPORT CMessage OpenModalityGo(const char* robotId, CMessage m) {
  freeProto(openSlot.mLast);
  return openSlot.keep(guarded(
      [&] {
        if (!setupGoCalled) return ToProtoMessage(setupNotCalledError());
        if (clientClosed) return ToProtoMessage(afterClose("OpenModality"));
        const std::string id = copyString(robotId);
        orvane_perf::Log("Creating a connection to {}", id);
        qox::sdk::OpenModalityProto request;
        if (Error err = FromProtoMessage(m, request)) return ToProtoMessage(err);
        // A successful open also starts the pair's end-to-end latency tracker.
        return ToProtoMessage(TheClient().OpenModality(id, request));
      },
      errorResult));
}

QOX_EXPORT CMessage SetModalityGo(const char* robotId, const char* modality, int dataType, CMessage sample) {
  return guarded(
      [&] {
        if (!setupGoCalled) return ringSet(ToProtoMessage(setupNotCalledError()));
        if (clientClosed) return ringSet(ToProtoMessage(afterClose("SetModality")));
        const int64_t now = orvane_perf::GetTimestamp();
        if (Error bad = checkInput(sample)) return ringSet(ToProtoMessage(bad));
        std::string bytes(static_cast<const char*>(sample.data), sample.len);
        return ringSet(ToProtoMessage(
            TheClient().SetModality(copyString(robotId), copyString(modality), dataType, std::move(bytes), now)));
      },
      [](const char* what) { return ringSet(errorResult(what)); });
}

QOX_EXPORT CMessage GetModalityGo(const char* robotId, const char* modality, int blocking) {
  return guarded(
      [&] {
        if (!setupGoCalled) return ringSet(modalityReply(setupNotCalledError()));
        if (clientClosed) return ringSet(modalityReply(afterClose("GetModality")));
        const std::string id = copyString(robotId);
        const std::string name = copyString(modality);
        qox::sdk::GetModalityProto reply = TheClient().GetModality(id, name, blocking > 0);
        CMessage out = ringSet(ToProtoMessage(reply));
        if (!reply.has_error() || reply.error().success()) {
          // Feeding the tracker never affects the result.
          try {
            TheClient().Increment(id, name, reply.sample().timestamp());
          } catch (...) {
          }
        }
        return out;
      },
      [](const char* what) { return ringSet(modalityReply(internalFault(what))); });
}

QOX_EXPORT CMessage UpdateTextureGo(const char* robotId, int textureIndex, unsigned char* buffer, unsigned int length,
                                    int channelOrder) {
  return guarded(
      [&] {
        return ringSet(ToProtoMessage(
            TheClient().UpdateTexture(copyString(robotId), textureIndex, buffer, length, channelOrder)));
      },
      [](const char* what) { return ringSet(errorResult(what)); });
}

QOX_EXPORT CMessage CloseModalityGo(const char* robotId, const char* modality) {
  freeProto(closeModalitySlot.mLast);
  return closeModalitySlot.keep(guarded(
      [&] {
        if (!setupGoCalled) return ToProtoMessage(setupNotCalledError());
        if (clientClosed) return ToProtoMessage(afterClose("CloseModality"));
        return ToProtoMessage(TheClient().CloseModality(copyString(robotId), copyString(modality)));
      },
      errorResult));
}

QOX_EXPORT CMessage DisconnectGo(const char* robotId) {
  freeProto(disconnectSlot.mLast);
  return disconnectSlot.keep(guarded(
      [&] {
        if (!setupGoCalled) return ToProtoMessage(setupNotCalledError());
        if (clientClosed) return ToProtoMessage(afterClose("Disconnect"));
        const std::string id = copyString(robotId);
        orvane_perf::Log("Stopping all communication with {}", id);
        return ToProtoMessage(TheClient().Disconnect(id));
      },
      errorResult));
}

QOX_EXPORT void CloseClientInterfaceGo(void) {
  guarded(
      [] {
        orvane_perf::Log("Closing down all connected robots");
        if (!setupGoCalled) return 0;
        clientClosed = true;
        TheClient().CloseClientInterface();
        resetVariables();
        return 0;
      },
      [](const char*) { return 0; });
}

}  // extern "C"
