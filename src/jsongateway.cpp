/*
 * Turns one JSON request text into one answer line on stdout and then ends the program.
 * processJsonCall parses the request and passes it to the virtual handleJsonCommand, which
 * searches the command tables and runs the handler found. A handler either fills in the answer,
 * returns an error, or leaves both empty and calls sendJsonAnswer itself later. All three ways end
 * in sendJsonAnswer, whose flag lets just the first answer out.
 */
#include "jsongateway.hpp"

#include "config/backup.hpp"
#include "config/network.hpp"
#include "config/password.hpp"
#include "config/power.hpp"
#include "config/properties.hpp"
#include "config/remoteaccess.hpp"
#include "config/timezone.hpp"
#include "qz7maintd.hpp"
#include "update/check.hpp"
#include "update/upgrade.hpp"
#include "utils.hpp"

#include <cstring>
#include <ctime>
#include <sys/sysinfo.h>

namespace qz7 {

JsonObjectPtr resultAnswer(JsonObjectPtr value) {
  JsonObjectPtr a = JsonObject::makeObject();
  a->setMember("result", value);
  return a;
}

JsonObjectPtr okAnswer() { return resultAnswer(JsonObjectPtr()); }

// A null error still gives a complete object, with code 0 and an empty message.
JsonObjectPtr errorAnswer(ErrorPtr error) {
  JsonObjectPtr e = JsonObject::makeObject();
  e->setMember("code", JsonObject::makeInt64(error ? error->code() : 0));
  e->setMember("message", JsonObject::makeString(error ? error->message() : ""));
  JsonObjectPtr a = JsonObject::makeObject();
  a->setMember("error", e);
  return a;
}

ErrorPtr commandNotAvailable() { return makeError(1, "command not available in this build"); }

// Passwords and keys never reach a log line, at whatever depth they stand.
static void maskSecrets(const JsonObjectPtr& value) {
  // Masks in place, so callers must pass a copy they don't go on to use as data. Text that failed
  // to parse arrives here as null and is left alone.
  if (!value) return;
  if (value->isKind(json_type_object)) {
    std::string name;
    JsonObjectPtr member;
    std::vector<std::string> secrets;
    value->restartMemberIteration();
    while (value->nextMember(&name, &member)) {
      if (name == "password" || name == "key")
        secrets.push_back(name);
      else
        maskSecrets(member);
    }
    // Replaced after the loop, so the object isn't changed while its members are being iterated.
    // {"key":"abc","n":1} becomes {"key":"***","n":1}.
    for (const auto& s : secrets) value->setMember(s.c_str(), JsonObject::makeString("***"));
  } else if (value->isKind(json_type_array)) {
    for (size_t i = 0; i < value->arraySize(); i++) maskSecrets(value->item(i));
  }
}

void QZ7maintd::processJsonCall(const std::string& jsonText) {
  if (globalLogger.isEnabled(LOG_DEBUG)) {
    JsonObjectPtr logged = JsonObject::parseText(jsonText.c_str(), static_cast<ssize_t>(jsonText.size()));
    maskSecrets(logged);
    // Unparsable text can't be masked, so its length is logged instead of its content.
    std::string shown = logged ? logged->jsonText(0) : stringFormat("<not JSON, %zu bytes>", jsonText.size());
    log(LOG_DEBUG, "Received command line JSON call: '%s'", shown.c_str());
  }
  ErrorPtr error;
  JsonObjectPtr answer;
  JsonObjectPtr request = JsonObject::parseText(jsonText.c_str(), static_cast<ssize_t>(jsonText.size()));
  if (!request) {
    error = makeError(1, "Cannot decode JSON");
  } else {
    // Parameters are taken from "data" if present, else from "uri_params"; the two are not merged.
    JsonObjectPtr data = request->member("data");
    if (!data) data = request->member("uri_params");
    if (!data) data = JsonObject::makeObject(); // handlers then see no parameters
    JsonObjectPtr cmd = request->member("cmd");
    if (!cmd) {
      error = makeError(1, "Missing 'cmd'");
    } else {
      error = handleJsonCommand(cmd->asString(), data, request, answer);
    }
  }
  // An error wins over an answer the handler may already have set. If both are empty, nothing is
  // sent yet: the handler has started work that answers later.
  if (!Error::isOK(error)) answer = errorAnswer(error);
  if (answer) sendJsonAnswer(answer);
}

void QZ7maintd::sendJsonAnswer(JsonObjectPtr answer) {
  if (jsonAnswered_) return;
  jsonAnswered_ = true;
  const char* text = answer->jsonText(0);
  if (isEnabled(LOG_DEBUG)) {
    // Answers carry secrets too (the Wi-Fi key of a status answer): log a masked copy.
    JsonObjectPtr logged = JsonObject::parseText(text, -1);
    maskSecrets(logged);
    log(LOG_DEBUG, "Replying with JSON answer: '%s'", logged ? logged->jsonText(0) : text);
  }
  fputs(text, stdout);
  fputc('\n', stdout);
  fflush(stdout);
  exitWith(0);
}

// ---- "devinfo"

static ErrorPtr deviceInfoCommand(QZ7maintd& app, const JsonObjectPtr&, const JsonObjectPtr&, JsonObjectPtr& answer) {
  JsonObjectPtr info = JsonObject::makeObject();
  for (const auto& d : app.definitions()) info->setMember(d.first.c_str(), JsonObject::makeString(d.second));
  time_t now = time(nullptr);
  struct tm local;
  localtime_r(&now, &local);
  info->setMember("timetick", JsonObject::makeInt64(static_cast<int64_t>(now)));
  // Shifted by the zone's current offset, daylight saving included: at 1000000 in a zone two hours
  // ahead of UTC this gives 1007200.
  info->setMember("localtimetick", JsonObject::makeInt64(static_cast<int64_t>(now) + local.tm_gmtoff));
  struct sysinfo si;
  long uptime = sysinfo(&si) == 0 ? si.uptime : 0;
  info->setMember("uptime", JsonObject::makeInt64(uptime));
  answer = resultAnswer(info);
  return ErrorPtr();
}

// ---- command tables, looked up in this order

static const JsonCommand<QZ7maintd> baseCommands[] = {
    {"restart", restartCommand},
    {"poweroff", powerOffCommand},
    {"configbackup", configBackupCommand},
    {"configrestoreprep", configRestorePrepCommand},
    {"configrestoreapply", configRestoreApplyCommand},
    {"tzconfig", timeZoneCommand},
    {"wificonfig", wifiConfigCommand},
    {"ipconfig", ipConfigCommand},
    {"setpassword", setPasswordCommand},
    {"factoryreset", factoryResetCommand},
    {"devinfo", deviceInfoCommand},
    {"userlevel", userLevelCommand},
    {"property", propertyCommand},
    {"alert", alertCommand},
};

ErrorPtr QZ7maintd::handleJsonCommand(const std::string& cmd, const JsonObjectPtr& data, const JsonObjectPtr& request,
                                      JsonObjectPtr& answer) {
  for (const auto& c : baseCommands) {
    if (cmd == c.name) return c.handler(*this, data, request, answer);
  }
  return makeError(1, "Unknown 'cmd'");
}

static const JsonCommand<QZ7maintd_int> derivedCommands[] = {
    {"firmwareupgrade", firmwareUpgradeCommand},
    {"remoteaccess", remoteAccessCommand},
    {"updateinfo", updateInfoCommand},
    {"autocheck", autoCheckCommand},
};

ErrorPtr QZ7maintd_int::handleJsonCommand(const std::string& cmd, const JsonObjectPtr& data,
                                          const JsonObjectPtr& request, JsonObjectPtr& answer) {
  // The derived table is searched first, so a name in both tables would reach the handler here.
  // "devinfo" matches none of these and falls through to the base table; a name in neither gets
  // the base's error.
  for (const auto& c : derivedCommands) {
    if (cmd == c.name) return c.handler(*this, data, request, answer);
  }
  // Qualified with the class name, since a plain call would be virtual and re-enter this method.
  return QZ7maintd::handleJsonCommand(cmd, data, request, answer);
}

} // namespace qz7
