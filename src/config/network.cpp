// SPDX-License-Identifier: ISC
#include "config/network.hpp"

#include "definitions/keys.hpp"
#include "strings.hpp"

#include <arpa/inet.h>

namespace qz7 {

namespace {

// Only text that inet_pton takes as a whole for IPv4 may enter the command line unquoted;
// an embedded NUL would make the shell see less than what was checked.
bool isIPv4Address(const std::string& text) {
  struct in_addr address;
  return text.find('\0') == std::string::npos && inet_pton(AF_INET, text.c_str(), &address) == 1;
}

// Appends "qz7ipconf <name> <address>;" for each present parameter; false at the first invalid one.
bool appendAddressCalls(std::string& commands, const JsonObjectPtr& data, std::initializer_list<const char*> names) {
  for (const char* name : names) {
    JsonObjectPtr value = data->member(name);
    if (!value) continue;
    std::string address = value->asString();
    if (!isIPv4Address(address)) return false;
    stringFormatAppend(commands, "qz7ipconf %s %s;", name, address.c_str());
  }
  return true;
}

JsonObjectPtr ipConfigStatus(const Definitions& defs, const std::string& output) {
  JsonObjectPtr status = JsonObject::makeObject();
  status->setMember("currentip", JsonObject::makeString(defs.definitionText(def::STATUS_IPV4)));
  status->setMember("dhcp", JsonObject::makeBool(valueForKey(output, "dhcp") == "on"));
  status->setMember("ipv6", JsonObject::makeBool(valueForKey(output, "ipv6") == "1"));
  status->setMember("ipaddr", JsonObject::makeString(addressForKey(output, "ipaddr")));
  status->setMember("ipv6_link", JsonObject::makeString(valueForKey(output, "ipv6_link")));
  status->setMember("ipv6_global", JsonObject::makeString(valueForKey(output, "ipv6_global")));
  for (const char* name : {"netmask", "gatewayip", "dnsip", "dnsip2"})
    status->setMember(name, JsonObject::makeString(addressForKey(output, name)));
  return status;
}

const char* const wifiInterfaces[] = {"cli", "ap"};
// Stands for a passphrase in the logged command line.
const char* const passphraseMask = "'***'";

JsonObjectPtr wifiConfigStatus(const std::string& output) {
  JsonObjectPtr status = JsonObject::makeObject();
  for (const char* iface : wifiInterfaces) {
    std::string name = iface;
    JsonObjectPtr settings = JsonObject::makeObject();
    settings->setMember("enabled", JsonObject::makeBool(valueForKey(output, name) == "1"));
    for (const char* setting : {"ssid", "encryption", "key"})
      settings->setMember(setting, JsonObject::makeString(valueForKey(output, name + "_" + setting)));
    status->setMember(iface, settings);
  }
  return status;
}

} // namespace

IpConfigCommandLine ipConfigCommandLine(const JsonObjectPtr& data) {
  bool dhcp = data->member("dhcp")->asBool();
  IpConfigCommandLine line{stringFormat("qz7ipconf dhcp %d;", dhcp ? 1 : 0), true};
  // The first invalid address ends the checking: later ones, DNS included, are not looked at.
  line.valid = dhcp || appendAddressCalls(line.commands, data, {"ipaddr", "netmask", "gatewayip"});
  if (line.valid) line.valid = appendAddressCalls(line.commands, data, {"dnsip", "dnsip2"});
  if (JsonObjectPtr ipv6 = data->member("ipv6"))
    stringFormatAppend(line.commands, "qz7ipconf ipv6 %d;", ipv6->asBool() ? 1 : 0);
  line.commands += "qz7ipconf commit now";
  return line;
}

bool isWifiSetForm(const JsonObjectPtr& data) {
  for (const char* iface : wifiInterfaces) {
    JsonObjectPtr settings = data->member(iface);
    if (settings && settings->isKind(json_type_object)) return true;
  }
  return false;
}

Result<WifiCommandLine> wifiConfigCommandLine(const JsonObjectPtr& data) {
  WifiCommandLine line;
  for (const char* iface : wifiInterfaces) {
    JsonObjectPtr settings = data->member(iface);
    if (!settings || !settings->isKind(json_type_object)) continue;
    if (JsonObjectPtr enabled = settings->member("enabled")) {
      std::string call = stringFormat(" qz7wificonf %s %d;", iface, enabled->asBool() ? 1 : 0);
      line.commands += call;
      line.logged += call;
    }
    for (const char* setting : {"ssid", "encryption", "key"}) {
      JsonObjectPtr value = settings->member(setting);
      if (!value) continue;
      std::string call = stringFormat(" qz7wificonf %s_%s ", iface, setting);
      std::string word = shellQuote(value->asString());
      line.commands += call + word + ";";
      line.logged += call + (std::string(setting) == "key" ? passphraseMask : word) + ";";
    }
  }
  // A shell word ends at its first NUL: the script would set something the user did not ask for.
  if (line.commands.find('\0') != std::string::npos) return makeError(1, "Wi-Fi setting holds a NUL character");
  line.commands += " qz7wificonf commit now";
  line.logged += " qz7wificonf commit now";
  return line;
}

void ipConfigCommand(ToolContext& ctx, const JsonRequest& request, JsonReply reply) {
  const JsonObjectPtr& data = request.data;
  JsonObjectPtr dhcpParam = data->member("dhcp");
  if (!dhcpParam) {
    // A failing script leaves the output empty; the answer then holds the defaults.
    ctx.loop.fork_and_shell(
        [&ctx, reply](ErrorPtr, const std::string& output) { reply.result(ipConfigStatus(ctx.defs, output)); },
        "qz7ipconf", ChildOptions().collectingOutput());
    return;
  }
  IpConfigCommandLine line = ipConfigCommandLine(data);
  OLOG(ctx.logger, LOG_DEBUG, "Executing IP config commands: %s", line.commands.c_str());
  if (!line.valid) {
    reply.error(makeError(415, "Invalid IP address parameters"));
    return;
  }
  // The script's outcome is not ours to judge: the settings were handed over.
  ctx.loop.fork_and_shell([reply](ErrorPtr, const std::string&) { reply.ok(); }, line.commands.c_str(),
                          ChildOptions().collectingOutput());
}

void wifiConfigCommand(ToolContext& ctx, const JsonRequest& request, JsonReply reply) {
  // The status holds the passphrases, the set form's command line too: neither reaches the log.
  ChildOptions quiet = ChildOptions().collectingOutput().withoutOutputLog();
  if (!isWifiSetForm(request.data)) {
    ctx.loop.fork_and_shell([reply](ErrorPtr, const std::string& output) { reply.result(wifiConfigStatus(output)); },
                            "qz7wificonf", quiet);
    return;
  }
  Result<WifiCommandLine> line = wifiConfigCommandLine(request.data);
  if (!line.ok()) {
    reply.error(line.error());
    return;
  }
  OLOG(ctx.logger, LOG_DEBUG, "Executing Wifi config commands: %s", line->logged.c_str());
  ctx.loop.fork_and_shell([reply](ErrorPtr, const std::string&) { reply.ok(); }, line->commands.c_str(), quiet);
}

} // namespace qz7
