#pragma once
// Storage for what the wrapper layer hands out without a release function
// (termination criteria, marker parameter records and dictionaries, decoded QR
// texts): it lives until the process ends, reachable from here, so leak
// checkers see it as owned rather than lost. Internal to the package.

#include <functional>
#include <memory>
#include <string>

namespace cvbind {

// Takes ownership of object and returns it; never released. Any thread.
void* KeepUntilExit(std::shared_ptr<void> object);

template <class T>
T* KeepUntilExit(std::unique_ptr<T> object) {
  return static_cast<T*>(KeepUntilExit(std::shared_ptr<void>(std::move(object))));
}

// The object stored under key, made by make on the first call with that key:
// equal values share one stored copy, so handing out the same value again does
// not grow the store. make runs under the store's lock and must not call back
// into it. Any thread.
void* KeepUntilExit(const std::string& key, const std::function<std::shared_ptr<void>()>& make);

template <class T, class Make>
T* KeepUntilExit(const std::string& key, Make&& make) {
  return static_cast<T*>(KeepUntilExit(key, [&]() -> std::shared_ptr<void> { return std::shared_ptr<T>(make()); }));
}

// A NUL-terminated copy of text valid until the process ends. Equal texts
// share one copy, so repeated results do not grow the store. Any thread.
const char* InternUntilExit(const std::string& text);

}  // namespace cvbind
