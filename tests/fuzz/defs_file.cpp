// SPDX-License-Identifier: ISC
// The ".defs" reader on any file content. Besides not crashing: what it stores is well formed,
// and changes that the file syntax says mean nothing (a comment or blank line in front, a line
// end after the last line) change nothing.
#include "definitions/definitions.hpp"
#include "fuzzing.hpp"

#include <cctype>

using namespace qz7;

namespace {

fuzzing::MemoryFile file;

bool isBlank(char c) {
  return std::isspace(static_cast<unsigned char>(c)) != 0;
}

Definitions read(const std::string& content, bool& stored) {
  Definitions defs;
  file.set(content);
  Result<size_t> count = readDefinitionsFile(file.path(), defs);
  FUZZ_CHECK(count, "the file cannot be read: %s", Error::textOf(count.error()).c_str());
  stored = count.valueOr(0) > 0;
  return defs;
}

std::string describe(const Definitions& defs) {
  std::string text;
  for (const auto& d : defs)
    text += "[" + d.first + "]=[" + d.second + "] ";
  return text;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  const std::string content(reinterpret_cast<const char*>(bytes), size);
  bool stored;
  Definitions defs = read(content, stored);
  FUZZ_CHECK(stored == !defs.empty(), "stored %d, %zu definitions", stored, defs.size());
  for (const auto& d : defs) {
    const std::string& name = d.first;
    FUZZ_CHECK(!name.empty() && !isBlank(name.front()) && !isBlank(name.back()), "name [%s]", name.c_str());
    FUZZ_CHECK(name.find('=') == std::string::npos && name.find('\n') == std::string::npos, "name [%s]", name.c_str());
    FUZZ_CHECK(name[0] != '#', "a comment line was read as [%s]", name.c_str());
    FUZZ_CHECK(d.second.find('\n') == std::string::npos, "value of %s spans lines", name.c_str());
  }

  bool again;
  Definitions commented = read("# a comment\n  \t\n" + content, again);
  FUZZ_CHECK(commented == defs && again == stored, "a leading comment changed %s into %s", describe(defs).c_str(),
             describe(commented).c_str());
  if (!content.empty() && content.back() != '\n') {
    Definitions ended = read(content + "\n", again);
    FUZZ_CHECK(ended == defs && again == stored, "a final line end changed %s into %s", describe(defs).c_str(),
               describe(ended).c_str());
  }
  return 0;
}
