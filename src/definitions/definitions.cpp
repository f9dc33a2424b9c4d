// SPDX-License-Identifier: ISC
#include "definitions/definitions.hpp"

#include "definitions/keys.hpp"
#include "files.hpp"
#include "strings.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace qz7 {

bool Definitions::definition(const std::string& name, std::string& value, const char* defaultValue) const {
  auto pos = values_.find(name);
  if (pos != values_.end()) {
    value = pos->second;
    return true;
  }
  if (defaultValue) value = defaultValue;
  return false;
}

std::string Definitions::definitionText(const std::string& name) const {
  auto pos = values_.find(name);
  return pos == values_.end() ? std::string() : pos->second;
}

bool Definitions::setDefinitionIfMissing(const std::string& name, const std::string& value) {
  return values_.emplace(name, value).second;
}

bool isSecretName(const std::string& name) {
  // Matches in upper case and anywhere in the name, so PRODUCT_KITE_DOMAIN_SECRET is caught but
  // "secret" is not.
  for (const char* word : {"SECRET", "KEY", "PASSWORD"})
    if (name.find(word) != std::string::npos) return true;
  return false;
}

bool isTrueText(const std::string& text) {
  // strchr also finds the terminating zero of its string, so a text that begins with a zero
  // character needs the last test to come out false.
  return !text.empty() && (text == "1" || text == "ok" || std::strchr("tTyY", text[0]) != nullptr) && text[0] != 0;
}

bool Definitions::definitionIsTrue(const std::string& name) const {
  auto pos = values_.find(name);
  return pos != values_.end() && isTrueText(pos->second);
}

int Definitions::userLevel() const {
  std::string v = definitionText(def::STATUS_USER_LEVEL);
  int level = 0;
  if (sscanf(v.c_str(), "%d", &level) != 1) level = 0;
  return level;
}

// ---- the ".defs" syntax

bool parseDefinitionLine(const std::string& line, std::string& name, std::string& value) {
  size_t first = line.find_first_not_of(" \t\n\v\f\r");
  if (first == std::string::npos || line[first] == '#') return false;
  size_t eq = line.find('=');
  if (eq == std::string::npos) return false;
  // `name` is overwritten even when the line is then rejected, so the outputs count only after a
  // true result.
  name = trim(line.substr(0, eq));
  if (name.empty()) return false;
  value = trim(line.substr(eq + 1), true, false);
  if (!value.empty() && (value[0] == '"' || value[0] == '\'')) {
    // Quoted: up to the next unescaped quote of the same kind; a backslash makes the next
    // character literal. The rest of the line is ignored.
    char quote = value[0];
    std::string unquoted;
    for (size_t i = 1; i < value.size(); i++) {
      char c = value[i];
      if (c == '\\' && i + 1 < value.size()) {
        // Takes the character after the backslash as it is: `\n` gives the letter n, not a line
        // break.
        unquoted += value[++i];
      } else if (c == quote) {
        break;
      } else {
        unquoted += c;
      }
    }
    value = unquoted;
  }
  return true;
}

static size_t readDefinitions(FILE* f, Definitions& defs) {
  size_t stored = 0;
  std::string line, name, value;
  while (readLine(f, line)) {
    if (!parseDefinitionLine(line, name, value)) continue;
    defs.setDefinition(name, value);
    stored++;
  }
  fclose(f);
  return stored;
}

Result<size_t> readDefinitionsFile(const std::string& path, Definitions& defs) {
  FILE* f = fopen(path.c_str(), "r");
  if (!f) {
    int err = errno; // before the message is made
    return SysError::fromCode(err, stringFormat("Cannot open definitions file %s: ", path.c_str()).c_str());
  }
  return readDefinitions(f, defs);
}

Result<size_t> readDefinitionsText(const std::string& text, Definitions& defs) {
  if (text.empty()) return size_t(0); // fmemopen takes no empty buffer
  FILE* f = fmemopen(const_cast<char*>(text.data()), text.size(), "r");
  if (!f) return SysError::fromErrno("Cannot read definitions text: ");
  return readDefinitions(f, defs);
}

} // namespace qz7
