// The one place where a wrapper's failure is reported.

#include <cstdio>
#include <exception>
#include <string_view>

#include "cvbind/records.h"

namespace cvbind {

void ReportFailure(const char* wrapper) noexcept {
  try {
    throw;
  } catch (const std::exception& e) {
    // OpenCV's messages end in a newline of their own.
    std::string_view text = e.what();
    while (!text.empty() && text.back() == '\n') text.remove_suffix(1);
    std::fprintf(stderr, "%s: %.*s\n", wrapper, static_cast<int>(text.size()), text.data());
  } catch (...) {
    std::fprintf(stderr, "%s: unknown failure\n", wrapper);
  }
}

}  // namespace cvbind
