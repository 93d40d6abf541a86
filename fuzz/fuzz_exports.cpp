// The exported C functions on requests from the host, after a setup: each
// step of the input names an export and carries its serialized request (and
// the robot id and modality texts where the export takes them), setups
// included. Exports that
// would reach the network (login, and the robot search and connect once logged
// in) stay behind the login gate: nothing here logs in.
//
// Input: repeated [selector byte, u16 length, bytes]. The selector's low four
// bits name the export; the high four give SetModalityGo's data type and
// UpdateTextureGo's slot.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "qox_client.h"
#include "qox_client_sdk.pb.h"
#include "qox_common.pb.h"

namespace {

// A fixed texture block, as a host registers one.
constexpr size_t kTextureBytes = 32 * 24 * 4;

CMessage Bytes(const std::string& s) { return CMessage{s.size(), const_cast<char*>(s.data())}; }

// Every reply must parse on the host's side as its type: proto3 text fields
// must hold valid UTF-8, whatever the request carried.
template <typename Reply = qox::common::Error>
void Check(CMessage m) {
  Reply reply;
  if (m.data == nullptr) __builtin_trap();
  if (!reply.ParseFromArray(m.data, static_cast<int>(m.len))) __builtin_trap();
}

// Splits a step's bytes into robot id, modality and request at the first two
// zero bytes, so the texts are C strings as a host passes them.
struct Parts {
  std::string id, modality, request;
};
Parts Split(const std::string& s) {
  Parts p;
  const size_t a = s.find('\0');
  p.id = s.substr(0, a);
  if (a == std::string::npos) return p;
  const size_t b = s.find('\0', a + 1);
  p.modality = s.substr(a + 1, b == std::string::npos ? std::string::npos : b - a - 1);
  if (b != std::string::npos) p.request = s.substr(b + 1);
  return p;
}

void Setup() {
  // The library logs below HOME (absolute and ".." folder names are refused);
  // give it a folder of its own.
  static const std::filesystem::path home = [] {
    auto dir = std::filesystem::temp_directory_path() / ("qox-fuzz-exports-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    setenv("HOME", dir.c_str(), 1);
    std::atexit([] { std::filesystem::remove_all(home); });
    return dir;
  }();
  qox::sdk::SetupClientProto setup;
  setup.set_logdir("fuzz");  // below HOME/.qox, as every log folder is
  setup.mutable_audio_params()->add_backends("notinternal");
  (void)SetupGo(Bytes(setup.SerializeAsString()));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  Setup();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static std::vector<unsigned char> texture(kTextureBytes);
  size_t pos = 0;
  while (pos + 3 <= size) {
    const uint8_t selector = data[pos];
    const size_t n = std::min<size_t>(size_t{data[pos + 1]} << 8 | data[pos + 2], size - pos - 3);
    pos += 3;
    const Parts p = Split(std::string(reinterpret_cast<const char*>(data + pos), n));
    pos += n;
    switch ((selector & 0x0F) % 11) {
      case 0: Check<qox::sdk::GetRobotsProtoReply>(GetRobotsGo(Bytes(p.request))); break;
      case 1: Check(ConnectGo(Bytes(p.request))); break;
      case 2: Check(OpenModalityGo(p.id.c_str(), Bytes(p.request))); break;
      case 3: Check(SetModalityGo(p.id.c_str(), p.modality.c_str(), selector >> 4, Bytes(p.request))); break;
      case 4: Check<qox::sdk::GetModalityProto>(GetModalityGo(p.id.c_str(), p.modality.c_str(), 0)); break;
      case 5:
        Check(UpdateTextureGo(p.id.c_str(), selector >> 4, texture.data(), static_cast<unsigned>(texture.size()),
                              (selector >> 6) & 1));
        break;
      case 6: Check(CloseModalityGo(p.id.c_str(), p.modality.c_str())); break;
      case 7: Check(DisconnectGo(p.id.c_str())); break;
      case 8: (void)VersionGo(); break;
      case 9:
        // Close and set up again: the gates of a closed client, then a fresh one.
        CloseClientInterfaceGo();
        Check<qox::sdk::GetModalityProto>(GetModalityGo(p.id.c_str(), p.modality.c_str(), 0));
        Setup();
        break;
      case 10:
        // A setup of the host's own: the log folder and audio settings come
        // from the request.
        Check(SetupGo(Bytes(p.request)));
        break;
    }
  }
  return 0;
}
