#include "device/store.hpp"

#include "device/paths.hpp"
#include "files.hpp"
#include "mainloop.hpp"
#include "strings.hpp"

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

static std::string propertyPath(const std::string& key) {
  return device::flash::propertyPrefix + lowerCase(key);
}

JsonObjectPtr readProperty(const std::string& key) {
  return JsonObject::parseFile(propertyPath(key));
}

ErrorPtr writeProperty(const std::string& key, const JsonObjectPtr& value) {
  return replaceFile(propertyPath(key), std::string(value->jsonText(0)) + "\n", stateFileMode);
}

void removeProperty(const std::string& key) {
  removeFile(propertyPath(key)).ignore();
}

static std::string alertPath(const std::string& id) {
  return device::flash::alertDir + std::string("alert_") + id;
}

std::string storeAlert(const JsonObjectPtr& alert, bool& stored, ErrorPtr& writeError) {
  stored = false;
  writeError.reset();
  if (!alert || !alert->isKind(json_type_object)) return std::string();
  std::string id;
  if (JsonObjectPtr given = alert->member("id")) {
    // The C layers see a name only up to its first NUL; so do we.
    id = nonNull(given->asCString());
  } else {
    id = stringFormat("%lld_%d", static_cast<long long>(MainLoop::now()), rand());
    alert->setMember("id", JsonObject::makeString(id));
  }
  if (!isStoreName(id)) return id;
  // mkdir's mode passes through the umask; the directory must be group-writable all the same.
  if (mkdir(device::flash::alertDir, 0775) == 0) chmod(device::flash::alertDir, 0775);
  writeError = replaceFile(alertPath(id), alert->jsonText(0), stateFileMode);
  stored = true;
  return id;
}

JsonObjectPtr firstAlert() {
  DIR* dir = opendir(device::flash::alertDir);
  if (!dir) return JsonObjectPtr();
  std::string name;
  while (struct dirent* entry = readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    name = entry->d_name;
    break;
  }
  closedir(dir);
  if (name.empty()) return JsonObjectPtr();
  return JsonObject::parseFile(device::flash::alertDir + name);
}

void removeAlert(const std::string& id) {
  if (isStoreName(id)) removeFile(alertPath(id)).ignore();
}

} // namespace qz7
