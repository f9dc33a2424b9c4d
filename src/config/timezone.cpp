// SPDX-License-Identifier: ISC
#include "config/timezone.hpp"

#include "device/paths.hpp"
#include "files.hpp"
#include "logger.hpp"
#include "strings.hpp"

namespace qz7 {

namespace {
struct ZoneRow {
  const char* name;
  const char* tz;
};

// Built once from the time zone database and kept in the tree, so the accepted names and their
// rules do not depend on the build machine.
const ZoneRow zoneTable[] = {
#include "config/tzdata.inc"
    {nullptr, nullptr},
};
} // namespace

// Row by row from the start; the first equal row wins.
static const ZoneRow* findZone(const std::string& zoneName) {
  for (const ZoneRow* row = zoneTable; row->name; row++) {
    if (zoneName == row->name) return row;
  }
  return nullptr;
}

const char* tzStringForZone(const std::string& zoneName) {
  const ZoneRow* row = findZone(zoneName);
  return row ? row->tz : nullptr;
}

void timeZoneCommand(ToolContext& ctx, const JsonRequest& request, JsonReply reply) {
  if (JsonObjectPtr nameValue = request.data->member("timezonename")) {
    const ZoneRow* row = findZone(nameValue->asString());
    if (!row) {
      reply.error(makeError(1, "Unknown time zone name"));
      return;
    }
    // Only table texts enter the line; quoting them changes nothing (none holds a quote) but
    // keeps it that way should the table ever change.
    std::string command = stringFormat("uci set system.@system[0].zonename=%s;uci set system.@system[0].timezone=%s;"
                                       "uci commit system;echo $(uci -q get system.@system[0].timezone)",
                                       shellQuote(row->name).c_str(), shellQuote(row->tz).c_str());
    // The C library's zone is written by us, not by a redirect of the shell, which would follow
    // whatever anyone put at the name meanwhile: a fresh file renamed over it.
    // uci's own failures are not the caller's business: the answer is null whatever happened.
    // Where uci holds no time zone (no /etc/config/system, no system section) the line prints an
    // empty one: the zone in force stays, rather than an empty TZ that means UTC.
    ctx.loop.fork_and_shell(
        [reply](ErrorPtr, const std::string& output) {
          if (trim(output).empty()) {
            LOG(LOG_WARNING, "uci holds no time zone: %s left as it was", device::tmp::timeZone);
          } else {
            ErrorPtr written = writeFileAnew(device::tmp::timeZone, output);
            if (!Error::isOK(written))
              LOG(LOG_ERR, "Cannot write %s: %s", device::tmp::timeZone, written->descriptionText());
          }
          reply.ok();
        },
        command.c_str(), ChildOptions().collectingOutput());
    return;
  }
  ctx.loop.fork_and_shell(
      [reply](ErrorPtr, const std::string& output) {
        JsonObjectPtr result = JsonObject::makeObject();
        result->setMember("timezonename", JsonObject::makeString(trim(output)));
        reply.result(result);
      },
      "uci -q get system.@system[0].zonename", ChildOptions().collectingOutput());
}

} // namespace qz7
