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

// Each opaque handle type names a kind of object that some declaration points
// to: a word of the comments must not become a type a host collides with.
TEST(CvbindHeader, EveryHandleTypeIsUsed) {
  std::ifstream in(QOX_CVBIND_HEADER);
  std::stringstream text;
  text << in.rdbuf();
  static const std::regex kComment(R"(/\*[\s\S]*?\*/)");
  const std::string code = std::regex_replace(text.str(), kComment, " ");
  static const std::regex kHandle(R"(typedef struct (\w+) \1;)");
  int handles = 0;
  for (std::sregex_iterator it(code.begin(), code.end(), kHandle), end; it != end; ++it, ++handles) {
    const std::string name = (*it)[1];
    const std::regex pointer("\\b" + name + "\\s*\\*");
    EXPECT_TRUE(std::regex_search(code, pointer)) << name << " is declared as a handle type but nothing points to one";
  }
  EXPECT_GT(handles, 30);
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

TEST(CvbindHeader, BlobParameterConversionsLinkAndRunAsCxx) { EXPECT_TRUE(BlobParamsRoundTripFromCxx()); }

}  // namespace
}  // namespace qox_install
