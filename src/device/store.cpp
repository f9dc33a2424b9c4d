// SPDX-License-Identifier: ISC
#include "device/store.hpp"

#include "device/paths.hpp"
#include "files.hpp"
#include "mainloop.hpp"
#include "strings.hpp"

#include <cerrno>
#include <cstdlib>
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qz7 {

// Plain state files: readable by the web UI like any file a normal write would give.
static const mode_t stateFileMode = 0644;

bool isStoreName(const std::string& name) {
  return name.find_first_of("/.") == std::string::npos;
}

Result<std::string> alertId(const JsonObjectPtr& alert) {
  if (!alert || !alert->isKind(json_type_object)) return makeError(1, "An alert is a JSON object");
  std::string id;
  if (JsonObjectPtr given = alert->member("id")) {
    id = nonNull(given->asCString());
  } else {
    id = stringFormat("%lld_%d", static_cast<long long>(MainLoop::now()), rand());
    alert->setMember("id", JsonObject::makeString(id));
  }
  if (!isStoreName(id)) return makeError(1, "An alert id holds no '/' or '.'");
  return id;
}

Store Store::device() {
  return Store(qz7::device::flash::propertyPrefix, qz7::device::flash::alertDir);
}

Store::Store(std::string propertyPrefix, std::string alertDir)
    : propertyPrefix_(std::move(propertyPrefix)), alertDir_(std::move(alertDir)) {}

// A file that holds JSON: its value, or why there is none.
std::string Store::propertyPath(const std::string& key) const {
  return propertyPrefix_ + lowerCase(key);
}

Result<JsonObjectPtr> Store::readProperty(const std::string& key) const {
  return JsonObject::parseFile(propertyPath(key));
}

ErrorPtr Store::writeProperty(const std::string& key, const JsonObjectPtr& value) const {
  return replaceFile(propertyPath(key), std::string(value->jsonText(0)) + "\n", stateFileMode);
}

void Store::removeProperty(const std::string& key) const {
  removeFile(propertyPath(key)).ignore();
}

std::string Store::alertPath(const std::string& id) const {
  return alertDir_ + "alert_" + id;
}

ErrorPtr Store::storeAlert(const std::string& id, const JsonObjectPtr& alert) const {
  // mkdir's mode passes through the umask; the directory must be group-writable all the same.
  if (mkdir(alertDir_.c_str(), 0775) == 0) chmod(alertDir_.c_str(), 0775);
  return replaceFile(alertPath(id), alert->jsonText(0), stateFileMode);
}

Result<JsonObjectPtr> Store::firstAlert() const {
  DIR* dir = opendir(alertDir_.c_str());
  if (!dir) return SysError::fromErrno("Cannot list the alerts: ");
  std::string name;
  while (struct dirent* entry = readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    name = entry->d_name;
    break;
  }
  closedir(dir);
  if (name.empty()) return makeError(1, "No alert stored");
  return JsonObject::parseFile(alertDir_ + name);
}

void Store::removeAlert(const std::string& id) const {
  if (isStoreName(id)) removeFile(alertPath(id)).ignore();
}

} // namespace qz7
