// SPDX-License-Identifier: ISC
// Where the tool meets the unit: every state file under /flash and /tmp it reads or writes, the
// system files it changes, and the service command lines it runs. One list, so that a path or a
// service name is changed in one place and can be looked up in one place.
#pragma once

namespace qz7::device {

/// Persistent state (flash).
namespace flash {
constexpr const char* nextVersion = "/flash/qz7nextversion"; ///< version the server offers
constexpr const char* lastAlertedVersion = "/flash/qz7lastalertedversion";
constexpr const char* alertDir = "/flash/qz7alerts/";          ///< one "alert_<id>" file each
constexpr const char* propertyPrefix = "/flash/qz7_property_"; ///< + key in lower case
constexpr const char* userLevel = "/flash/qz7userlevel";
/// Written with the double slash, as the firmware's own scripts name it.
constexpr const char* customDefinitions = "/flash//qz7custom.defs";
constexpr const char* permanentKite = "/flash/kite.cfg";
constexpr const char* temporaryKite = "/flash/tempkite.cfg";
constexpr const char* webUiAuthFile = "/flash/webui_authfile";
} // namespace flash

/// Volatile state (tmpfs, world-writable).
namespace tmp {
constexpr const char* updateScript = "/tmp/qz7uds.sh";
constexpr const char* updateScriptLock = "/tmp/qz7uds.lock";
constexpr const char* probeResult = "/tmp/qz7udr.json";
constexpr const char* download = "/tmp/qz7download"; ///< --download without --file
constexpr const char* webUiCheckedUpdate = "/tmp/qz7-webui-checked-update";
constexpr const char* userLevel = "/tmp/qz7userlevel";
constexpr const char* computingModule = "/tmp/qz7-computing-module";
constexpr const char* timeZone = "/tmp/TZ"; ///< the C library's time zone, as uci reports it
} // namespace tmp

/// System files and programs.
namespace sys {
constexpr const char* defaultDefinitionsDir = "/etc/";
constexpr const char* cronTable = "/etc/crontabs/root";
constexpr const char* watchdog = "/dev/watchdog";
constexpr const char* webServer = "/usr/bin/qz7web";
} // namespace sys

/// Service command lines (runit's sv, cron's init script).
namespace service {
/// Before an upgrade, a restart and a power-off.
constexpr const char* stopAll = "sv stop qz7mbrd devhubd qz7web";
/// After an upgrade that failed: the device must not stay without them.
constexpr const char* startAll = "sv start qz7mbrd devhubd qz7web";
/// The web-started upgrade: its own web server must answer first.
constexpr const char* stopAllButWebServer = "sv stop qz7mbrd devhubd";
constexpr const char* restartTunnel = "sv restart pagekite";
constexpr const char* restartCron = "/etc/init.d/cron restart >/dev/null 2>&1";
} // namespace service

} // namespace qz7::device
