#pragma once
// Typed drop-oldest rings between tasks: signalling messages and samples.
// Every ring in the library has ten slots and no drop alert; losses are silent.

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

  void Set(Item item);
  std::optional<Item> TryNext();
  // Waits without limit for the next item; none only after Close once empty.
  std::optional<Item> Next();
  void Close();

 private:
  Ring<Item> d;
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
  Ring<Item> d;
  const DiodeKind mKind;
};

// A one-to-one ring; a capacity below 1 is taken as 1.
std::shared_ptr<MessageDiode> NewMessageDiode(int capacity, DropAlert dropAlert = nullptr);
// kind 0: one-to-one, 1: many-to-one, anything else: nullptr.
std::shared_ptr<DataMessageDiode> NewDataMessageDiode(int capacity, DropAlert dropAlert, int kind);

}  // namespace orvane_diode
