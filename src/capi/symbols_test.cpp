// The shared library's dynamic symbol table holds exactly the client functions
// and the image wrapper layer's list: no internal symbol leaks out, and no
// listed one is missing.

#include <elf.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <regex>
#include <set>
#include <string>
#include <vector>

namespace {

std::string ReadFile(const char* path) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  std::string bytes(static_cast<size_t>(in.tellg()), '\0');
  in.seekg(0);
  in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return bytes;
}

// Defined global and weak symbols of the ELF file's dynamic symbol table.
std::set<std::string> DefinedDynamicSymbols(const std::string& elf) {
  std::set<std::string> out;
  if (elf.size() < sizeof(Elf64_Ehdr)) return out;
  const auto* header = reinterpret_cast<const Elf64_Ehdr*>(elf.data());
  const auto* sections = reinterpret_cast<const Elf64_Shdr*>(elf.data() + header->e_shoff);
  for (int i = 0; i < header->e_shnum; ++i) {
    if (sections[i].sh_type != SHT_DYNSYM) continue;
    const char* names = elf.data() + sections[sections[i].sh_link].sh_offset;
    const auto* symbols = reinterpret_cast<const Elf64_Sym*>(elf.data() + sections[i].sh_offset);
    const size_t count = sections[i].sh_size / sizeof(Elf64_Sym);
    for (size_t k = 1; k < count; ++k) {
      const int binding = ELF64_ST_BIND(symbols[k].st_info);
      if (symbols[k].st_shndx == SHN_UNDEF || (binding != STB_GLOBAL && binding != STB_WEAK)) continue;
      out.insert(names + symbols[k].st_name);
    }
  }
  return out;
}

// Names of the client version script's global block ("    Name;").
std::vector<std::string> ClientFunctions() {
  const std::string map = ReadFile(QOX_CLIENT_EXPORTS);
  const std::string global = map.substr(0, map.find("local:"));
  std::vector<std::string> out;
  const std::regex line(R"(^\s+(\w+);)", std::regex::multiline);
  for (auto it = std::sregex_iterator(global.begin(), global.end(), line); it != std::sregex_iterator(); ++it) {
    out.push_back((*it)[1]);
  }
  return out;
}

std::vector<std::string> WrapperFunctions() {
  std::ifstream in(QOX_WRAPPER_EXPORTS);
  std::vector<std::string> out;
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line[0] != '#') out.push_back(line);
  }
  return out;
}

TEST(Symbols, DynamicTableIsExactlyTheExportLists) {
  const auto client = ClientFunctions();
  const auto wrappers = WrapperFunctions();
  ASSERT_EQ(client.size(), 12u);
  // The layer's functions: 666 with plain C names, and the two overloadable
  // matcher members and the blob detector's two parameter conversions under
  // their encoded C++ names.
  ASSERT_EQ(wrappers.size(), 670u);
  const std::set<std::string> unique(wrappers.begin(), wrappers.end());
  EXPECT_EQ(unique.size(), wrappers.size()) << "a name is listed twice";
  EXPECT_EQ(std::count_if(wrappers.begin(), wrappers.end(), [](const std::string& s) { return s.rfind("_Z", 0) == 0; }),
            4);
  EXPECT_TRUE(unique.count("_Z28BFMatcher_KnnMatchWithParamsPN2cv3PtrINS_9BFMatcherEEEPNS_3MatES5_iS5_b"));
  EXPECT_TRUE(unique.count(
      "_Z36FlannBasedMatcher_KnnMatchWithParamsPN2cv3PtrINS_17FlannBasedMatcherEEEPNS_3MatES5_iS5_b"));
  EXPECT_TRUE(unique.count("_Z25ConvertCParamsToCPPParamsN6cvbind24SimpleBlobDetectorParamsE"));
  EXPECT_TRUE(unique.count("_Z25ConvertCPPParamsToCParamsRKN2cv18SimpleBlobDetector6ParamsE"));

  std::set<std::string> want(unique);
  want.insert(client.begin(), client.end());
  const auto have = DefinedDynamicSymbols(ReadFile(QOX_LIBRARY_PATH));

  std::vector<std::string> missing;
  std::vector<std::string> extra;
  std::set_difference(want.begin(), want.end(), have.begin(), have.end(), std::back_inserter(missing));
  std::set_difference(have.begin(), have.end(), want.begin(), want.end(), std::back_inserter(extra));
  EXPECT_TRUE(missing.empty()) << "not exported, e.g. " << (missing.empty() ? "" : missing.front());
  EXPECT_TRUE(extra.empty()) << "exported but not listed, e.g. " << (extra.empty() ? "" : extra.front());
  EXPECT_EQ(have.size(), 682u);
}

}  // namespace
