// The web UI's small persistent stores under /flash: properties and alerts, one file per entry.
#pragma once

#include "jsonobject.hpp"

#include <string>

namespace qz7 {

/// Keys and ids become file names: no way out of the directory, and no clash with the temporary
/// files of a replacement or any file-name extension.
bool isStoreName(const std::string& name);

// ---- properties: "/flash/qz7_property_<key in lower case>", the value's JSON text and a newline

/// The stored value; empty when absent, unreadable or not JSON. `key` must be a store name.
JsonObjectPtr readProperty(const std::string& key);
/// Replaces the value whole (the old one stays on a failed write).
ErrorPtr writeProperty(const std::string& key, const JsonObjectPtr& value);
void removeProperty(const std::string& key);

// ---- alerts: "/flash/qz7alerts/alert_<id>", the alert object's JSON text

/// Stores the alert object under its "id", giving it a new one first when it has none. Returns
/// the id; `stored` tells whether the alert was accepted (ids that are no store names and values
/// that are not objects are refused); `writeError` receives a failed write.
std::string storeAlert(const JsonObjectPtr& alert, bool& stored, ErrorPtr& writeError);
/// One stored alert (the first the directory lists), or empty.
JsonObjectPtr firstAlert();
void removeAlert(const std::string& id);

} // namespace qz7
