// SPDX-License-Identifier: ISC
// "configrestoreprep" on any qz7defs an uploaded archive holds. The first input byte picks, for
// each of the unit's GTIN, serial and firmware version, whether it is absent, the archive's value,
// the archive's value with a digit more, or a value of the unit's own; the rest is the file.
// Besides not crashing: each text answered is exactly what the ".defs" reader stores for its name
// ("" when absent), oldarchive exactly when it stores nothing, the flags exactly the comparisons
// (GTIN and serial byte for byte, the firmware version numbers read independently here), and
// the line printed is one line of JSON that reads back to exactly these values, whatever bytes
// the file holds. The texts go out as the archive has them (UTF-8 stays UTF-8, other bytes too):
// where they are valid UTF-8 the line is strict, UTF-8-checked JSON.
#include "app/qz7maintd.hpp"
#include "config/backup.hpp"
#include "definitions/keys.hpp"
#include "fuzzing.hpp"

#include <algorithm>
#include <climits>
#include <cstring>
#include <json-c/json.h>
#include <vector>

using namespace qz7;

namespace {

fuzzing::CapturedStdout captured;

// A version part as atoi reads it (white space, a sign, digits), beyond int the nearest int.
int64_t part(const std::string& text) {
  size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || (text[i] >= '\t' && text[i] <= '\r')))
    i++;
  bool negative = i < text.size() && text[i] == '-';
  if (i < text.size() && (text[i] == '-' || text[i] == '+')) i++;
  int64_t n = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; i++)
    n = std::min<int64_t>(n * 10 + (text[i] - '0'), int64_t(INT_MAX) + 1);
  n = negative ? -n : n;
  return std::max<int64_t>(INT_MIN, std::min<int64_t>(INT_MAX, n));
}

// The version number by its rule: split at every '.', the first four parts weighted.
int64_t versionNumber(const std::string& version) {
  std::vector<std::string> parts{""};
  for (char c : version)
    if (c == '.')
      parts.emplace_back();
    else
      parts.back() += c;
  const int64_t weights[] = {10000000, 100000, 1000, 1};
  int64_t number = 0;
  for (size_t i = 0; i < 4 && i < parts.size(); i++)
    number += weights[i] * part(parts[i]);
  return number;
}

bool validUtf8(const std::string& s) {
  static const uint32_t least[] = {0, 0x80, 0x800, 0x10000};
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    size_t more = c < 0x80 ? 0 : (c >> 5) == 6 ? 1 : (c >> 4) == 14 ? 2 : (c >> 3) == 30 ? 3 : 4;
    if (more == 4 || i + more >= s.size() + (more == 0 ? 1 : 0)) return false;
    uint32_t cp = more == 0 ? c : c & (0x3fu >> more);
    for (size_t k = 1; k <= more; k++) {
      unsigned char d = static_cast<unsigned char>(s[i + k]);
      if ((d & 0xc0) != 0x80) return false;
      cp = cp << 6 | (d & 0x3f);
    }
    if (cp < least[more] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return false;
    i += more + 1;
  }
  return true;
}

// The unit's value for `name` as the selector's two bits choose.
void pickUnitValue(Definitions& unit, const Definitions& archive, const char* name, unsigned choice, const char* own) {
  bool stored = archive.has(name);
  switch (choice & 3) {
  case 0:
    break;
  case 1:
    if (stored) unit.setDefinition(name, archive.definitionText(name));
    break;
  case 2:
    unit.setDefinition(name, archive.definitionText(name) + "9");
    break;
  default:
    unit.setDefinition(name, own);
  }
}

std::string memberText(json_object* result, const char* name, bool& isString) {
  json_object* m = nullptr;
  isString = json_object_object_get_ex(result, name, &m) && json_object_is_type(m, json_type_string);
  return isString ? std::string(json_object_get_string(m), static_cast<size_t>(json_object_get_string_len(m))) : "";
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  if (size == 0) return 0;
  const unsigned selector = bytes[0];
  const std::string file(reinterpret_cast<const char*>(bytes) + 1, size - 1);

  // What the reader stores, the reference for every text answered.
  Definitions archive;
  const bool stored = readDefinitionsText(file, archive).valueOr(0) > 0;
  Definitions unit;
  pickUnitValue(unit, archive, def::PRODUCT_GTIN, selector, "4260224860012");
  pickUnitValue(unit, archive, def::UNIT_SERIALNO, selector >> 2, "17970262");
  pickUnitValue(unit, archive, def::FIRMWARE_VERSION, selector >> 4, "1.6.2.41");

  captured.start();
  {
    QZ7maintd tool;
    JsonReply(RunEnd(tool)).result(restorePrepResult(file, unit));
  }
  const std::string line = captured.take();

  FUZZ_CHECK(!line.empty() && line.back() == '\n' && line.find('\n') == line.size() - 1, "not one line: %s",
             line.c_str());
  for (char c : line.substr(0, line.size() - 1))
    FUZZ_CHECK(static_cast<unsigned char>(c) >= 0x20, "a control byte 0x%02x in the line %s", c & 0xff, line.c_str());

  json_tokener* tokener = json_tokener_new();
  const char* texts[] = {def::PRODUCT_GTIN, def::PRODUCT_MODEL, def::UNIT_SERIALNO, def::FIRMWARE_VERSION,
                         def::STATUS_TIME};
  bool allUtf8 = true;
  for (const char* name : texts)
    allUtf8 = allUtf8 && validUtf8(archive.definitionText(name));
  // json-c's own reading, and where the texts allow it, the strict UTF-8-checked one too.
  for (int flags : {0, JSON_TOKENER_STRICT | JSON_TOKENER_VALIDATE_UTF8}) {
    if (flags && !allUtf8) break;
    json_tokener_reset(tokener);
    json_tokener_set_flags(tokener, flags);
    json_object* answer = json_tokener_parse_ex(tokener, line.data(), static_cast<int>(line.size() - 1));
    FUZZ_CHECK(answer && json_tokener_get_parse_end(tokener) == line.size() - 1, "flags %d: no JSON: %s", flags,
               line.c_str());
    json_object* result = nullptr;
    FUZZ_CHECK(json_object_object_get_ex(answer, "result", &result) && json_object_object_length(answer) == 1,
               "no lone result: %s", line.c_str());

    const char* order[] = {"gtin",       "model",          "serial",          "version",    "time",
                           "oldarchive", "differentmodel", "differentserial", "oldfirmware"};
    size_t at = 0;
    json_object_object_foreach(result, key, value) {
      (void)value;
      FUZZ_CHECK(at < 9 && strcmp(key, order[at]) == 0, "member %zu is %s: %s", at, key, line.c_str());
      at++;
    }
    FUZZ_CHECK(at == 9, "%zu members: %s", at, line.c_str());

    for (size_t i = 0; i < 5; i++) {
      bool isString;
      std::string got = memberText(result, order[i], isString);
      std::string expected = archive.definitionText(texts[i]);
      FUZZ_CHECK(isString && got == expected, "%s is [%s] (%zu bytes), the reader stored [%s] (%zu bytes)", order[i],
                 got.c_str(), got.size(), expected.c_str(), expected.size());
    }

    auto flag = [result](const char* name) {
      json_object* m = nullptr;
      json_object_object_get_ex(result, name, &m);
      FUZZ_CHECK(json_object_is_type(m, json_type_boolean), "%s is no boolean", name);
      return json_object_get_boolean(m) != 0;
    };
    FUZZ_CHECK(flag("oldarchive") == !stored, "oldarchive %d with %zu stored", flag("oldarchive"), archive.size());
    bool differentModel = stored && unit.definitionText(def::PRODUCT_GTIN) != archive.definitionText(def::PRODUCT_GTIN);
    bool differentSerial =
        stored && unit.definitionText(def::UNIT_SERIALNO) != archive.definitionText(def::UNIT_SERIALNO);
    bool oldFirmware = stored && versionNumber(unit.definitionText(def::FIRMWARE_VERSION)) <
                                     versionNumber(archive.definitionText(def::FIRMWARE_VERSION));
    FUZZ_CHECK(flag("differentmodel") == differentModel, "differentmodel, expected %d", differentModel);
    FUZZ_CHECK(flag("differentserial") == differentSerial, "differentserial, expected %d", differentSerial);
    FUZZ_CHECK(flag("oldfirmware") == oldFirmware, "oldfirmware, expected %d: unit [%s], archive [%s]", oldFirmware,
               unit.definitionText(def::FIRMWARE_VERSION).c_str(),
               archive.definitionText(def::FIRMWARE_VERSION).c_str());
    json_object_put(answer);
  }
  json_tokener_free(tokener);
  return 0;
}
