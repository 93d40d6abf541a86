#pragma once
// The baseline of the WebRTC benchmarks: two webrtcbin peers in this process
// joined on 127.0.0.1 by one data channel that carries raw bytes, the stack
// the library's framing and modalities run on, without them.

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "fixtures/robots/rtc_loopback_pair.h"
#include "orvane_diode/queue.h"
#include "orvane_transport/rtc/data_channel.h"
#include "orvane_transport/rtc/rtc_peer.h"

namespace qox_bench {

class RawRtcPair {
 public:
  // Called on the receiving end's delivery thread with each message.
  using OnMessage = std::function<void(std::string_view)>;

  explicit RawRtcPair(OnMessage onMessage) : mOnMessage(std::move(onMessage)) {
    orvane_transport::RtcPeerConfig config;
    config.localAddresses = {"127.0.0.1"};
    orvane_transport::RtcPeer::Callbacks ca;
    ca.onIceCandidate = [this](std::string line) { mToB.PushNoWait(std::move(line)); };
    ca.onConnectionState = [this](orvane_transport::PeerConnectionState s) {
      if (s == orvane_transport::PeerConnectionState::Connected) mConnected = true;
    };
    orvane_transport::RtcPeer::Callbacks cb;
    cb.onIceCandidate = [this](std::string line) { mToA.PushNoWait(std::move(line)); };
    cb.onDataChannel = [this](std::shared_ptr<orvane_transport::RtcDataChannel> channel) {
      orvane_transport::RtcDataChannel::Handlers h;
      h.onMessage = [this](const orvane_transport::Payload& p, int64_t) { mOnMessage(p.bytes); };
      channel->Start("raw:in", [h] { return h; });
      mIn = std::move(channel);
    };
    mA = orvane_transport::RtcPeer::Create(config, ca).first;
    mB = orvane_transport::RtcPeer::Create(config, cb).first;
    mA->CreateDataChannel("raw", mOut);
    mOut->Start("raw:out", nullptr);
    mPumps.emplace_back([this] {
      while (auto line = mToB.Pop()) mB->AddIceCandidate(*line);
    });
    mPumps.emplace_back([this] {
      while (auto line = mToA.Pop()) mA->AddIceCandidate(*line);
    });
    orvane_transport::SessionDescription offer;
    orvane_transport::SessionDescription answer;
    mA->CreateOffer(offer);
    mA->SetLocalDescription(offer);
    mB->SetRemoteDescription(offer);
    mB->CreateAnswer(answer);
    mB->SetLocalDescription(answer);
    mA->SetRemoteDescription(answer);
    qox_test::WaitUntil(
        [&] { return mConnected.load() && mOut->ReadyState() == orvane_transport::DataChannelState::Open; }, kWait);
  }
  RawRtcPair(const RawRtcPair&) = delete;
  RawRtcPair& operator=(const RawRtcPair&) = delete;
  ~RawRtcPair() {
    mToA.Close();
    mToB.Close();
    for (auto& t : mPumps) t.join();
    if (mOut) mOut->Stop();
    mA->Close();
    mB->Close();
    if (mIn) mIn->Stop();
  }

  // One message; a send the buffer bound refuses is retried after a pause.
  void Send(std::string bytes) {
    for (;;) {
      if (mOut->BufferedAmount() + bytes.size() <= orvane_transport::kMaxBufferedAmount && mOut->Send(bytes).empty())
        return;
      std::this_thread::sleep_for(kBackoff);
    }
  }

 private:
  static constexpr auto kWait = std::chrono::seconds(60);
  // Pause before retrying a send the buffer bound refused.
  static constexpr auto kBackoff = std::chrono::microseconds(200);

  OnMessage mOnMessage;
  std::shared_ptr<orvane_transport::RtcPeer> mA;
  std::shared_ptr<orvane_transport::RtcPeer> mB;
  std::shared_ptr<orvane_transport::RtcDataChannel> mOut;
  std::shared_ptr<orvane_transport::RtcDataChannel> mIn;
  orvane_diode::Queue<std::string> mToB{64};
  orvane_diode::Queue<std::string> mToA{64};
  std::vector<std::thread> mPumps;
  std::atomic<bool> mConnected{false};
};

}  // namespace qox_bench
