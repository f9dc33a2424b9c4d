// SPDX-License-Identifier: ISC
// The product, platform, unit and firmware definitions: named text values, ordered by name.
#pragma once

#include "result.hpp"

#include <map>
#include <string>

namespace qz7 {

class Definitions {
  std::map<std::string, std::string> values_;

public:
  using const_iterator = std::map<std::string, std::string>::const_iterator;
  const_iterator begin() const { return values_.begin(); }
  const_iterator end() const { return values_.end(); }
  size_t size() const { return values_.size(); }
  bool empty() const { return values_.empty(); }
  void clear() { values_.clear(); }
  bool has(const std::string& name) const { return values_.count(name) != 0; }
  bool operator==(const Definitions& other) const { return values_ == other.values_; }

  /// True and the value when present; when absent, `value` becomes `defaultValue` if one is
  /// given (else stays as it was) and the result is false.
  bool definition(const std::string& name, std::string& value, const char* defaultValue = nullptr) const;
  /// The value, or "" when absent.
  std::string definitionText(const std::string& name) const;
  void setDefinition(const std::string& name, const std::string& value) { values_[name] = value; }
  /// Sets and returns true only when the name is absent.
  bool setDefinitionIfMissing(const std::string& name, const std::string& value);
  /// Present, not empty, and "1", "ok", or beginning with 't', 'T', 'y' or 'Y'.
  bool definitionIsTrue(const std::string& name) const;
  /// The leading decimal integer of STATUS_USER_LEVEL; 0 when absent or not a number.
  int userLevel() const;
};

/// A definition that holds a secret (PRODUCT_KITE_DOMAIN_SECRET, a key, a password): its name
/// contains SECRET, KEY or PASSWORD. Its value never reaches a log line.
bool isSecretName(const std::string& name);

/// The rule of definitionIsTrue for any text.
bool isTrueText(const std::string& text);

/// One line of a ".defs" file: false for a blank or comment line, a line without '=' and one
/// without a name; else its name and its value (unquoted where it is quoted).
bool parseDefinitionLine(const std::string& line, std::string& name, std::string& value);
/// Reads one ".defs" file into `defs`, later lines replacing earlier values: the number of
/// assignments stored, or why the file cannot be opened (a missing one too).
Result<size_t> readDefinitionsFile(const std::string& path, Definitions& defs);
/// readDefinitionsFile for the text of such a file.
Result<size_t> readDefinitionsText(const std::string& text, Definitions& defs);

} // namespace qz7
