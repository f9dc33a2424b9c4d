#include "config/backup.hpp"

#include "qz7maintd.hpp"
#include "utils.hpp"

#include <cstdio>
#include <cstdlib>
#include <unistd.h>

namespace qz7 {

// The web front end that relays the command reads these markers and header lines to set up
// the download before the archive bytes follow.
static const char contentTypeMarker = 0x03;
static const char dispositionMarker = 0x08;

std::string backupFileName(const QZ7maintd& app) {
  return app.definitionText("UNIT_HOSTNAME") + "_" + timeFormat("%Y-%m-%d_%H.%M") + ".qz7cfg";
}

int64_t firmwareVersionNumber(const std::string& version) {
  static const int64_t weights[] = {10000000, 100000, 1000, 1};
  int64_t number = 0;
  size_t start = 0;
  for (int64_t weight : weights) {
    size_t dot = version.find('.', start);
    number += weight *
              atoi(version.substr(start, dot == std::string::npos ? std::string::npos : dot - start).c_str());
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  return number;
}

// The script takes over our standard descriptors and nothing else; returns only on failure.
static void becomeShellCommand(const std::string& commandLine) {
  closeDescriptorsAbove2();
  char* argv[] = {const_cast<char*>("sh"), const_cast<char*>("-c"), const_cast<char*>(commandLine.c_str()),
                  nullptr};
  execve("/bin/sh", argv, environ);
}

ErrorPtr configBackupCommand(QZ7maintd& app, const JsonObjectPtr&, const JsonObjectPtr&, JsonObjectPtr&) {
  std::string fileName = backupFileName(app);
  fputc(contentTypeMarker, stdout);
  fputs("application/octet-stream\r\n", stdout);
  fputc(dispositionMarker, stdout);
  fprintf(stdout, "Content-Disposition: attachment;filename=%s\r\n", fileName.c_str());
  // The script writes to the descriptor directly: our buffered headers must be out first.
  fflush(stdout);
  becomeShellCommand("qz7configbackup");
  return makeError(1, "Cannot exec backup script");
}

static void restorePrepared(QZ7maintd& app, ErrorPtr error, const std::string& output) {
  if (!Error::isOK(error)) {
    // The script explains a refused archive on its output and exits with 1.
    if (Error::matches(error, "ExecError", 1)) error = makeError(1, trim(output));
    OLOG(app, LOG_ERR, "config preparation failed: %s", error->descriptionText());
    app.sendJsonAnswer(errorAnswer(error));
    return;
  }
  std::string extractionDir = trim(output);
  Definitions archive;
  bool haveDefs = QZ7maintd::readDefinitionsFile(extractionDir + "/qz7defs", archive);
  auto archived = [&archive](const char* name) {
    auto pos = archive.find(name);
    return pos == archive.end() ? std::string() : pos->second;
  };
  JsonObjectPtr result = JsonObject::makeObject();
  result->setMember("gtin", JsonObject::makeString(archived("PRODUCT_GTIN")));
  result->setMember("model", JsonObject::makeString(archived("PRODUCT_MODEL")));
  result->setMember("serial", JsonObject::makeString(archived("UNIT_SERIALNO")));
  result->setMember("version", JsonObject::makeString(archived("FIRMWARE_VERSION")));
  result->setMember("time", JsonObject::makeString(archived("STATUS_TIME")));
  bool differentModel = false, differentSerial = false, oldFirmware = false;
  if (haveDefs) {
    differentModel = app.definitionText("PRODUCT_GTIN") != archived("PRODUCT_GTIN");
    differentSerial = app.definitionText("UNIT_SERIALNO") != archived("UNIT_SERIALNO");
    oldFirmware = firmwareVersionNumber(app.definitionText("FIRMWARE_VERSION")) <
                  firmwareVersionNumber(archived("FIRMWARE_VERSION"));
  } else {
    OLOG(app, LOG_WARNING, "old config archive, does not have qz7defs");
  }
  result->setMember("oldarchive", JsonObject::makeBool(!haveDefs));
  result->setMember("differentmodel", JsonObject::makeBool(differentModel));
  result->setMember("differentserial", JsonObject::makeBool(differentSerial));
  result->setMember("oldfirmware", JsonObject::makeBool(oldFirmware));
  app.sendJsonAnswer(resultAnswer(result));
}

ErrorPtr configRestorePrepCommand(QZ7maintd& app, const JsonObjectPtr&, const JsonObjectPtr& request,
                                  JsonObjectPtr&) {
  JsonObjectPtr uploaded = request->member("uploadedfile");
  if (!uploaded) return makeError(1, "missing 'uploadedfile' param");
  OLOG(app, LOG_NOTICE, "calling config restore script (preparation phase)");
  std::string commandLine = "qz7configrestore --prepare " + shellQuote(uploaded->asString());
  QZ7maintd* appP = &app;
  app.loop().fork_and_shell(
      [appP](ErrorPtr error, const std::string& output) { restorePrepared(*appP, error, output); },
      commandLine.c_str(), true);
  return ErrorPtr();
}

ErrorPtr configRestoreApplyCommand(QZ7maintd&, const JsonObjectPtr& data, const JsonObjectPtr&,
                                   JsonObjectPtr&) {
  JsonObjectPtr modeValue = data->member("mode");
  int mode = modeValue ? modeValue->asInt32() : -1;
  if (mode < 0 || mode > 3) return makeError(1, "missing or wrong 'mode'");
  fflush(stdout);
  becomeShellCommand(stringFormat("qz7configrestore --apply %d", mode));
  return makeError(1, "Cannot exec restore apply script");
}

} // namespace qz7
