// SPDX-License-Identifier: ISC
#include "cmdline.hpp"

#include "strings.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace qz7 {

CommandLine::CommandLine(const char* synopsis, const OptionDescriptor* table)
    : synopsis_(synopsis ? synopsis : "Usage: %1$s"), optionTable_(table) {}

const char* CommandLine::optionValue(const char* name, const char* defaultValue) const {
  auto pos = options_.find(name);
  return pos == options_.end() ? defaultValue : pos->second.c_str();
}

bool CommandLine::intOptionValue(const char* name, long& value) const {
  const char* text = optionValue(name);
  if (!text) return false;
  char* end;
  errno = 0;
  long v = strtol(text, &end, 0);
  if (*end != 0) return false;
  value = v;
  return true;
}

bool CommandLine::stringOptionValue(const char* name, std::string& value) const {
  const char* text = optionValue(name);
  if (!text) return false;
  value = text;
  return true;
}

CommandLine::Outcome CommandLine::parse(int argc, char** argv) {
  if (argc < 1) return Outcome::complete;
  invocationName_ = argv[0];
  for (int i = 1; i < argc; i++) {
    std::string arg = argv[i];
    if (arg.empty() || arg[0] != '-') {
      arguments_.push_back(arg);
      continue;
    }
    bool isLong = arg.compare(0, 2, "--") == 0;
    std::string name = arg.substr(isLong ? 2 : 1);
    std::string value;
    bool hasValue = false;
    if (!isLong && name.size() > 1 && name[1] != '=') {
      value = name.substr(1);
      name.resize(1);
      hasValue = true;
    }
    size_t eq = name.find('=');
    if (eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
      hasValue = true;
    }
    const OptionDescriptor* row = nullptr;
    if (!name.empty() || isLong) {
      for (const OptionDescriptor* o = optionTable_; o && (o->longName || o->shortName); o++) {
        if (isLong ? (o->longName && name == o->longName) : (o->shortName && o->shortName == name[0])) {
          row = o;
          break;
        }
      }
    }
    if (!row) {
      problem_ = "Unknown Option '" + name + "'\n";
    } else if (row->withArgument && !hasValue) {
      if (i + 1 < argc)
        value = argv[++i];
      else
        problem_ = "Option '" + name + "' requires an argument\n";
    } else if (!row->withArgument && hasValue) {
      problem_ = "Option '" + name + "' does not expect an argument\n";
    }
    if (!problem_.empty()) return Outcome::invalid;
    if (row->longName && !row->withArgument) {
      if (equalsIgnoreCase(row->longName, "help")) return Outcome::help;
      if (equalsIgnoreCase(row->longName, "version")) return Outcome::version;
    }
    options_[row->longName ? std::string(row->longName) : std::string(1, row->shortName)] = value;
  }
  return Outcome::complete;
}

// Word-wraps `text` into lines of at most `firstLimit`, then `limit` characters, each further
// line indented to `column`; a paragraph starting with "- " indents its further lines more.
static void wrapDescription(std::string& out, const std::string& text, size_t column, size_t firstLimit, size_t limit) {
  bool firstLine = true;
  size_t start = 0;
  while (true) {
    size_t nl = text.find('\n', start);
    std::string para = text.substr(start, nl == std::string::npos ? std::string::npos : nl - start);
    size_t extra = 0;
    if (para.size() > 1 && para[0] == '-' && para[1] == ' ') {
      extra = 1;
      while (extra < para.size() && para[extra] == ' ')
        extra++;
    }
    bool paraFirst = true;
    do {
      size_t lim = firstLine ? firstLimit : limit;
      if (!firstLine) out.append(column + (paraFirst ? 0 : extra), ' ');
      std::string line;
      if (para.size() <= lim) {
        line = para;
        para.clear();
      } else {
        size_t br = para.rfind(' ', lim);
        if (br != std::string::npos && br > 0) {
          line = para.substr(0, br);
          para.erase(0, br + 1);
        } else {
          line = para.substr(0, lim);
          para.erase(0, lim);
        }
      }
      out += line;
      out += '\n';
      firstLine = false;
      paraFirst = false;
    } while (!para.empty());
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  out.pop_back(); // the row's own line end follows
}

// "  -x, --name <value>" of one option; `description` moves past the value name.
static std::string optionHead(const OptionDescriptor& o, bool anyShort, const char*& description) {
  std::string line = "  ";
  if (anyShort) {
    if (o.shortName) {
      line += '-';
      line += o.shortName;
    } else {
      line += "  ";
    }
    if (o.longName) line += o.shortName ? ", " : "  ";
  }
  if (o.longName) {
    line += "--";
    line += o.longName;
  }
  description = o.description;
  const char* semi = strchr(description, ';');
  if (o.withArgument && semi) {
    line += " <";
    line.append(description, static_cast<size_t>(semi - description));
    line += ">";
    description = semi + 1;
  }
  return line;
}

// The column the descriptions start in: after the widest head, at most 40. 0: nothing to list.
static size_t descriptionColumn(const OptionDescriptor* table, bool& anyShort) {
  size_t maxWidth = 0;
  bool anyDescribed = false;
  anyShort = false;
  for (const OptionDescriptor* o = table; o && (o->longName || o->shortName); o++) {
    if (!o->description) continue;
    anyDescribed = true;
    size_t w = o->longName ? strlen(o->longName) + 2 : 0;
    const char* semi = strchr(o->description, ';');
    if (o->withArgument && semi) w += static_cast<size_t>(semi - o->description) + 3;
    if (w > maxWidth) maxWidth = w;
    if (o->shortName) anyShort = true;
  }
  if (!anyDescribed) return 0;
  if (anyShort) maxWidth += 4;
  return maxWidth + 4 < 40 ? maxWidth + 4 : 40;
}

std::string CommandLine::usageText() const {
  std::string toolName = invocationName_;
  size_t slash = toolName.rfind('/');
  if (slash != std::string::npos) toolName.erase(0, slash + 1);
  std::string out = stringSubstitute(synopsis_, "%1$s", invocationName_);
  out = stringSubstitute(out, "${toolpath}", invocationName_);
  out = stringSubstitute(out, "${toolname}", toolName);

  bool anyShort;
  size_t column = descriptionColumn(optionTable_, anyShort);
  if (column == 0) return out + "\n";
  out += "Options:\n";
  for (const OptionDescriptor* o = optionTable_; o && (o->longName || o->shortName); o++) {
    if (!o->description) continue;
    const char* desc;
    std::string line = optionHead(*o, anyShort, desc);
    size_t firstLimit = 98 - column;
    if (line.size() < column) {
      line.append(column - line.size(), ' ');
    } else {
      firstLimit = line.size() < 97 ? 97 - line.size() : 1;
      line += "  ";
    }
    out += line;
    wrapDescription(out, desc, column, firstLimit, 99 - column);
    out += "\n";
  }
  out += "\n";
  return out;
}

} // namespace qz7
