// SPDX-License-Identifier: ISC
// JsonObject::parseText and parseFile, with and without comments, on any text. Besides not
// crashing: the file reader (blocks of 20000 bytes, the comment filter's state carried across
// them) agrees with the text reader on the same bytes, failures come with a position inside
// the text, comments change nothing where there are none, and what parses serialises to text
// that parses to the same value.
#include "fuzzing.hpp"
#include "jsonobject.hpp"

#include <algorithm>
#include <cstring>

using namespace qz7;

namespace {

fuzzing::MemoryFile file;
constexpr size_t fileBlock = 20000;

struct Parsed {
  JsonObjectPtr value;
  ErrorPtr error;
  size_t consumed = 0;
  std::string text() const { return value ? value->jsonText(0) : "<none>"; }
  void take(const Result<JsonObjectPtr>& parsed) {
    value = parsed.valueOr(nullptr);
    error = parsed.error();
  }
};

Parsed fromText(const std::string& text, bool comments) {
  Parsed p;
  p.take(JsonObject::parseText(text.data(), static_cast<ssize_t>(text.size()), comments, &p.consumed));
  FUZZ_CHECK(p.consumed <= text.size(), "consumed %zu of %zu", p.consumed, text.size());
  // A value: no error. No value: an error, placed by line and character within the text.
  FUZZ_CHECK(!p.value != !p.error, "%s", p.value ? "a value and an error" : "neither value nor error");
  if (p.error) {
    FUZZ_CHECK(strcmp(p.error->domain(), "JsonObject") == 0, "domain %s", p.error->domain());
    int line = 0;
    size_t column = 0;
    FUZZ_CHECK(sscanf(p.error->message(), "in line %d at char %zu: ", &line, &column) == 2, "message %s",
               p.error->message());
    size_t lines = static_cast<size_t>(std::count(text.begin(), text.end(), '\n')) + 1;
    FUZZ_CHECK(line >= 1 && static_cast<size_t>(line) <= lines && column >= 1 && column <= text.size() + 1,
               "position %s in %zu bytes", p.error->message(), text.size());
  }
  return p;
}

Parsed fromFile(const std::string& text, bool comments) {
  Parsed p;
  file.set(text);
  p.take(JsonObject::parseFile(file.path(), comments));
  return p;
}

void sameOutcome(const Parsed& t, const Parsed& f, const char* what) {
  FUZZ_CHECK(t.text() == f.text(), "%s: text gives %s, file gives %s", what, t.text().c_str(), f.text().c_str());
  if (t.error && f.error) {
    FUZZ_CHECK(t.error->code() == f.error->code(), "%s: error %s against %s", what, t.error->descriptionText(),
               f.error->descriptionText());
    // The file reader leaves out the position only where the input ended too early.
    if (strncmp(f.error->message(), "in line ", 8) == 0)
      FUZZ_CHECK(strcmp(t.error->message(), f.error->message()) == 0, "%s: error %s against %s", what,
                 t.error->descriptionText(), f.error->descriptionText());
  }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  const std::string text(reinterpret_cast<const char*>(bytes), size);
  // For one input in 16 (20000 bytes are slow to go through): behind white space that
  // ends the first file block a few bytes into the text. The tokener gets the two blocks in
  // two calls there, and json-c takes a top-level value followed by white space as complete
  // at the end of a call: the file may succeed where the whole text fails, so only the two
  // file readings are compared with each other.
  std::string padded;
  if (!text.empty() && static_cast<uint8_t>(text[0]) < 16)
    padded = std::string(fileBlock - static_cast<uint8_t>(text[0]) - 1, ' ') + text;
  Parsed acrossBlocks[2];
  for (bool comments : {false, true}) {
    Parsed t = fromText(text, comments);
    // One block: the file reader and the text reader see the same.
    sameOutcome(t, fromFile(text, comments), comments ? "with comments" : "plain");
    if (!padded.empty()) acrossBlocks[comments] = fromFile(padded, comments);
    if (t.value) {
      // What the tool writes (property and alert files) reads back. Not always as the same
      // text: json-c writes a number as it came ("-0e" as "-0"), which reads back as 0; but
      // from the second writing on the text stays.
      std::string written = t.value->jsonText(0);
      Parsed again = fromText(written, false);
      FUZZ_CHECK(again.value, "%s does not read back", written.c_str());
      Parsed third = fromText(again.text(), false);
      FUZZ_CHECK(third.text() == again.text(), "%s reads back as %s, then as %s", written.c_str(), again.text().c_str(),
                 third.text().c_str());
    }
  }
  // Where no comment marker stands (nor a NUL, which ends the input for the comment filter),
  // allowing comments changes nothing.
  if (text.find("/*") == std::string::npos && text.find('\0') == std::string::npos) {
    Parsed plain = fromText(text, false), commented = fromText(text, true);
    FUZZ_CHECK(plain.text() == commented.text(), "comments allowed: %s against %s", commented.text().c_str(),
               plain.text().c_str());
    FUZZ_CHECK(plain.consumed == commented.consumed, "consumed %zu against %zu", commented.consumed, plain.consumed);
    if (!padded.empty()) sameOutcome(acrossBlocks[0], acrossBlocks[1], "across blocks, with and without comments");
  }
  return 0;
}
