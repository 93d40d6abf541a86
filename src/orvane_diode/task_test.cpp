/*
 * Runs the task helpers on real threads and checks what they log, how they end and how their
 * threads are set up. Log lines pass through Collect into one list behind a mutex, and TakeLines
 * empties it, so each check sees just what was written since the last one. A task logs on its own
 * thread, so its end must be awaited before the list is read.
 */
#include "orvane_diode/task.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

namespace orvane_diode {
namespace {

// TaskLog is a plain function: the lines it was given, for the test to read.
std::mutex gLinesMutex;
std::vector<std::string> gLines;

void Collect(std::string_view line) {
  std::lock_guard lock(gLinesMutex);
  gLines.emplace_back(line);
}

std::vector<std::string> TakeLines() {
  std::lock_guard lock(gLinesMutex);
  return std::exchange(gLines, {});
}

TEST(TaskTest, WhatATaskThrowsIsLoggedAndGoesNoFurther) {
  struct Case {
    std::function<void()> body;
    std::vector<std::string> lines;
  };
  const std::vector<Case> cases = {
      {[] {}, {}},
      {[] { throw std::runtime_error("no route"); }, {"rr:ice failed: no route"}},
      {[] { throw 42; }, {"rr:ice failed"}},
  };
  for (const auto& c : cases) {
    std::thread t = StartTask("rr:ice", &Collect, c.body);
    t.join();
    EXPECT_EQ(TakeLines(), c.lines);
  }
  EXPECT_FALSE(Guard("Time sync", &Collect, [] { throw std::logic_error("late"); }));
  EXPECT_TRUE(Guard("Time sync", &Collect, [] {}));
  EXPECT_EQ(TakeLines(), std::vector<std::string>{"Time sync failed: late"});

  constexpr FailureWords kRecovered{" recovered: ", " recovered from an unknown fault"};
  // An int carries no text to quote, so the second phrase follows the name with no detail after
  // it.
  EXPECT_FALSE(Guard("Websocket I/O thread", &Collect, [] { throw 1; }, kRecovered));
  EXPECT_EQ(TakeLines(), std::vector<std::string>{"Websocket I/O thread recovered from an unknown fault"});
}

TEST(TaskTest, AStoppableTaskEndsWhenItsThreadGoes) {
  std::atomic<bool> stopped{false};
  {
    // The jthread's destructor at the end of this block requests a stop and joins. Without the
    // request the loop would spin forever, and without the join the flag could still be false at
    // the check below.
    std::jthread t = StartStoppableTask("playback", &Collect, [&](std::stop_token stop) {
      while (!stop.stop_requested()) std::this_thread::yield();
      stopped = true;
    });
  }
  EXPECT_TRUE(stopped);
  EXPECT_TRUE(TakeLines().empty());
}

TEST(TaskTest, ATaskRunsNamedWithSigpipeBlocked) {
  std::string name;
  bool blocked = false;
  // Linux keeps at most 15 characters of a thread name plus the terminator, so these 19 are cut to
  // rtc:signal-and-, while the log line carries the second name.
  std::thread t = StartTask("rtc:signal-and-more", "Signalling", &Collect, [&] {
    char buffer[32] = {};
    pthread_getname_np(pthread_self(), buffer, sizeof buffer);
    name = buffer;
    sigset_t mask;
    // With a null set the call changes nothing and just reports the current mask.
    pthread_sigmask(SIG_BLOCK, nullptr, &mask);
    blocked = sigismember(&mask, SIGPIPE) == 1;
    throw std::runtime_error("no answer");
  });
  t.join();
  EXPECT_EQ(name, "rtc:signal-and-");
  EXPECT_TRUE(blocked);
  EXPECT_EQ(TakeLines(), std::vector<std::string>{"Signalling failed: no answer"});
}

TEST(TaskTest, JoinOrDetachNeverWaitsOnItself) {
  std::thread empty;
  JoinOrDetach(empty);  // nothing to do

  struct Owner {
    std::mutex mutex;
    std::thread task;
    std::promise<void> done;
  };
  auto owner = std::make_shared<Owner>();
  auto done = owner->done.get_future();
  {
    // The new thread stops at this mutex until the assignment to the task member is complete, so
    // it never works on a half-assigned thread object.
    std::lock_guard hold(owner->mutex);
    owner->task = std::thread([owner] {
      {
        std::lock_guard wait(owner->mutex);  // until the owner holds this thread
        JoinOrDetach(owner->task);           // a join here would never return
      }
      owner->done.set_value();
    });
  }
  done.wait();
  EXPECT_FALSE(owner->task.joinable()) << "the task detached itself";
}

}  // namespace
}  // namespace orvane_diode
