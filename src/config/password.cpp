#include "config/password.hpp"

#include "qz7maintd.hpp"
#include "utils.hpp"

#include <cstdio>
#include <vector>

namespace qz7 {

static const char* const webServerProgram = "/usr/bin/qz7web";
static const char* const authFile = "/flash/webui_authfile";
static const char* const userLevelFile = "/flash/qz7userlevel";

ErrorPtr setPasswordCommand(QZ7maintd& app, const JsonObjectPtr& data, const JsonObjectPtr&, JsonObjectPtr&) {
  std::string user;
  app.definition("PRODUCT_WEBADMIN_USER", user, "devhubadmin");
  if (JsonObjectPtr name = data->member("username")) user = name->asString();
  JsonObjectPtr password = data->member("password");
  if (!password) return makeError(1, "missing password");
  std::string secret = password->asString();
  // An argument ends at its first NUL: the program would silently get a shorter password (or
  // another account's name). Refuse rather than set something the user did not ask for.
  if (secret.find('\0') != std::string::npos || user.find('\0') != std::string::npos)
    return makeError(1, "password or user name holds a NUL character");
  // Started directly, not through the shell: the password is one argument whatever it holds,
  // and it never appears in a command line that could be logged.
  std::vector<std::string> args = {"qz7web", "-A",  authFile, app.definitionText("PRODUCT_MODEL"),
                                   user,     secret};
  std::vector<char*> argv;
  for (auto& a : args)
    argv.push_back(&a[0]);
  argv.push_back(nullptr);
  QZ7maintd* appP = &app;
  app.loop().fork_and_execve(
      [appP](ErrorPtr error, const std::string&) {
        appP->sendJsonAnswer(Error::isOK(error) ? okAnswer() : errorAnswer(error));
      },
      webServerProgram, argv.data(), nullptr, true);
  return ErrorPtr();
}

ErrorPtr userLevelCommand(QZ7maintd& app, const JsonObjectPtr& data, const JsonObjectPtr&,
                          JsonObjectPtr& answer) {
  if (JsonObjectPtr level = data->member("level")) {
    // Replaced atomically: a power cut must not leave an empty level file behind.
    ErrorPtr err = replaceFile(userLevelFile, stringFormat("%d", static_cast<int>(level->asInt32())), 0644);
    if (!Error::isOK(err)) return err;
    answer = okAnswer();
    return ErrorPtr();
  }
  answer = resultAnswer(JsonObject::makeString(stringFormat("%d", app.userLevel())));
  return ErrorPtr();
}

} // namespace qz7
