#include "orvane_diode/diode.h"

#include <utility>

namespace orvane_diode {
namespace {
std::size_t Slots(int capacity) { return capacity < 1 ? 1 : static_cast<std::size_t>(capacity); }
}  // namespace

MessageDiode::MessageDiode(int capacity, DropAlert dropAlert) : d(Slots(capacity), std::move(dropAlert)) {}

void MessageDiode::Set(Item item) { d.Set(std::move(item)); }
std::optional<MessageDiode::Item> MessageDiode::TryNext() { return d.TryNext(); }
std::optional<MessageDiode::Item> MessageDiode::Next() { return d.Next(); }
void MessageDiode::Close() { d.Close(); }

DataMessageDiode::DataMessageDiode(int capacity, DropAlert dropAlert, DiodeKind kind)
    : d(Slots(capacity), std::move(dropAlert)), mKind(kind) {}

void DataMessageDiode::Set(Item item) { d.Set(std::move(item)); }
std::optional<DataMessageDiode::Item> DataMessageDiode::TryNext() { return d.TryNext(); }
void DataMessageDiode::Close() { d.Close(); }

std::shared_ptr<MessageDiode> NewMessageDiode(int capacity, DropAlert dropAlert) {
  return std::make_shared<MessageDiode>(capacity, std::move(dropAlert));
}

std::shared_ptr<DataMessageDiode> NewDataMessageDiode(int capacity, DropAlert dropAlert, int kind) {
  if (kind != kOneToOne && kind != kManyToOne) return nullptr;
  return std::make_shared<DataMessageDiode>(capacity, std::move(dropAlert), static_cast<DiodeKind>(kind));
}

}  // namespace orvane_diode
