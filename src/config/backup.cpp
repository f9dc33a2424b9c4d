// SPDX-License-Identifier: ISC
#include "config/backup.hpp"

#include "definitions/keys.hpp"
#include "files.hpp"
#include "strings.hpp"

#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace qz7 {

// The web front end that relays the command reads these markers and header lines to set up
// the download before the archive bytes follow.
static const char contentTypeMarker = 0x03;
static const char dispositionMarker = 0x08;
// A unit's definitions are a few KiB; this leaves room for any that a real archive holds.
static const size_t maxArchivedDefinitionsBytes = 256 * 1024;

std::string backupFileName(const Definitions& defs) {
  return defs.definitionText(def::UNIT_HOSTNAME) + "_" + timeFormat("%Y-%m-%d_%H.%M") + ".qz7cfg";
}

// atoi's result is undefined beyond int, and the C libraries differ there (glibc's wraps on 64 bits,
// 4294967297 reading as 1; musl's overflows): a part out of range counts as the nearest int, as
// strtol on the 32-bit target gives it.
static int versionPart(const std::string& part) {
  return strtol32(part.c_str(), 10);
}

int64_t firmwareVersionNumber(const std::string& version) {
  static const int64_t weights[] = {10000000, 100000, 1000, 1};
  int64_t number = 0;
  size_t start = 0;
  for (int64_t weight : weights) {
    size_t dot = version.find('.', start);
    number += weight * versionPart(version.substr(start, dot == std::string::npos ? std::string::npos : dot - start));
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  return number;
}

void configBackupCommand(ToolContext& ctx, const JsonRequest&, JsonReply reply) {
  std::string fileName = backupFileName(ctx.defs);
  fputc(contentTypeMarker, stdout);
  fputs("application/octet-stream\r\n", stdout);
  fputc(dispositionMarker, stdout);
  fprintf(stdout, "Content-Disposition: attachment;filename=%s\r\n", fileName.c_str());
  // The archive follows from the script itself.
  reply.becomeShellCommand("qz7configbackup", "Cannot exec backup script");
}

JsonObjectPtr restorePrepResult(const std::string& archivedDefs, const Definitions& unit) {
  Definitions archive;
  bool haveDefs = readDefinitionsText(archivedDefs, archive).valueOr(0) > 0;
  auto archived = [&archive](const char* name) { return archive.definitionText(name); };
  JsonObjectPtr result = JsonObject::makeObject();
  result->setMember("gtin", JsonObject::makeString(archived(def::PRODUCT_GTIN)));
  result->setMember("model", JsonObject::makeString(archived(def::PRODUCT_MODEL)));
  result->setMember("serial", JsonObject::makeString(archived(def::UNIT_SERIALNO)));
  result->setMember("version", JsonObject::makeString(archived(def::FIRMWARE_VERSION)));
  result->setMember("time", JsonObject::makeString(archived(def::STATUS_TIME)));
  bool differentModel = false, differentSerial = false, oldFirmware = false;
  if (haveDefs) {
    differentModel = unit.definitionText(def::PRODUCT_GTIN) != archived(def::PRODUCT_GTIN);
    differentSerial = unit.definitionText(def::UNIT_SERIALNO) != archived(def::UNIT_SERIALNO);
    oldFirmware = firmwareVersionNumber(unit.definitionText(def::FIRMWARE_VERSION)) <
                  firmwareVersionNumber(archived(def::FIRMWARE_VERSION));
  }
  result->setMember("oldarchive", JsonObject::makeBool(!haveDefs));
  result->setMember("differentmodel", JsonObject::makeBool(differentModel));
  result->setMember("differentserial", JsonObject::makeBool(differentSerial));
  result->setMember("oldfirmware", JsonObject::makeBool(oldFirmware));
  return result;
}

static void restorePrepared(ToolContext& ctx, JsonReply reply, ErrorPtr error, const std::string& output) {
  if (!Error::isOK(error)) {
    // The script explains a refused archive on its output and exits with 1.
    if (ExecError::statusOf(error) == 1) error = makeError(1, trim(output));
    OLOG(ctx.logger, LOG_ERR, "config preparation failed: %s", error->descriptionText());
    reply.error(error);
    return;
  }
  std::string extractionDir = trim(output);
  // Whatever the upload unpacked to: a fifo would hang us, a link to a device fill the memory.
  Result<std::string> text = readRegularFile(extractionDir + "/qz7defs", maxArchivedDefinitionsBytes);
  const ErrorPtr& unreadable = text.error();
  const char* sys = SysError::domainName;
  bool absent = Error::matches(unreadable, sys, ENOENT) || Error::matches(unreadable, sys, ENOTDIR);
  if (!Error::isOK(unreadable) && !absent) {
    std::string reason;
    if (Error::matches(unreadable, sys, EINVAL) || Error::matches(unreadable, sys, ELOOP))
      reason = "not a regular file";
    else if (Error::matches(unreadable, sys, EFBIG))
      reason = stringFormat("larger than %zu bytes", maxArchivedDefinitionsBytes);
    else
      reason = unreadable->message();
    ErrorPtr refused = makeError(1, "Cannot read qz7defs of the archive: " + reason);
    OLOG(ctx.logger, LOG_ERR, "config preparation failed: %s", refused->descriptionText());
    reply.error(refused);
    return;
  }
  JsonObjectPtr result = restorePrepResult(text.valueOr(std::string()), ctx.defs);
  if (result->member("oldarchive")->asBool())
    OLOG(ctx.logger, LOG_WARNING, "old config archive, does not have qz7defs");
  reply.result(result);
}

void configRestorePrepCommand(ToolContext& ctx, const JsonRequest& request, JsonReply reply) {
  // The web server names the upload at the request's top level, beside "cmd".
  JsonObjectPtr uploaded = request.top->member("uploadedfile");
  if (!uploaded) {
    reply.error(makeError(1, "missing 'uploadedfile' param"));
    return;
  }
  std::string path = uploaded->asString();
  if (path.find('\0') != std::string::npos) {
    // The command line ends at its first NUL: the shell would see half a quoted word.
    reply.error(makeError(1, "'uploadedfile' holds a NUL character"));
    return;
  }
  OLOG(ctx.logger, LOG_NOTICE, "calling config restore script (preparation phase)");
  std::string commandLine = "qz7configrestore --prepare " + shellQuote(path);
  ctx.loop.fork_and_shell(
      [&ctx, reply](ErrorPtr error, const std::string& output) { restorePrepared(ctx, reply, error, output); },
      commandLine.c_str(), ChildOptions().collectingOutput());
}

void configRestoreApplyCommand(ToolContext&, const JsonRequest& request, JsonReply reply) {
  JsonObjectPtr modeValue = request.data->member("mode");
  // A missing mode becomes -1 and so fails the same range check as a wrong one. Past that check it
  // is a number from 0 to 3, which can enter the command line unquoted.
  int mode = modeValue ? modeValue->asInt32() : -1;
  if (mode < 0 || mode > 3) {
    reply.error(makeError(1, "missing or wrong 'mode'"));
    return;
  }
  reply.becomeShellCommand(stringFormat("qz7configrestore --apply %d", mode), "Cannot exec restore apply script");
}

} // namespace qz7
