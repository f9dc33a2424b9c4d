// SPDX-License-Identifier: ISC
// The web UI's small persistent stores under /flash: properties and alerts, one file per entry.
// Where they live comes from the caller: the tool's are Store::device().
#pragma once

#include "jsonobject.hpp"
#include "result.hpp"

#include <string>

namespace qz7 {

/// Keys and ids become file names: no way out of the directory, and no clash with the temporary
/// files of a replacement or any file-name extension.
bool isStoreName(const std::string& name);

/// An alert's id: its "id" (as the C layers see a name: up to a first NUL), or a new one that
/// the alert is given. Fails for an alert that is no object or whose id is no store name.
Result<std::string> alertId(const JsonObjectPtr& alert);

class Store {
public:
  /// The unit's: device::flash::propertyPrefix and device::flash::alertDir.
  static Store device();
  /// Properties at `propertyPrefix` + key in lower case, alerts in `alertDir` (ending in '/').
  Store(std::string propertyPrefix, std::string alertDir);

  // ---- properties: the value's JSON text and a newline

  /// The stored value (a stored JSON null reads as an empty handle); the error when there is
  /// none, or it cannot be read or is no JSON. `key` must be a store name.
  Result<JsonObjectPtr> readProperty(const std::string& key) const;
  /// Replaces the value whole (the old one stays on a failed write).
  ErrorPtr writeProperty(const std::string& key, const JsonObjectPtr& value) const;
  void removeProperty(const std::string& key) const;

  // ---- alerts: "alert_<id>", the alert object's JSON text

  /// Stores the alert under `id` (from alertId), replacing one of the same id.
  ErrorPtr storeAlert(const std::string& id, const JsonObjectPtr& alert) const;
  /// One stored alert (the first the directory lists); the error when there is none or it
  /// cannot be read.
  Result<JsonObjectPtr> firstAlert() const;
  void removeAlert(const std::string& id) const;

private:
  std::string propertyPrefix_;
  std::string alertDir_;
  std::string propertyPath(const std::string& key) const;
  std::string alertPath(const std::string& id) const;
};

} // namespace qz7
