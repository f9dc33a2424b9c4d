// SPDX-License-Identifier: ISC
// The JSON parameters of "ipconfig" and "wificonfig" that become shell command lines, on any
// JSON text taken as the command's "data". Besides not crashing: a real /bin/sh, running the
// command line with the firmware's scripts as functions that print their arguments, reads back
// exactly the calls and values the parameters give, in order; an invalid address (ipconfig) or
// a NUL (wificonfig) keeps the line from being made to run.
#include "config/network.hpp"
#include "fuzzing.hpp"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <spawn.h>
#include <sys/wait.h>
#include <vector>

using namespace qz7;

namespace {

using Call = std::vector<std::string>;

// Each call prints its name, its number of arguments and the arguments, each ended by a NUL
// (no value that reaches the line holds one).
const char* const scripts = "qz7ipconf() { printf '%s\\0' qz7ipconf \"$#\" \"$@\"; }; "
                            "qz7wificonf() { printf '%s\\0' qz7wificonf \"$#\" \"$@\"; }; ";

std::vector<Call> runShell(const std::string& commands) {
  std::string script = scripts + commands;
  int out[2];
  FUZZ_CHECK(pipe(out) == 0, "pipe");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  char* argv[] = {const_cast<char*>("sh"), const_cast<char*>("-c"), &script[0], nullptr};
  char* envp[] = {const_cast<char*>("PATH=/usr/bin:/bin"), nullptr};
  pid_t pid;
  FUZZ_CHECK(posix_spawn(&pid, "/bin/sh", &actions, nullptr, argv, envp) == 0, "cannot start /bin/sh");
  posix_spawn_file_actions_destroy(&actions);
  close(out[1]);
  std::string printed;
  char buf[65536];
  ssize_t n;
  // libFuzzer's timer signal interrupts waits: a read or wait cut short is taken up again
  while ((n = read(out[0], buf, sizeof buf)) != 0) {
    FUZZ_CHECK(n > 0 || errno == EINTR, "reading the shell's output: %s", strerror(errno));
    if (n > 0) printed.append(buf, static_cast<size_t>(n));
  }
  close(out[0]);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0)
    FUZZ_CHECK(errno == EINTR, "waiting for the shell: %s", strerror(errno));
  FUZZ_CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0, "the shell failed (status %d) on: %s", status,
             commands.c_str());

  std::vector<std::string> words;
  for (size_t at = 0; at < printed.size();) {
    size_t end = printed.find('\0', at);
    FUZZ_CHECK(end != std::string::npos, "unended output");
    words.push_back(printed.substr(at, end - at));
    at = end + 1;
  }
  std::vector<Call> calls;
  for (size_t i = 0; i < words.size();) {
    FUZZ_CHECK(i + 1 < words.size(), "a call without its count");
    size_t count = std::stoul(words[i + 1]);
    FUZZ_CHECK(i + 2 + count <= words.size(), "a call with fewer arguments than its count");
    Call call{words[i]};
    call.insert(call.end(), words.begin() + static_cast<long>(i + 2), words.begin() + static_cast<long>(i + 2 + count));
    calls.push_back(call);
    i += 2 + count;
  }
  return calls;
}

std::string describe(const std::vector<Call>& calls) {
  std::string text;
  for (const Call& c : calls) {
    text += "[";
    for (const std::string& w : c)
      text += "<" + w + ">";
    text += "]";
  }
  return text;
}

void checkCalls(const std::string& commands, const std::vector<Call>& expected) {
  std::vector<Call> got = runShell(commands);
  FUZZ_CHECK(got == expected, "the shell read %s, the parameters gave %s", describe(got).c_str(),
             describe(expected).c_str());
}

bool isIPv4(const std::string& text) {
  in_addr a;
  return text.find('\0') == std::string::npos && inet_pton(AF_INET, text.c_str(), &a) == 1;
}

void ipConfig(const JsonObjectPtr& data) {
  bool dhcp = data->member("dhcp")->asBool();
  std::vector<Call> expected{{"qz7ipconf", "dhcp", dhcp ? "1" : "0"}};
  bool valid = true;
  std::vector<const char*> checked;
  if (!dhcp) checked = {"ipaddr", "netmask", "gatewayip"};
  checked.insert(checked.end(), {"dnsip", "dnsip2"});
  for (const char* name : checked) {
    JsonObjectPtr value = data->member(name);
    if (!value) continue;
    if (!isIPv4(value->asString())) {
      valid = false;
      break;
    }
    expected.push_back({"qz7ipconf", name, value->asString()});
  }
  if (JsonObjectPtr ipv6 = data->member("ipv6")) expected.push_back({"qz7ipconf", "ipv6", ipv6->asBool() ? "1" : "0"});
  expected.push_back({"qz7ipconf", "commit", "now"});
  IpConfigCommandLine line = ipConfigCommandLine(data);
  FUZZ_CHECK(line.valid == valid, "valid %d, expected %d: %s", line.valid, valid, line.commands.c_str());
  if (valid) checkCalls(line.commands, expected);
}

void wifiConfig(const JsonObjectPtr& data) {
  std::vector<Call> expected;
  bool nul = false, setForm = false;
  for (const char* iface : {"cli", "ap"}) {
    JsonObjectPtr settings = data->member(iface);
    if (!settings || !settings->isKind(json_type_object)) continue;
    setForm = true;
    if (JsonObjectPtr enabled = settings->member("enabled"))
      expected.push_back({"qz7wificonf", iface, enabled->asBool() ? "1" : "0"});
    for (const char* setting : {"ssid", "encryption", "key"}) {
      JsonObjectPtr value = settings->member(setting);
      if (!value) continue;
      std::string text = value->asString();
      nul = nul || text.find('\0') != std::string::npos;
      expected.push_back({"qz7wificonf", std::string(iface) + "_" + setting, text});
    }
  }
  FUZZ_CHECK(isWifiSetForm(data) == setForm, "set form %d", setForm);
  if (!setForm) return;
  expected.push_back({"qz7wificonf", "commit", "now"});
  Result<WifiCommandLine> line = wifiConfigCommandLine(data);
  FUZZ_CHECK(line.ok() == !nul, "a NUL %s", nul ? "let through" : "seen where there is none");
  if (!line.ok()) return;
  checkCalls(line->commands, expected);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  JsonObjectPtr data =
      JsonObject::parseText(reinterpret_cast<const char*>(bytes), static_cast<ssize_t>(size)).valueOr(nullptr);
  if (!data || !data->isKind(json_type_object)) return 0;
  if (data->member("dhcp")) ipConfig(data);
  wifiConfig(data);
  return 0;
}
