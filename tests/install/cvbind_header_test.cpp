// The installed header of the image wrapper layer declares exactly the
// wrappers that libqoxclient.so exports (src/cvbind/exports.txt), each with the
// layer's own parameter and result types, and its records have the layer's
// sizes.

#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include "install/cvbind_header.h"

namespace qox_install {
namespace {

// Exported names; a C++ name (_Z<length><name>...) stands for its function.
std::set<std::string> ExportedWrappers() {
  std::ifstream in(QOX_WRAPPER_EXPORTS);
  std::set<std::string> out;
  static const std::regex kEncoded(R"(^_Z(\d+))");
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line[0] == '#') continue;
    std::smatch m;
    if (std::regex_search(line, m, kEncoded)) {
      line = line.substr(m.length(0), std::stoul(m[1]));
    }
    out.insert(line);
  }
  return out;
}

// Names of the functions the header declares (one declaration a line).
std::set<std::string> DeclaredInHeader() {
  std::ifstream in(QOX_CVBIND_HEADER);
  std::set<std::string> out;
  static const std::regex kDeclaration(R"(^[A-Za-z_][\w\s\*:<>]*?\b(\w+)\(.*\);$)");
  for (std::string line; std::getline(in, line);) {
    std::smatch m;
    if (std::regex_match(line, m, kDeclaration)) out.insert(m[1]);
  }
  return out;
}

TEST(CvbindHeader, DeclaresExactlyTheExportedWrappers) {
  const auto exported = ExportedWrappers();
  const auto declared = DeclaredInHeader();
  ASSERT_GT(exported.size(), 600u);
  for (const auto& name : exported) EXPECT_TRUE(declared.count(name)) << name << " is exported but not declared";
  for (const auto& name : declared) EXPECT_TRUE(exported.count(name)) << name << " is declared but not exported";
}

TEST(CvbindHeader, TypesAgreeWithTheWrapperLayer) {
  const Declarations installed = PublicDeclarations();
  const Declarations layer = InternalDeclarations();
  EXPECT_EQ(installed.functions.count("(unresolved)"), 0u) << "a declared function resolved to null";
  ASSERT_EQ(installed.functions.size(), layer.functions.size());
  for (const auto& [name, type] : layer.functions) {
    auto it = installed.functions.find(name);
    ASSERT_NE(it, installed.functions.end()) << name;
    EXPECT_EQ(it->second, type) << name;
  }
  for (const auto& [name, layout] : layer.records) {
    EXPECT_EQ(installed.records.at(name), layout) << "record " << name;
  }
}

TEST(CvbindHeader, CompilesAndRunsAsC) { EXPECT_EQ(QoxCvbindHeaderFromC(), 1); }

}  // namespace
}  // namespace qox_install
