// SPDX-License-Identifier: ISC
// JSON values: a counted wrapper of one json-c value, the system's only JSON representation.
#pragma once

#include "error.hpp"
#include "qz7obj.hpp"
#include "result.hpp"

#include <json-c/json.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <sys/types.h>
#include <type_traits>

namespace qz7 {

/// A parse failure: the code is json-c's tokener error, the message its description.
class JsonError : public Error {
public:
  explicit JsonError(json_tokener_error code);
  static constexpr const char* domainName = "JsonObject";
  const char* domain() const override { return domainName; }
};

QZ7_DECLARE_PTR(JsonObject);

/// Holds exactly one json-c reference to its value; a null value is JSON null.
///
/// Sharing: adding a value to an object or array takes one more json-c reference, so the value is
/// shared, not copied: a later change through any handle shows in every container holding it.
/// Every read that hands out a member or item as a new handle takes a reference as well, so that
/// handle stays valid when its container changes or dies.
class JsonObject : public QZ7Obj {
  json_object* value_;
  // Member iteration position; valid only while the object is not changed.
  lh_entry* cursor_ = nullptr;

  explicit JsonObject(json_object* value) : value_(value) {}
  // The extra reference a container takes for a value added through a handle.
  static json_object* sharedValue(const JsonObjectPtr& value);
  // A new handle with its own reference; empty for JSON null.
  static JsonObjectPtr handleFor(json_object* value);

public:
  ~JsonObject() override;
  JsonObject(const JsonObject&) = delete;
  JsonObject& operator=(const JsonObject&) = delete;

  // Creation
  static JsonObjectPtr makeObject();
  static JsonObjectPtr makeArray();
  /// A handle to JSON null (not an empty handle).
  static JsonObjectPtr makeNull();
  static JsonObjectPtr makeBool(bool value);
  static JsonObjectPtr makeInt32(int32_t value);
  static JsonObjectPtr makeInt64(int64_t value);
  static JsonObjectPtr makeDouble(double value);
  /// A null C string gives an empty handle, not JSON null.
  static JsonObjectPtr makeString(const char* text);
  /// Exactly `length` bytes, NULs included; a null pointer gives an empty handle.
  static JsonObjectPtr makeString(const char* text, size_t length);
  /// With `emptyIsAbsent`, an empty text gives an empty handle.
  static JsonObjectPtr makeString(const std::string& text, bool emptyIsAbsent = false);
  // makeString(cString, true) would silently pick the length form and keep one byte.
  template <class B, std::enable_if_t<std::is_same<B, bool>::value, int> = 0>
  static JsonObjectPtr makeString(const char* text, B emptyIsAbsent) = delete;
  /// Takes over the caller's reference to `value` (for the JSON layers only).
  static JsonObjectPtr wrapValue(json_object* value);

  /// The first JSON value in `text` (JSON null is a handle to null), or the parse error. A negative
  /// `length` runs to the NUL. `consumed` receives the characters of the text up to where the
  /// tokener stopped: the end of the value (trailing white space that json-c took along included)
  /// on success.
  static Result<JsonObjectPtr> parseText(const char* text, ssize_t length = -1, bool allowComments = false,
                                         size_t* consumed = nullptr);
  static Result<JsonObjectPtr> parseText(const std::string& text, bool allowComments = false,
                                         size_t* consumed = nullptr) {
    return parseText(text.data(), static_cast<ssize_t>(text.size()), allowComments, consumed);
  }
  /// The first JSON value in the file, or why there is none (the file cannot be opened, the text
  /// is no JSON).
  static Result<JsonObjectPtr> parseFile(const std::string& path, bool allowComments = false);
  /// The same from an open descriptor, read from where it stands; the caller closes it.
  static Result<JsonObjectPtr> parseDescriptor(int fd, bool allowComments = false);

  // Type tests
  json_type kind() const { return json_object_get_type(value_); }
  bool isKind(json_type type) const { return kind() == type; }

  // Serialisation. Flags are json-c's; 0 is the plain form ("/" written as "\/").
  /// Owned by json-c, valid until the value changes or dies.
  const char* jsonText(int flags = 0) const;
  std::string jsonString(int flags = 0) const { return jsonText(flags); }
  /// "<none>" for an empty handle; for log lines.
  static std::string textOf(const JsonObjectPtr& object, int flags = 0);
  /// Creates or truncates the file (mode 0600) and writes jsonText without a trailing newline.
  ErrorPtr writeToFile(const std::string& path, int flags = 0) const;

  // Objects. On any other kind the setters do nothing, getters find nothing, counters give 0.
  /// An empty handle stores JSON null.
  void setMember(const char* name, const JsonObjectPtr& value);
  /// Empty when missing or JSON null.
  JsonObjectPtr member(const char* name) const;
  /// False when missing, and for a JSON null member when `nullIsMissing`; a JSON null member
  /// otherwise gives true and an empty `value`. `value` is emptied unless a value is found.
  bool member(const char* name, JsonObjectPtr& value, bool nullIsMissing) const;
  /// json-c's string form of the member; null when missing or JSON null.
  const char* memberCString(const char* name) const;
  void removeMember(const char* name);
  size_t memberCount() const;
  /// False when this is not an object.
  bool restartMemberIteration();
  /// False past the last member; a JSON null value comes as an empty handle.
  bool nextMember(std::string* name = nullptr, JsonObjectPtr* value = nullptr);
  /// The member at `index` in insertion order, without touching the iteration.
  bool memberAt(size_t index, std::string* name = nullptr, JsonObjectPtr* value = nullptr) const;

  void setMember(const std::string& name, const JsonObjectPtr& value) { setMember(name.c_str(), value); }
  JsonObjectPtr member(const std::string& name) const { return member(name.c_str()); }
  bool member(const std::string& name, JsonObjectPtr& value, bool nullIsMissing) const {
    return member(name.c_str(), value, nullIsMissing);
  }
  const char* memberCString(const std::string& name) const { return memberCString(name.c_str()); }
  void removeMember(const std::string& name) { removeMember(name.c_str()); }

  // Arrays. On any other kind nothing happens and counters give 0.
  size_t arraySize() const;
  /// An empty handle is stored as JSON null.
  void appendItem(const JsonObjectPtr& value);
  /// The array grows as needed; gaps become JSON null.
  void setItem(size_t index, const JsonObjectPtr& value);
  /// Empty when out of range or JSON null.
  JsonObjectPtr item(size_t index) const;
  /// Rebuilds the array without the `count` items from `index` and without any JSON null items.
  /// The rebuilt array replaces this object's value only: other containers that hold the old
  /// array keep it unchanged.
  void removeItems(size_t index, size_t count);

  // Lenient scalar readers; they never fail.
  /// True for every object and array, else json-c's conversion.
  bool asBool() const;
  /// A string starting with "0x" is read by strtol with base 0, saturated to 32 bits as on the
  /// 32-bit target; anything else by json-c (decimal strings, truncated doubles, saturated).
  int32_t asInt32() const;
  int64_t asInt64() const;
  double asDouble() const;
  /// The string itself, or json-c's (spaced) JSON text for other kinds; null for JSON null.
  const char* asCString() const;
  /// Empty for JSON null.
  std::string asString() const;
  std::string asLowercaseString() const;
  size_t stringSize() const;
};

} // namespace qz7
