#include "orvane_msgs/version.h"

#include <mutex>

namespace orvane_msgs {
namespace {

struct Versions {
  std::mutex mutex;  // guards the four texts; held only to copy them
  std::string client = "undefined";
  std::string core = "undefined";
  std::string messages = "undefined";
  std::string date = "undefined";
};

Versions& State() {
  // Never destroyed: threads may still stamp messages while the process exits.
  static auto* versions = new Versions();
  return *versions;
}

std::string Read(std::string Versions::*text) {
  Versions& v = State();
  std::lock_guard lock(v.mutex);
  return v.*text;
}

}  // namespace

std::string BuildClientVersion() { return Read(&Versions::client); }
std::string BuildCoreVersion() { return Read(&Versions::core); }
std::string BuildMessagesVersion() { return Read(&Versions::messages); }
std::string BuildDate() { return Read(&Versions::date); }

void VersionSet(std::string_view clientVersion, std::string_view coreVersion,
                std::string_view messagesVersion, std::string_view buildDate) {
  // Copies are made before the lock so the critical section is four swaps.
  std::string client(clientVersion), core(coreVersion), messages(messagesVersion), date(buildDate);
  Versions& v = State();
  std::lock_guard lock(v.mutex);
  v.client.swap(client);
  v.core.swap(core);
  v.messages.swap(messages);
  v.date.swap(date);
}

}  // namespace orvane_msgs
