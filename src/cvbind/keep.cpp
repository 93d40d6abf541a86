// Process-lifetime storage for handles without a release function.

#include "cvbind/keep.h"

#include <map>
#include <mutex>
#include <set>
#include <vector>

namespace cvbind {
namespace {

// Taken alone; no other lock is held while it is.
std::mutex& keepMutex() {
  static auto* m = new std::mutex;
  return *m;
}

}  // namespace

void* KeepUntilExit(std::shared_ptr<void> object) {
  // Never destroyed: the objects must outlive every static of the library that
  // they might touch when destroyed.
  static auto* kept = new std::vector<std::shared_ptr<void>>;
  std::lock_guard lock(keepMutex());
  kept->push_back(object);
  return object.get();
}

void* KeepUntilExit(const std::string& key, const std::function<std::shared_ptr<void>()>& make) {
  static auto* byKey = new std::map<std::string, std::shared_ptr<void>>;
  std::lock_guard lock(keepMutex());
  auto it = byKey->find(key);
  if (it == byKey->end()) it = byKey->emplace(key, make()).first;
  return it->second.get();
}

const char* InternUntilExit(const std::string& text) {
  static auto* texts = new std::set<std::string>;
  std::lock_guard lock(keepMutex());
  return texts->insert(text).first->c_str();
}

}  // namespace cvbind
