// SPDX-License-Identifier: ISC
// The command line as a value: elements parsed against an option table, the values kept by
// name, and the usage text made from the table. Parsing needs no application, loop or signals.
#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <vector>

namespace qz7 {

struct OptionDescriptor {
  char shortName;
  const char* longName;
  bool withArgument;
  /// "<value name>;<description>" for options with a value; null hides the option.
  const char* description;
};

class CommandLine {
public:
  /// `table` ends with a row without names; `synopsis` starts the usage text ("%1$s" and
  /// "${toolpath}" stand for the invocation name, "${toolname}" for its last part).
  CommandLine(const char* synopsis, const OptionDescriptor* table);

  enum class Outcome {
    complete, ///< every element read
    help,     ///< stopped at "--help" (a long name without argument, in any case): what follows is not examined
    version,  ///< stopped at "--version", likewise
    invalid,  ///< stopped at an element the table does not take: problem() says which
  };
  /// argv[0] is the invocation name. A repeated option overwrites the earlier value.
  Outcome parse(int argc, char** argv);
  /// The line about the invalid element ("Unknown Option 'x'\n").
  const std::string& problem() const { return problem_; }

  std::string usageText() const;

  size_t optionCount() const { return options_.size(); }
  /// The stored value, or `defaultValue` when the option was not given (null tests presence).
  const char* optionValue(const char* name, const char* defaultValue = nullptr) const;
  bool intOptionValue(const char* name, long& value) const;
  bool stringOptionValue(const char* name, std::string& value) const;
  const std::vector<std::string>& arguments() const { return arguments_; }
  const std::string& invocationName() const { return invocationName_; }

private:
  std::string synopsis_;
  const OptionDescriptor* optionTable_;
  std::string invocationName_;
  std::map<std::string, std::string> options_;
  std::vector<std::string> arguments_;
  std::string problem_;
};

} // namespace qz7
