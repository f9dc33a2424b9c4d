// SPDX-License-Identifier: ISC
#include "jsonobject.hpp"

#include "strings.hpp"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qz7 {

JsonError::JsonError(json_tokener_error code) : Error(code, json_tokener_error_desc(code)) {}

// ---------------------------------------------------------------------------------------------
// Parsing

namespace {

constexpr size_t fileBlockSize = 20000;

/// Feeds input blocks to one json-c tokener, optionally dropping C block comments on the way,
/// and keeps line and character counts over the whole input (comments included) so that a
/// failure can name the place where the tokener stopped.
class ChunkParser {
  json_tokener* tokener_;
  const bool comments_;

  // Comment filter state, kept across blocks.
  bool inComment_ = false;
  bool pendingSlash_ = false; // a block ended with '/' outside a comment: held_ ends with it
  // The piece that ended with that '/', held back whole: it goes to the tokener in one call,
  // as it would without comments, unless the next block opens a comment with it.
  std::string held_;
  size_t heldOffset_ = 0;
  int heldLine_ = 1;
  size_t heldColumn_ = 0;
  bool pendingStar_ = false; // a block ended with '*' inside a comment
  bool inputEnded_ = false;  // a NUL ended the input

  // Counts over the input before the current block.
  size_t blockStart_ = 0;
  int line_ = 1;
  size_t column_ = 0; // characters since the last newline
  const char* block_ = nullptr;

  // Outcome
  bool done_ = false;
  json_object* result_ = nullptr;
  json_tokener_error error_ = json_tokener_continue;
  size_t stopOffset_ = 0; // in the whole input
  int stopLine_ = 1;
  size_t stopColumn_ = 0;
  bool endedEarly_ = false; // the input ended before a value was complete

public:
  explicit ChunkParser(bool comments) : tokener_(json_tokener_new()), comments_(comments) {}
  ~ChunkParser() {
    if (result_) json_object_put(result_);
    json_tokener_reset(tokener_);
    json_tokener_free(tokener_);
  }
  ChunkParser(const ChunkParser&) = delete;
  ChunkParser& operator=(const ChunkParser&) = delete;

  /// Returns true while more input is wanted.
  bool feedBlock(const char* data, size_t length) {
    if (done_ || inputEnded_) return false;
    block_ = data;
    if (comments_) {
      filterBlock(data, length);
    } else {
      feedPiece(data, length, blockStart_);
    }
    if (!done_ && !inputEnded_) advanceCounts(length);
    block_ = nullptr;
    return !done_ && !inputEnded_;
  }

  /// Ends the input: a value that can only end there (a bare number) is completed by one NUL.
  void finish() {
    if (done_) return;
    if (pendingSlash_) {
      pendingSlash_ = false;
      feedPiece(held_.data(), held_.size(), heldOffset_);
      if (done_) return;
    }
    json_object* value = json_tokener_parse_ex(tokener_, "", 1);
    json_tokener_error error = json_tokener_get_error(tokener_);
    done_ = true;
    error_ = error;
    stopOffset_ = blockStart_;
    stopLine_ = line_;
    stopColumn_ = column_;
    if (error == json_tokener_success) {
      result_ = value;
    } else {
      endedEarly_ = true;
      if (value) json_object_put(value);
    }
  }

  bool succeeded() const { return done_ && error_ == json_tokener_success; }
  json_object* takeResult() {
    json_object* value = result_;
    result_ = nullptr;
    return value;
  }
  size_t stopOffset() const { return stopOffset_; }
  bool endedEarly() const { return endedEarly_; }

  ErrorPtr makeError(bool withPosition) const {
    ErrorPtr error(new JsonError(error_));
    if (withPosition) error->prependMessage("in line %d at char %zu: ", stopLine_, stopColumn_ + 1);
    return error;
  }

private:
  void advanceCounts(size_t length) {
    for (size_t i = 0; i < length; ++i) {
      if (block_[i] == '\n') {
        ++line_;
        column_ = 0;
      } else {
        ++column_;
      }
    }
    blockStart_ += length;
  }

  // Line and column of a place in the input; `offset` is in the current block, or in the piece
  // held back from the block before it.
  void positionAt(size_t offset, int& line, size_t& column) const {
    line = line_;
    column = column_;
    const char* text = block_;
    size_t start = blockStart_;
    if (offset < blockStart_) {
      line = heldLine_;
      column = heldColumn_;
      text = held_.data();
      start = heldOffset_;
    }
    for (size_t i = 0; i < offset - start; ++i) {
      if (text[i] == '\n') {
        ++line;
        column = 0;
      } else {
        ++column;
      }
    }
  }

  void feedPiece(const char* piece, size_t length, size_t offset) {
    // json-c takes an int length; an empty piece changes nothing.
    while (length > 0 && !done_) {
      int part = static_cast<int>(std::min<size_t>(length, INT_MAX));
      json_object* value = json_tokener_parse_ex(tokener_, piece, part);
      json_tokener_error error = json_tokener_get_error(tokener_);
      if (error != json_tokener_continue) {
        done_ = true;
        error_ = error;
        stopOffset_ = offset + json_tokener_get_parse_end(tokener_);
        positionAt(stopOffset_, stopLine_, stopColumn_);
        // JSON null is a value too: json-c returns it as a null pointer with success.
        if (error == json_tokener_success)
          result_ = value;
        else if (value)
          json_object_put(value);
        return;
      }
      piece += part;
      length -= static_cast<size_t>(part);
      offset += static_cast<size_t>(part);
    }
  }

  // Hands on the pieces of the block outside block comments. Markers are recognised anywhere,
  // strings included; a marker split over two blocks is joined up through the pending flags.
  void filterBlock(const char* data, size_t length) {
    size_t i = 0;
    if (pendingSlash_) {
      pendingSlash_ = false;
      bool opensComment = length > 0 && data[0] == '*';
      feedPiece(held_.data(), held_.size() - (opensComment ? 1 : 0), heldOffset_);
      if (done_) return;
      if (opensComment) {
        inComment_ = true;
        i = 1;
      }
    } else if (pendingStar_) {
      pendingStar_ = false;
      if (length > 0 && data[0] == '/') {
        inComment_ = false;
        i = 1;
      }
    }
    size_t pieceStart = i;
    while (i < length) {
      char c = data[i];
      if (c == '\0') {
        if (!inComment_) feedPiece(data + pieceStart, i - pieceStart, blockStart_ + pieceStart);
        if (!done_) {
          advanceCounts(i);
          inputEnded_ = true;
        }
        return;
      }
      if (!inComment_) {
        if (c == '/') {
          if (i + 1 == length) {
            held_.assign(data + pieceStart, length - pieceStart);
            heldOffset_ = blockStart_ + pieceStart;
            positionAt(heldOffset_, heldLine_, heldColumn_);
            pendingSlash_ = true;
            return;
          }
          if (data[i + 1] == '*') {
            feedPiece(data + pieceStart, i - pieceStart, blockStart_ + pieceStart);
            if (done_) return;
            inComment_ = true;
            i += 2;
            continue;
          }
        }
        ++i;
      } else {
        if (c == '*') {
          if (i + 1 == length) {
            pendingStar_ = true;
            return;
          }
          if (data[i + 1] == '/') {
            inComment_ = false;
            i += 2;
            pieceStart = i;
            continue;
          }
        }
        ++i;
      }
    }
    if (!inComment_) feedPiece(data + pieceStart, length - pieceStart, blockStart_ + pieceStart);
  }
};

} // namespace

Result<JsonObjectPtr> JsonObject::parseText(const char* text, ssize_t length, bool allowComments, size_t* consumed) {
  if (!text) text = "";
  size_t size = length < 0 ? std::strlen(text) : static_cast<size_t>(length);
  ChunkParser parser(allowComments);
  parser.feedBlock(text, size);
  parser.finish();
  if (consumed) *consumed = std::min(parser.stopOffset(), size);
  if (parser.succeeded()) return wrapValue(parser.takeResult());
  return parser.makeError(true);
}

Result<JsonObjectPtr> JsonObject::parseFile(const std::string& path, bool allowComments) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    ErrorPtr error = SysError::fromErrno();
    error->prependMessage("JSON reader cannot open file '%s': ", path.c_str());
    return error;
  }
  Result<JsonObjectPtr> value = parseDescriptor(fd, allowComments);
  close(fd);
  return value;
}

Result<JsonObjectPtr> JsonObject::parseDescriptor(int fd, bool allowComments) {
  // A buffer of the file's size, at most one block. Files that report no size (proc, pipes)
  // get a whole block.
  size_t bufferSize = fileBlockSize;
  struct stat info;
  if (fstat(fd, &info) == 0 && info.st_size > 0 && static_cast<uintmax_t>(info.st_size) < fileBlockSize)
    bufferSize = static_cast<size_t>(info.st_size);
  std::string buffer(bufferSize, '\0');
  ChunkParser parser(allowComments);
  bool wantMore = true;
  while (wantMore) {
    ssize_t got = read(fd, &buffer[0], bufferSize);
    if (got <= 0) break;
    wantMore = parser.feedBlock(buffer.data(), static_cast<size_t>(got));
  }
  parser.finish();
  if (parser.succeeded()) return wrapValue(parser.takeResult());
  return parser.makeError(!parser.endedEarly());
}

// ---------------------------------------------------------------------------------------------
// Creation

JsonObject::~JsonObject() {
  if (value_) json_object_put(value_);
}

JsonObjectPtr JsonObject::wrapValue(json_object* value) {
  return JsonObjectPtr(new JsonObject(value));
}

JsonObjectPtr JsonObject::makeObject() {
  return wrapValue(json_object_new_object());
}
JsonObjectPtr JsonObject::makeArray() {
  return wrapValue(json_object_new_array());
}
JsonObjectPtr JsonObject::makeNull() {
  return wrapValue(nullptr);
}
JsonObjectPtr JsonObject::makeBool(bool value) {
  return wrapValue(json_object_new_boolean(value));
}
JsonObjectPtr JsonObject::makeInt32(int32_t value) {
  return wrapValue(json_object_new_int(value));
}
JsonObjectPtr JsonObject::makeInt64(int64_t value) {
  return wrapValue(json_object_new_int64(value));
}
JsonObjectPtr JsonObject::makeDouble(double value) {
  return wrapValue(json_object_new_double(value));
}

JsonObjectPtr JsonObject::makeString(const char* text) {
  if (!text) return JsonObjectPtr();
  return wrapValue(json_object_new_string(text));
}

JsonObjectPtr JsonObject::makeString(const char* text, size_t length) {
  if (!text) return JsonObjectPtr();
  return wrapValue(json_object_new_string_len(text, static_cast<int>(length)));
}

JsonObjectPtr JsonObject::makeString(const std::string& text, bool emptyIsAbsent) {
  if (emptyIsAbsent && text.empty()) return JsonObjectPtr();
  return makeString(text.data(), text.size());
}

// ---------------------------------------------------------------------------------------------
// Serialisation

const char* JsonObject::jsonText(int flags) const {
  return json_object_to_json_string_ext(value_, flags);
}

std::string JsonObject::textOf(const JsonObjectPtr& object, int flags) {
  return object ? std::string(object->jsonText(flags)) : std::string("<none>");
}

ErrorPtr JsonObject::writeToFile(const std::string& path, int flags) const {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return SysError::fromErrno("Cannot open file to save JSON: ");
  const char* text = jsonText(flags);
  size_t remaining = std::strlen(text);
  int failure = 0;
  while (remaining > 0) {
    ssize_t written = write(fd, text, remaining);
    if (written < 0) {
      if (errno == EINTR) continue;
      failure = errno;
      break;
    }
    if (written == 0) {
      // No progress and no errno: still a failed write, never a success.
      failure = EIO;
      break;
    }
    text += written;
    remaining -= static_cast<size_t>(written);
  }
  if (close(fd) != 0 && failure == 0) failure = errno;
  if (failure) return SysError::fromCode(failure, "Error writing JSON: ");
  return ErrorPtr();
}

// ---------------------------------------------------------------------------------------------
// Objects

json_object* JsonObject::sharedValue(const JsonObjectPtr& value) {
  return value ? json_object_get(value->value_) : nullptr;
}

JsonObjectPtr JsonObject::handleFor(json_object* value) {
  return value ? wrapValue(json_object_get(value)) : JsonObjectPtr();
}

void JsonObject::setMember(const char* name, const JsonObjectPtr& value) {
  if (!isKind(json_type_object)) return;
  json_object* shared = sharedValue(value);
  if (json_object_object_add(value_, name, shared) != 0 && shared) json_object_put(shared);
}

JsonObjectPtr JsonObject::member(const char* name) const {
  JsonObjectPtr value;
  member(name, value, true);
  return value;
}

bool JsonObject::member(const char* name, JsonObjectPtr& value, bool nullIsMissing) const {
  value.reset();
  json_object* found = nullptr;
  if (!isKind(json_type_object) || !json_object_object_get_ex(value_, name, &found)) return false;
  if (!found) return !nullIsMissing;
  value = handleFor(found);
  return true;
}

const char* JsonObject::memberCString(const char* name) const {
  json_object* found = nullptr;
  if (!isKind(json_type_object) || !json_object_object_get_ex(value_, name, &found) || !found) return nullptr;
  return json_object_get_string(found);
}

void JsonObject::removeMember(const char* name) {
  if (!isKind(json_type_object)) return;
  // The cursor might point at the entry that goes away.
  cursor_ = nullptr;
  json_object_object_del(value_, name);
}

size_t JsonObject::memberCount() const {
  return isKind(json_type_object) ? static_cast<size_t>(json_object_object_length(value_)) : 0;
}

bool JsonObject::restartMemberIteration() {
  if (!isKind(json_type_object)) {
    cursor_ = nullptr;
    return false;
  }
  cursor_ = lh_table_head(json_object_get_object(value_));
  return true;
}

bool JsonObject::nextMember(std::string* name, JsonObjectPtr* value) {
  if (!cursor_) return false;
  if (name) *name = static_cast<const char*>(lh_entry_k(cursor_));
  if (value) *value = handleFor(static_cast<json_object*>(lh_entry_v(cursor_)));
  cursor_ = lh_entry_next(cursor_);
  return true;
}

bool JsonObject::memberAt(size_t index, std::string* name, JsonObjectPtr* value) const {
  if (!isKind(json_type_object)) return false;
  lh_entry* entry = lh_table_head(json_object_get_object(value_));
  for (; entry && index > 0; --index)
    entry = lh_entry_next(entry);
  if (!entry) return false;
  if (name) *name = static_cast<const char*>(lh_entry_k(entry));
  if (value) *value = handleFor(static_cast<json_object*>(lh_entry_v(entry)));
  return true;
}

// ---------------------------------------------------------------------------------------------
// Arrays

size_t JsonObject::arraySize() const {
  return isKind(json_type_array) ? json_object_array_length(value_) : 0;
}

void JsonObject::appendItem(const JsonObjectPtr& value) {
  if (!isKind(json_type_array)) return;
  json_object* shared = sharedValue(value);
  if (json_object_array_add(value_, shared) != 0 && shared) json_object_put(shared);
}

void JsonObject::setItem(size_t index, const JsonObjectPtr& value) {
  if (!isKind(json_type_array)) return;
  json_object* shared = sharedValue(value);
  if (json_object_array_put_idx(value_, index, shared) != 0 && shared) json_object_put(shared);
}

JsonObjectPtr JsonObject::item(size_t index) const {
  if (!isKind(json_type_array) || index >= json_object_array_length(value_)) return JsonObjectPtr();
  return handleFor(json_object_array_get_idx(value_, index));
}

void JsonObject::removeItems(size_t index, size_t count) {
  if (!isKind(json_type_array)) return;
  json_object* rebuilt = json_object_new_array();
  size_t size = json_object_array_length(value_);
  for (size_t i = 0; i < size; ++i) {
    if (i >= index && i - index < count) continue;
    json_object* kept = json_object_array_get_idx(value_, i);
    if (kept) json_object_array_add(rebuilt, json_object_get(kept));
  }
  json_object_put(value_);
  value_ = rebuilt;
}

// ---------------------------------------------------------------------------------------------
// Scalar readers

namespace {

bool startsWithHexPrefix(json_object* value) {
  if (json_object_get_type(value) != json_type_string) return false;
  const char* text = json_object_get_string(value);
  return text[0] == '0' && text[1] == 'x';
}

} // namespace

bool JsonObject::asBool() const {
  if (isKind(json_type_object) || isKind(json_type_array)) return true;
  return json_object_get_boolean(value_);
}

// json-c's reader takes NaN, and its integer getters convert it as C does, which is undefined
// (0 on the target's FPU, the lowest value on x86): it reads as 0.
static bool isNaN(json_object* value) {
  return json_object_get_type(value) == json_type_double && std::isnan(json_object_get_double(value));
}

int32_t JsonObject::asInt32() const {
  if (startsWithHexPrefix(value_)) {
    return strtol32(json_object_get_string(value_), 0);
  }
  if (isNaN(value_)) return 0;
  return json_object_get_int(value_);
}

int64_t JsonObject::asInt64() const {
  if (startsWithHexPrefix(value_)) return std::strtoll(json_object_get_string(value_), nullptr, 0);
  if (isNaN(value_)) return 0;
  return json_object_get_int64(value_);
}

double JsonObject::asDouble() const {
  return json_object_get_double(value_);
}

const char* JsonObject::asCString() const {
  return json_object_get_string(value_);
}

std::string JsonObject::asString() const {
  // A string value keeps all its bytes, NULs included.
  if (isKind(json_type_string)) return std::string(json_object_get_string(value_), stringSize());
  return nonNull(asCString());
}

std::string JsonObject::asLowercaseString() const {
  return lowerCase(asString());
}

size_t JsonObject::stringSize() const {
  return static_cast<size_t>(json_object_get_string_len(value_));
}

} // namespace qz7
