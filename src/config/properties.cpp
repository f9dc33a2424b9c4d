#include "config/properties.hpp"

#include "device/store.hpp"
#include "strings.hpp"

namespace qz7 {

// Both commands are silent about every failure: bad keys and ids are ignored, write and delete
// failures are not reported, unreadable files read as null.

// The C layers see a name only up to its first NUL; so do we, and the check covers exactly
// what reaches the file system.
static std::string cName(const JsonObjectPtr& value) {
  return nonNull(value->asCString());
}

void propertyCommand(ToolContext&, const JsonRequest& request, JsonReply reply) {
  JsonObjectPtr keyValue = request.data->member("key");
  std::string key = keyValue ? cName(keyValue) : std::string();
  if (!keyValue || !isStoreName(key)) {
    reply.ok();
    return;
  }
  JsonObjectPtr value;
  if (request.data->member("value", value, false)) {
    if (value)
      writeProperty(key, value).ignore(); // the old value stays whole
    else
      removeProperty(key);
    reply.ok();
    return;
  }
  reply.result(readProperty(key));
}

void alertCommand(ToolContext&, const JsonRequest& request, JsonReply reply) {
  const JsonObjectPtr& data = request.data;
  if (JsonObjectPtr alert = data->member("new")) {
    bool stored;
    ErrorPtr writeError;
    std::string id = storeAlert(alert, stored, writeError);
    reply.result(stored ? JsonObject::makeString(id) : JsonObjectPtr());
  } else if (JsonObjectPtr confirm = data->member("confirm")) {
    removeAlert(cName(confirm));
    reply.ok();
  } else {
    reply.result(firstAlert());
  }
}

} // namespace qz7
