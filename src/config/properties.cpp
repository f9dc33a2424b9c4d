#include "config/properties.hpp"

#include "mainloop.hpp"
#include "utils.hpp"

#include <cstdlib>
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qz7 {

static const char* const propertyPrefix = "/flash/qz7_property_";
static const char* const alertDir = "/flash/qz7alerts/";

// Keys and ids become file names: no way out of the directory, and no clash with the
// temporary files of replaceFile or any file-name extension.
static bool isSafeName(const std::string& name) {
  return name.find_first_of("/.") == std::string::npos;
}

// The C layers see a name only up to its first NUL; so do we, and the check covers exactly
// what reaches the file system.
static std::string cName(const JsonObjectPtr& value) {
  return nonNull(value->asCString());
}

// Plain state files: readable by the web UI like any file a normal write would give.
static const mode_t stateFileMode = 0644;

ErrorPtr propertyCommand(QZ7maintd&, const JsonObjectPtr& data, const JsonObjectPtr&, JsonObjectPtr& answer) {
  answer = okAnswer();
  JsonObjectPtr keyValue = data->member("key");
  if (!keyValue) return ErrorPtr();
  std::string key = cName(keyValue);
  if (!isSafeName(key)) return ErrorPtr();
  std::string path = propertyPrefix + lowerCase(key);
  JsonObjectPtr value;
  if (data->member("value", value, false)) {
    if (value) {
      // The web UI is not told of a failed write; the old value stays whole.
      replaceFile(path, std::string(value->jsonText(0)) + "\n", stateFileMode).ignore();
    } else {
      unlink(path.c_str());
    }
    return ErrorPtr();
  }
  answer = resultAnswer(JsonObject::parseFile(path));
  return ErrorPtr();
}

std::string storeAlert(const JsonObjectPtr& alert, bool* stored, ErrorPtr* writeError) {
  if (stored) *stored = false;
  if (writeError) writeError->reset();
  if (!alert || !alert->isKind(json_type_object)) return std::string();
  std::string id;
  if (JsonObjectPtr given = alert->member("id")) {
    id = cName(given);
  } else {
    id = stringFormat("%lld_%d", static_cast<long long>(MainLoop::now()), rand());
    alert->setMember("id", JsonObject::makeString(id));
  }
  if (!isSafeName(id)) return id;
  // mkdir's mode passes through the umask; the directory must be group-writable all the same.
  if (mkdir(alertDir, 0775) == 0) chmod(alertDir, 0775);
  ErrorPtr err = replaceFile(alertDir + std::string("alert_") + id, alert->jsonText(0), stateFileMode);
  if (writeError) *writeError = err;
  if (stored) *stored = true;
  return id;
}

static JsonObjectPtr firstAlert() {
  DIR* dir = opendir(alertDir);
  if (!dir) return JsonObjectPtr();
  std::string name;
  while (struct dirent* entry = readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    name = entry->d_name;
    break;
  }
  closedir(dir);
  if (name.empty()) return JsonObjectPtr();
  return JsonObject::parseFile(alertDir + name);
}

ErrorPtr alertCommand(QZ7maintd&, const JsonObjectPtr& data, const JsonObjectPtr&, JsonObjectPtr& answer) {
  if (JsonObjectPtr alert = data->member("new")) {
    bool stored = false;
    std::string id = storeAlert(alert, &stored);
    answer = resultAnswer(stored ? JsonObject::makeString(id) : JsonObjectPtr());
  } else if (JsonObjectPtr confirm = data->member("confirm")) {
    std::string id = cName(confirm);
    if (isSafeName(id)) unlink((alertDir + std::string("alert_") + id).c_str());
    answer = okAnswer();
  } else {
    answer = resultAnswer(firstAlert());
  }
  return ErrorPtr();
}

} // namespace qz7
