// SPDX-License-Identifier: ISC
// Root's cron table as the automatic check's switch reads and rewrites it, on any content.
// Besides not crashing: the table holds the check exactly when a line names it; every other
// non-empty line is kept whole and in order (NULs, carriage returns and all), each with its
// line end; switching the check on adds the entry after them and nothing else, switching it
// off leaves them alone, and a switch to the state the table is in writes nothing.
#include "device/crontable.hpp"
#include "files.hpp"
#include "fuzzing.hpp"

#include <cstdlib>

using namespace qz7;

namespace {

const std::string entry = "56 1 * * * qz7maintd --checkforupdate --autocheck\n";
std::string table; // on tmpfs: the switch replaces the file through a temporary one beside it

std::string contents() {
  std::string text;
  FUZZ_CHECK(Error::isOK(readFile(table, text)), "the table cannot be read back");
  return text;
}

CronTable read() {
  Result<CronTable> t = readCronTable(table);
  FUZZ_CHECK(t.ok(), "an existing table does not read: %s", Error::textOf(t.error()).c_str());
  return *t;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  char dir[] = "/dev/shm/qz7fuzz-cronXXXXXX";
  if (!mkdtemp(dir)) abort();
  table = std::string(dir) + "/root";
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  const std::string input(reinterpret_cast<const char*>(bytes), size);
  // The lines as a reader of the format sees them.
  bool named = false;
  std::string kept;
  for (size_t at = 0; at < input.size();) {
    size_t end = input.find('\n', at);
    std::string line = input.substr(at, end == std::string::npos ? std::string::npos : end - at);
    if (line.find("qz7maintd --checkforupdate") != std::string::npos)
      named = true;
    else if (!line.empty())
      kept += line + "\n";
    at = end == std::string::npos ? input.size() : end + 1;
  }

  FUZZ_CHECK(Error::isOK(writeFile(table, input)), "cannot write the table");
  CronTable t = read();
  FUZZ_CHECK(t.hasAutoCheck == named, "check %d, named %d", t.hasAutoCheck, named);
  FUZZ_CHECK(t.otherLines == kept, "kept %zu bytes of %zu", t.otherLines.size(), kept.size());
  FUZZ_CHECK(autoCheckEnabled(table) == named, "enabled");

  // The switch to the state the table is in writes nothing.
  Result<bool> same = switchAutoCheck(table, named, entry);
  FUZZ_CHECK(same.ok() && !*same && contents() == input, "a switch to the same state wrote");
  // Off, on, on again: the other lines stay as they were.
  Result<bool> off = switchAutoCheck(table, false, entry);
  FUZZ_CHECK(off.ok() && *off == named && contents() == (named ? kept : input), "switching off");
  Result<bool> on = switchAutoCheck(table, true, entry);
  FUZZ_CHECK(on.ok() && *on && contents() == kept + entry, "switching on");
  FUZZ_CHECK(read().otherLines == kept && read().hasAutoCheck, "read after switching on");
  Result<bool> again = switchAutoCheck(table, true, entry);
  FUZZ_CHECK(again.ok() && !*again && contents() == kept + entry, "switching on twice");
  return 0;
}
