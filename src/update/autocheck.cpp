// SPDX-License-Identifier: ISC
#include "update/autocheck.hpp"

#include "definitions/keys.hpp"
#include "device/crontable.hpp"
#include "device/paths.hpp"
#include "hashes.hpp"
#include "strings.hpp"

#include <cstdlib>

namespace qz7 {

std::string autoCheckCronEntry(uint64_t serialNumber) {
  uint32_t s = static_cast<uint32_t>(serialNumber);
  // Only the low 32 bits count, hashed high byte first whatever the CPU's byte order.
  uint8_t bytes[4] = {uint8_t(s >> 24), uint8_t(s >> 16), uint8_t(s >> 8), uint8_t(s)};
  // A minute of the day, 0 to 1439: 754 becomes "34 12", that is 12:34.
  uint32_t m = fnv1a32(bytes, 4) % 1440;
  return stringFormat("%u %u * * * qz7maintd --checkforupdate --autocheck\n", m % 60, m / 60);
}

ErrorPtr setAutoCheck(ToolContext& ctx, bool enable) {
  std::string entry = autoCheckCronEntry(strtoull(ctx.defs.definitionText(def::UNIT_SERIALNO).c_str(), nullptr, 10));
  Result<bool> changed = switchAutoCheck(device::sys::cronTable, enable, entry);
  if (!changed) return changed.error(); // the table stays as it was
  if (*changed)
    ctx.loop.fork_and_shell(ExecCallback(), device::service::restartCron,
                            ChildOptions().withErrorOutput(ChildFd::devNull()));
  return ErrorPtr();
}

} // namespace qz7
