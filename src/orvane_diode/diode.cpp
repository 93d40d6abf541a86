/*
 * Wraps the generic Ring in two typed queues, one for signalling messages and one for data
 * samples. The wrappers forward their calls to the ring; what they add is a minimum capacity, a
 * weight for messages under a byte bound, and a check of the requested kind.
 */
#include "orvane_diode/diode.h"

#include <utility>

namespace orvane_diode {
namespace {
// Tested before the cast, as a negative int would become a huge size: -3 and 0 both give 1 slot.
std::size_t Slots(int capacity) { return capacity < 1 ? 1 : static_cast<std::size_t>(capacity); }
// A Message record with its short text fields, beyond its data.
constexpr std::size_t kMessageOverhead = 256;
}  // namespace

MessageDiode::MessageDiode(int capacity, DropAlert dropAlert) : mRing(Slots(capacity), std::move(dropAlert)) {}
MessageDiode::MessageDiode(int capacity, DropAlert dropAlert, std::size_t maxBytes)
    : mRing(Slots(capacity), std::move(dropAlert), maxBytes, &MessageDiode::Weight) {}

// A null item still weighs 256, and a message with 1000 bytes of data weighs 1256.
std::size_t MessageDiode::Weight(const Item& item) { return (item ? item->data().size() : 0) + kMessageOverhead; }

std::size_t MessageDiode::Set(Item item) { return mRing.Set(std::move(item)); }
std::optional<MessageDiode::Item> MessageDiode::TryNext() { return mRing.TryNext(); }
std::optional<MessageDiode::Item> MessageDiode::Next() { return mRing.Next(); }
std::optional<MessageDiode::Item> MessageDiode::NextUntil(std::chrono::steady_clock::time_point deadline) {
  return mRing.NextUntil(deadline);
}
void MessageDiode::Close() { mRing.Close(); }

DataMessageDiode::DataMessageDiode(int capacity, DropAlert dropAlert, DiodeKind kind)
    : mRing(Slots(capacity), std::move(dropAlert)), mKind(kind) {}

void DataMessageDiode::Set(Item item) { mRing.Set(std::move(item)); }
std::optional<DataMessageDiode::Item> DataMessageDiode::TryNext() { return mRing.TryNext(); }
void DataMessageDiode::Close() { mRing.Close(); }

std::shared_ptr<MessageDiode> NewMessageDiode(int capacity, DropAlert dropAlert) {
  return std::make_shared<MessageDiode>(capacity, std::move(dropAlert));
}

std::shared_ptr<MessageDiode> NewBoundedMessageDiode(int capacity, std::size_t maxBytes) {
  // The nullptr is the drop alert; a writer learns of byte-bound losses from what Set returns.
  return std::make_shared<MessageDiode>(capacity, nullptr, maxBytes);
}

std::shared_ptr<DataMessageDiode> NewDataMessageDiode(int capacity, DropAlert dropAlert, int kind) {
  // Checked while still an int, so only the two declared values reach the cast. Callers must be
  // ready for the null result.
  if (kind != kOneToOne && kind != kManyToOne) return nullptr;
  return std::make_shared<DataMessageDiode>(capacity, std::move(dropAlert), static_cast<DiodeKind>(kind));
}

}  // namespace orvane_diode
