// SPDX-License-Identifier: ISC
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
  Store store = Store::device();
  JsonObjectPtr value;
  if (request.data->member("value", value, false)) {
    if (value)
      store.writeProperty(key, value).ignore(); // the old value stays whole
    else
      store.removeProperty(key);
    reply.ok();
    return;
  }
  reply.result(store.readProperty(key).valueOr(JsonObjectPtr()));
}

void alertCommand(ToolContext&, const JsonRequest& request, JsonReply reply) {
  const JsonObjectPtr& data = request.data;
  Store store = Store::device();
  if (JsonObjectPtr alert = data->member("new")) {
    Result<std::string> id = alertId(alert);
    if (!id.ok()) {
      reply.result(JsonObjectPtr());
      return;
    }
    store.storeAlert(*id, alert).ignore(); // the id is the answer all the same
    reply.result(JsonObject::makeString(*id));
  } else if (JsonObjectPtr confirm = data->member("confirm")) {
    store.removeAlert(cName(confirm));
    reply.ok();
  } else {
    reply.result(store.firstAlert().valueOr(JsonObjectPtr()));
  }
}

} // namespace qz7
