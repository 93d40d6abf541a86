/*
 * Reduces mangled type names to plain text by demangling, substituting aliases, then stripping
 * qualifiers and Ptr holders, so that differently spelled declarations can be compared.
 */
#include "install/cvbind_header.h"

#include <cxxabi.h>

#include <cstdlib>
#include <memory>
#include <regex>

namespace qox_install {

std::string Demangled(const char* mangled) {
  int status = 0;
  std::unique_ptr<char, decltype(&std::free)> plain(abi::__cxa_demangle(mangled, nullptr, nullptr, &status),
                                                   &std::free);
  // A failed demangling gives null, and the mangled input is returned instead.
  return plain ? plain.get() : mangled;
}

std::string TypeText(const char* mangled, const std::vector<std::pair<std::string, std::string>>& aliases) {
  std::string text = Demangled(mangled);
  for (const auto& [spelling, name] : aliases) {
    for (size_t at = text.find(spelling); at != std::string::npos; at = text.find(spelling, at + name.size())) {
      text.replace(at, spelling.size(), name);
    }
  }
  static const std::regex kQualifier(R"(\b\w+::)");
  static const std::regex kHolder(R"(\bPtr<(\w+)>)");
  // Qualifiers go first because kHolder's \w+ cannot match "::": cv::Ptr<cv::Mat> becomes
  // Ptr<Mat>, then Mat.
  return std::regex_replace(std::regex_replace(text, kQualifier, ""), kHolder, "$1");
}

}  // namespace qox_install
