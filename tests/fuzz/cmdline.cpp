// SPDX-License-Identifier: ISC
// The command-line parser with the tool's option table, on any argument list (the input split
// at NUL bytes). Besides not crashing: a parse that succeeds stored only options of the table,
// and the canonical command line made from what it stored ("--name=value", "--name", then the
// arguments after "--"-free positions) parses to the same options and arguments.
#include "app/modes.hpp"
#include "fuzzing.hpp"

#include <cstring>
#include <vector>

using namespace qz7;

namespace {

struct Parse {
  bool ok = false;
  std::map<std::string, std::string> options;
  std::vector<std::string> arguments;
};

Parse parse(const std::vector<std::string>& args) {
  std::vector<std::vector<char>> storage;
  std::vector<char*> argv;
  for (const std::string& a : args) {
    storage.emplace_back(a.begin(), a.end());
    storage.back().push_back('\0');
  }
  for (auto& s : storage)
    argv.push_back(s.data());
  argv.push_back(nullptr);

  Parse p;
  CommandLine tool = toolCommandLine();
  p.ok = tool.parse(static_cast<int>(args.size()), argv.data()) == CommandLine::Outcome::complete;
  for (const OptionDescriptor* o = toolOptions; o->longName || o->shortName; o++) {
    std::string name = o->longName ? o->longName : std::string(1, o->shortName);
    if (const char* value = tool.optionValue(name.c_str())) {
      FUZZ_CHECK(o->withArgument || !*value, "flag --%s has the value \"%s\"", name.c_str(), value);
      p.options[name] = value;
    }
  }
  FUZZ_CHECK(p.options.size() == tool.optionCount(), "%zu options stored, %zu of them in the table", tool.optionCount(),
             p.options.size());
  p.arguments = tool.arguments();
  return p;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  std::vector<std::string> args{"qz7maintd"};
  const char* data = reinterpret_cast<const char*>(bytes);
  for (size_t start = 0; start <= size;) {
    const void* nul = memchr(data + start, '\0', size - start);
    size_t end = nul ? static_cast<size_t>(static_cast<const char*>(nul) - data) : size;
    args.emplace_back(data + start, end - start);
    start = end + 1;
  }

  Parse first = parse(args);
  if (!first.ok) return 0;
  // Arguments that do not start with '-' stay in order; none of them does.
  for (const std::string& a : first.arguments)
    FUZZ_CHECK(a.empty() || a[0] != '-', "argument \"%s\"", a.c_str());

  std::vector<std::string> canonical{"qz7maintd"};
  for (const OptionDescriptor* o = toolOptions; o->longName || o->shortName; o++) {
    std::string name = o->longName ? o->longName : std::string(1, o->shortName);
    auto pos = first.options.find(name);
    if (pos == first.options.end() || !o->longName) continue;
    canonical.push_back(o->withArgument ? "--" + name + "=" + pos->second : "--" + name);
  }
  canonical.insert(canonical.end(), first.arguments.begin(), first.arguments.end());
  Parse second = parse(canonical);
  FUZZ_CHECK(second.ok, "the canonical command line does not parse");
  FUZZ_CHECK(second.options == first.options && second.arguments == first.arguments,
             "the canonical command line parses differently");
  return 0;
}
