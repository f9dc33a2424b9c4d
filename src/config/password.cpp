// SPDX-License-Identifier: ISC
#include "config/password.hpp"

#include "definitions/keys.hpp"
#include "device/paths.hpp"
#include "files.hpp"
#include "strings.hpp"

#include <cstdio>
#include <vector>

namespace qz7 {

void setPasswordCommand(ToolContext& ctx, const JsonRequest& request, JsonReply reply) {
  std::string user;
  ctx.defs.definition(def::PRODUCT_WEBADMIN_USER, user, "devhubadmin");
  if (JsonObjectPtr name = request.data->member("username")) user = name->asString();
  JsonObjectPtr password = request.data->member("password");
  if (!password) {
    reply.error(makeError(1, "missing password"));
    return;
  }
  std::string secret = password->asString();
  // An argument ends at its first NUL: the program would silently get a shorter password (or
  // another account's name). Refuse rather than set something the user did not ask for.
  if (secret.find('\0') != std::string::npos || user.find('\0') != std::string::npos) {
    reply.error(makeError(1, "password or user name holds a NUL character"));
    return;
  }
  // Started directly, not through the shell: the password is one argument whatever it holds,
  // and it never appears in a command line that could be logged.
  std::vector<std::string> args = {
      "qz7web", "-A", device::flash::webUiAuthFile, ctx.defs.definitionText(def::PRODUCT_MODEL), user, secret};
  std::vector<char*> argv;
  for (auto& a : args)
    argv.push_back(&a[0]);
  argv.push_back(nullptr);
  ctx.loop.fork_and_execve(
      [reply](ErrorPtr error, const std::string&) {
        if (Error::isOK(error))
          reply.ok();
        else
          reply.error(error);
      },
      device::sys::webServer, argv.data(), ChildOptions().collectingOutput().withoutOutputLog());
}

void userLevelCommand(ToolContext& ctx, const JsonRequest& request, JsonReply reply) {
  if (JsonObjectPtr level = request.data->member("level")) {
    // Replaced atomically: a power cut must not leave an empty level file behind.
    ErrorPtr err = replaceFile(device::flash::userLevel, stringFormat("%d", static_cast<int>(level->asInt32())), 0644);
    if (Error::isOK(err))
      reply.ok();
    else
      reply.error(err);
    return;
  }
  reply.result(JsonObject::makeString(stringFormat("%d", ctx.defs.userLevel())));
}

} // namespace qz7
