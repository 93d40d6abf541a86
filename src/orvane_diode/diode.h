#pragma once
// Typed drop-oldest rings between tasks: signalling messages and samples.
// Every ring in the library has ten slots and no drop alert; losses are silent.

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>

#include "orvane_diode/ring.h"
#include "qox_messages.pb.h"
#include "qox_structs.pb.h"

namespace orvane_diode {

// Writer and reader limits the user promises. Both kinds are served by the same
// ring, which is safe for any number of writers and readers.
enum DiodeKind : int {
  kOneToOne = 0,
  kManyToOne = 1,
};

class MessageDiode {
 public:
  using Item = std::shared_ptr<qox::message::OrvaneMessage>;

  MessageDiode(int capacity, DropAlert dropAlert);
  // Also holds at most `maxBytes` of message data (see Ring).
  MessageDiode(int capacity, DropAlert dropAlert, std::size_t maxBytes);

  // Returns how many unread messages the byte bound dropped.
  std::size_t Set(Item item);
  std::optional<Item> TryNext();
  // Waits without limit for the next item; none only after Close once empty.
  std::optional<Item> Next();
  // Waits until `deadline` for the next item; none when it passed first, or
  // after Close once empty.
  std::optional<Item> NextUntil(std::chrono::steady_clock::time_point deadline);
  // Waits without limit until an item is there, leaving it for a later take;
  // false only after Close once empty.
  bool WaitForItem() { return mRing.WaitForItem(); }
  bool Empty() const { return mRing.Empty(); }
  void Close();
  std::size_t HeldBytes() const { return mRing.HeldBytes(); }

  // What a message weighs against a byte bound: its data and a fixed share
  // for the record and its other fields, so floods of tiny messages count too.
  static std::size_t Weight(const Item& item);

 private:
  Ring<Item> mRing;
};

class DataMessageDiode {
 public:
  using Item = std::shared_ptr<qox::structs::DataMessage>;

  DataMessageDiode(int capacity, DropAlert dropAlert, DiodeKind kind);

  void Set(Item item);
  std::optional<Item> TryNext();
  void Close();
  DiodeKind Kind() const { return mKind; }

 private:
  Ring<Item> mRing;
  const DiodeKind mKind;
};

// A one-to-one ring; a capacity below 1 is taken as 1.
std::shared_ptr<MessageDiode> NewMessageDiode(int capacity, DropAlert dropAlert = nullptr);
// A one-to-one ring that also holds at most `maxBytes` (oldest dropped first).
std::shared_ptr<MessageDiode> NewBoundedMessageDiode(int capacity, std::size_t maxBytes);
// kind 0: one-to-one, 1: many-to-one, anything else: nullptr.
std::shared_ptr<DataMessageDiode> NewDataMessageDiode(int capacity, DropAlert dropAlert, int kind);

}  // namespace orvane_diode
