// SPDX-License-Identifier: ISC
// The names of the definitions the tool itself reads or sets. Any other name a ".defs" file holds
// is kept and printed like these.
#pragma once

namespace qz7::def {

// Platform
constexpr const char* PLATFORM_IDENTIFIER = "PLATFORM_IDENTIFIER";
// Holds a shell command line; its trimmed output becomes PLATFORM_IDENTIFIER.
constexpr const char* PLATFORM_IDENTIFIER_GETTER = "PLATFORM_IDENTIFIER_GETTER";
// Command line for PRODUCT_IDENTIFIER, run once the platform's own file has been read.
constexpr const char* PLATFORM_PRODUCT_IDENTIFIER_GETTER = "PLATFORM_PRODUCT_IDENTIFIER_GETTER";
// Command line for PRODUCT_VARIANT; empty output is stored as "0".
constexpr const char* PLATFORM_VARIANT_GETTER = "PLATFORM_VARIANT_GETTER";
constexpr const char* PLATFORM_NAME = "PLATFORM_NAME";
constexpr const char* PLATFORM_OS_IDENTIFIER = "PLATFORM_OS_IDENTIFIER";
constexpr const char* PLATFORM_COMPUTINGMODULE = "PLATFORM_COMPUTINGMODULE";
constexpr const char* PLATFORM_RED_LED = "PLATFORM_RED_LED";
constexpr const char* PLATFORM_GREEN_LED = "PLATFORM_GREEN_LED";

// Product
constexpr const char* PRODUCT_IDENTIFIER = "PRODUCT_IDENTIFIER";
constexpr const char* PRODUCT_MODEL = "PRODUCT_MODEL";
constexpr const char* PRODUCT_GTIN = "PRODUCT_GTIN";
// Forms the variant file's name together with PRODUCT_IDENTIFIER.
constexpr const char* PRODUCT_VARIANT = "PRODUCT_VARIANT";
// Falls back to "unknown" when neither a file nor the getter supplies it.
constexpr const char* PRODUCER = "PRODUCER";
// When present, its command is run in place of reading the qz7producer file.
constexpr const char* PRODUCER_GETTER = "PRODUCER_GETTER";
// The part of UNIT_HOSTNAME before the underscore; "unknown" when absent.
constexpr const char* PRODUCT_HOSTPREFIX = "PRODUCT_HOSTPREFIX";
// Counts only when neither user level file can be read.
constexpr const char* PRODUCT_DEFAULT_USER_LEVEL = "PRODUCT_DEFAULT_USER_LEVEL";
constexpr const char* PRODUCT_WEBADMIN_USER = "PRODUCT_WEBADMIN_USER";
constexpr const char* PRODUCT_KITE_DOMAIN = "PRODUCT_KITE_DOMAIN";
constexpr const char* PRODUCT_KITE_PORT = "PRODUCT_KITE_PORT";
// Contains SECRET, so isSecretName holds for it; renaming must keep that.
constexpr const char* PRODUCT_KITE_DOMAIN_SECRET = "PRODUCT_KITE_DOMAIN_SECRET";
constexpr const char* PRODUCT_COPYRIGHT_YEARS = "PRODUCT_COPYRIGHT_YEARS";
constexpr const char* PRODUCT_COPYRIGHT_HOLDER = "PRODUCT_COPYRIGHT_HOLDER";
constexpr const char* PRODUCT_INFORMATION_PAGE_LINK = "PRODUCT_INFORMATION_PAGE_LINK";
constexpr const char* PRODUCT_COMPATIBILITY_PAGE_LINK = "PRODUCT_COMPATIBILITY_PAGE_LINK";
constexpr const char* PRODUCT_RELEASENOTES_PAGE_LINK = "PRODUCT_RELEASENOTES_PAGE_LINK";

// Firmware
constexpr const char* FIRMWARE_VERSION = "FIRMWARE_VERSION";
// The value "prod" makes the fallback user level 0; other values, or none, make it 1.
constexpr const char* FIRMWARE_FEED = "FIRMWARE_FEED";

// State of this run
constexpr const char* STATUS_TIME = "STATUS_TIME";
// Stored as text; userLevel() turns it into a number.
constexpr const char* STATUS_USER_LEVEL = "STATUS_USER_LEVEL";
constexpr const char* STATUS_NEXT_FIRMWARE = "STATUS_NEXT_FIRMWARE";
constexpr const char* STATUS_AUTOCHECK = "STATUS_AUTOCHECK";
constexpr const char* STATUS_WEB_UI_FWCHECK = "STATUS_WEB_UI_FWCHECK";
constexpr const char* STATUS_IPV4 = "STATUS_IPV4";

// The unit, from its network interface
constexpr const char* UNIT_MACADDRESS = "UNIT_MACADDRESS";
// The same address as UNIT_MACADDRESS, written as one decimal number.
constexpr const char* UNIT_MAC_DECIMAL = "UNIT_MAC_DECIMAL";
constexpr const char* UNIT_SERIALNO = "UNIT_SERIALNO";
// Prefix, underscore and serial number, such as "unknown_5".
constexpr const char* UNIT_HOSTNAME = "UNIT_HOSTNAME";

} // namespace qz7::def
