// SPDX-License-Identifier: ISC
#include "app/commands.hpp"

#include "config/backup.hpp"
#include "config/network.hpp"
#include "config/password.hpp"
#include "config/power.hpp"
#include "config/properties.hpp"
#include "config/remoteaccess.hpp"
#include "config/timezone.hpp"
#include "tasks/identity.hpp"
#include "update/check.hpp"
#include "update/upgrade.hpp"

namespace qz7 {

namespace {

const JsonCommand commands[] = {
    // firmware update
    {"firmwareupgrade", firmwareUpgradeCommand},
    {"updateinfo", updateInfoCommand},
    {"autocheck", autoCheckCommand},
    // remote access
    {"remoteaccess", remoteAccessCommand},
    // the device as a whole
    {"restart", restartCommand},
    {"poweroff", powerOffCommand},
    {"factoryreset", factoryResetCommand},
    // configuration
    {"configbackup", configBackupCommand},
    {"configrestoreprep", configRestorePrepCommand},
    {"configrestoreapply", configRestoreApplyCommand},
    {"tzconfig", timeZoneCommand},
    {"wificonfig", wifiConfigCommand},
    {"ipconfig", ipConfigCommand},
    {"setpassword", setPasswordCommand},
    {"userlevel", userLevelCommand},
    // identity and the web UI's own stores
    {"devinfo", deviceInfoCommand},
    {"property", propertyCommand},
    {"alert", alertCommand},
};

// Built from the array above, so it must stay below it: objects in one file are initialised in
// order of definition.
const JsonCommandTable table(commands);

} // namespace

const JsonCommandTable& toolCommands() {
  return table;
}

} // namespace qz7
