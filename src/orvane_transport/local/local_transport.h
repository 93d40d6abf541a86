#pragma once
// One TCP connection to a robot on the local network (or, on the robot's side
// of the same design, from one peer), carrying Message records as values of
// the object stream. A robot session keeps one as its supervisor channel; the
// local modality manager keeps one per open modality.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "orvane_error/error.h"
#include "orvane_msgs/message.h"
#include "orvane_transport/ichannel.h"
#include "orvane_transport/local/local_socket.h"

namespace orvane_transport {

using orvane_error::Error;
using orvane_msgs::Message;

// LocalConnMode
inline constexpr std::string_view kConnModeListen = "listen";
inline constexpr std::string_view kConnModeDial = "dial";
// TransportReliability
inline constexpr std::string_view kReliable = "reliable";      // TCP
inline constexpr std::string_view kUnreliable = "unreliable";  // UDP: passes the check, carries nothing

// The text of a send or read on a channel that is not connected.
inline constexpr std::string_view kNotConnectedText = "channel not connected";

// A robot that does not answer within this time is taken as unreachable; on a
// local network a connection comes up in milliseconds.
inline constexpr std::chrono::milliseconds kLocalDialTimeout = std::chrono::seconds(5);
// A peer that has begun a message sends the rest back to back; on a local
// network even the largest message (64 MiB) moves in far less than a second
// between bytes. This long without a byte inside a message, the peer has
// stopped (or hung), and the stream cannot recover its place.
inline constexpr std::chrono::milliseconds kLocalMessageStallLimit = std::chrono::seconds(10);

class LocalTransport : public IChannel {
 public:
  LocalTransport(std::string connMode, std::string reliability);
  // Closes what is still open and joins the accepting task.
  ~LocalTransport();
  LocalTransport(const LocalTransport&) = delete;
  LocalTransport& operator=(const LocalTransport&) = delete;

  // "dial": connects within mDialTimeout on the caller's thread. "listen":
  // listens on every address and accepts one peer on its own task, returning
  // at once (not connected yet).
  Error OpenChannel(uint16_t port, const std::string& host) override;
  Error SendMessage(const Message& message) override;
  // As SendMessage, but never waits for room: what the connection cannot
  // take at once stays with the transport (`left` tells so) and goes out,
  // ahead of anything else, with the next SendMessage or FlushMessages.
  Error SendMessageNow(const Message& message, bool& left);
  // Writes out what SendMessageNow left, waiting for room as SendMessage does.
  Error FlushMessages();
  // timeout in seconds, cut to whole seconds (0.5 gives a deadline of now);
  // 0 or less waits without limit. Fields the value lacks keep their contents.
  Error ReadMessage(Message& message, double timeout) override;
  // Ends the connection (cutting short a pending read or write) and the
  // listener. Sends nothing to the peer first.
  Error CloseChannel() override;
  bool IsConnected() override { return mConnected.load(); }

  // True once the incoming stream has ended or failed for good, so a receive
  // loop knows that further reads would only fail again.
  bool ReadStreamEnded();
  // True once a failed write has cut the outgoing stream: every later send
  // answers that failure.
  bool WriteStreamEnded();
  // Waits until the channel has a peer (at once after a dial; in "listen"
  // mode, until one connects) or can no longer get one (closed, or the accept
  // failed). True when a peer is connected.
  bool WaitForPeer();

  // Set by the owner before OpenChannel.
  std::string mConnMode;
  std::string mReliability;
  std::chrono::milliseconds mDialTimeout = kLocalDialTimeout;
  std::chrono::milliseconds mMessageStallLimit = kLocalMessageStallLimit;
  // Written by OpenChannel (mPort: after a listen, the port actually bound);
  // read once it has returned.
  uint16_t mPort = 0;
  std::string mIP;

 private:
  // A connection with its stream reader and writer. Reads and writes each take
  // their own lock, so one read and one write may run at once; the descriptor
  // lives as long as any of them holds the connection.
  struct Conn {
    Conn(std::unique_ptr<TcpConnection> c, std::chrono::milliseconds stallLimit)
        : mTcp(std::move(c)), mSource(*mTcp, stallLimit), mSink(*mTcp), mReader(mSource), mWriter(mSink) {}
    std::unique_ptr<TcpConnection> mTcp;
    ConnectionSource mSource;
    ConnectionSink mSink;
    std::mutex mReadMtx;
    ObjectStreamReader mReader;
    std::mutex mWriteMtx;
    ObjectStreamWriter mWriter;
  };

  // Runs on mAcceptTask: accepts the one connection of "listen" mode.
  void listenerAccept(std::shared_ptr<TcpListener> listener);
  std::shared_ptr<Conn> CurrentConn();

  std::atomic<bool> mConnected{false};
  std::string mTransportMode;  // "tcp" or "udp"

  std::mutex mMutex;  // guards the five below; never held during I/O or a join
  std::condition_variable mPeerChanged;  // a peer came, the accept ended, or the close
  std::shared_ptr<Conn> mConn;
  std::shared_ptr<TcpListener> mListener;
  bool mCloseRequested = false;
  bool mOpened = false;
  bool mAccepting = false;  // the accepting task has not finished

  WakeEvent mAcceptWake;   // ends the accepting task's wait
  std::thread mAcceptTask;  // started and joined by the owner's thread only
};

}  // namespace orvane_transport
