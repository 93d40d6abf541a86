// Writes into pipes and sockets whose reader has gone must never end the host
// process with SIGPIPE, whatever thread makes them. Each case runs in a child
// process with SIGPIPE at its default action (as a host may have it) and with
// standard output and error both pipes that nobody reads.
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "fixtures/robots/local_peer.h"
#include "orvane_perf/log.h"
#include "orvane_transport/local/local_modality_manager.h"
#include "orvane_transport/local/local_transport.h"

namespace orvane_transport {
namespace {

constexpr int kWaitMs = 5000;

// The child's wait status.
int RunInChild(const std::function<bool()>& body) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::signal(SIGPIPE, SIG_DFL);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGPIPE);
    ::sigprocmask(SIG_UNBLOCK, &set, nullptr);
    int p[2];
    if (::pipe(p) != 0) ::_exit(3);
    ::close(p[0]);
    ::dup2(p[1], STDOUT_FILENO);
    ::dup2(p[1], STDERR_FILENO);
    ::_exit(body() ? 0 : 2);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return status;
}

std::string Describe(int status) {
  if (WIFSIGNALED(status)) return std::string("killed by ") + ::strsignal(WTERMSIG(status));
  return "exit " + std::to_string(WEXITSTATUS(status));
}

Message Sample(size_t bytes) {
  Message m;
  m.set_action(11);
  m.set_data(std::string(bytes, 's'));
  return m;
}

bool LogOnTheHostThread() {
  orvane_perf::Log("a line nobody reads");
  orvane_perf::Log("and another");
  return true;
}

// The modality's own loops log as they start and end, and its send loop
// writes to a robot that has gone.
bool ModalityLoopsWriteToGonePeers() {
  qox_test::PeerListener listener;
  if (!listener.Listen()) return false;
  LocalModalityManager manager;
  manager.SetupManager(orvane_common::ClientTypeUser, {}, {}, nullptr);
  if (manager.OpenModality("motor", "reliable", listener.Port(), "127.0.0.1")) return false;
  std::unique_ptr<qox_test::PeerSocket> peer = listener.Accept(kWaitMs);
  if (!peer) return false;
  peer.reset();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
  while (!manager.SetModality("motor", Sample(64 * 1024))) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  manager.CloseManager();
  return true;
}

// A transport's send on the caller's thread to a peer that has gone.
bool SendToAGonePeer() {
  qox_test::PeerListener listener;
  if (!listener.Listen()) return false;
  LocalTransport user("dial", "reliable");
  if (user.OpenChannel(listener.Port(), "127.0.0.1")) return false;
  listener.Accept(kWaitMs).reset();
  for (int i = 0; i < 1000; ++i)
    if (user.SendMessage(Sample(64 * 1024))) return true;
  return false;
}

TEST(NoSigpipe, WritesWhoseReaderHasGoneLeaveTheHostRunning) {
  struct Case {
    const char* name;
    bool (*body)();
  };
  for (const Case& c : {Case{"log on the host's thread", LogOnTheHostThread},
                        Case{"modality loops", ModalityLoopsWriteToGonePeers},
                        Case{"send on the caller's thread", SendToAGonePeer}}) {
    const int status = RunInChild(c.body);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << c.name << ": " << Describe(status);
  }
}

}  // namespace
}  // namespace orvane_transport
