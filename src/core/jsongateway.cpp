// SPDX-License-Identifier: ISC
#include "core/jsongateway.hpp"

#include "strings.hpp"

#include <cstdio>
#include <fcntl.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace qz7 {

JsonObjectPtr resultAnswer(JsonObjectPtr value) {
  JsonObjectPtr a = JsonObject::makeObject();
  a->setMember("result", value);
  return a;
}

JsonObjectPtr okAnswer() {
  return resultAnswer(JsonObjectPtr());
}

// Without an error object the answer keeps its full shape, with code 0 and an empty message.
JsonObjectPtr errorAnswer(const ErrorPtr& error) {
  JsonObjectPtr e = JsonObject::makeObject();
  e->setMember("code", JsonObject::makeInt64(error ? error->code() : 0));
  e->setMember("message", JsonObject::makeString(error ? error->message() : ""));
  JsonObjectPtr a = JsonObject::makeObject();
  a->setMember("error", e);
  return a;
}

// Passwords and keys never reach a log line, at whatever depth they stand: the members the web UI
// sends them in, and the definitions that hold them (in a "devinfo" answer).
static bool isSecretMember(const std::string& name) {
  return name == "password" || name == "key" || isSecretName(name);
}

static void maskSecrets(const JsonObjectPtr& value) {
  if (!value) return;
  if (value->isKind(json_type_object)) {
    std::string name;
    JsonObjectPtr member;
    std::vector<std::string> secrets;
    value->restartMemberIteration();
    while (value->nextMember(&name, &member)) {
      if (isSecretMember(name))
        secrets.push_back(name);
      else
        maskSecrets(member);
    }
    for (const auto& s : secrets)
      value->setMember(s.c_str(), JsonObject::makeString("***"));
  } else if (value->isKind(json_type_array)) {
    for (size_t i = 0; i < value->arraySize(); i++)
      maskSecrets(value->item(i));
  }
}

// ---- the reply

JsonReply::JsonReply(const RunEnd& run) : RunEnd(run) {
  state_->what = "JSON command";
  state_->mustComplete = true;
}

void JsonReply::answer(JsonObjectPtr answer) const {
  if (!complete("answer")) return;
  Application& app = state_->app;
  const char* text = answer->jsonText(0);
  if (app.isEnabled(LOG_DEBUG)) {
    // Answers carry secrets too (the Wi-Fi key of a status answer): log a masked copy.
    JsonObjectPtr logged = JsonObject::parseText(text, -1).valueOr(nullptr);
    maskSecrets(logged);
    OLOG(app, LOG_DEBUG, "Replying with JSON answer: '%s'", logged ? logged->jsonText(0) : text);
  }
  fputs(text, stdout);
  fputc('\n', stdout);
  fflush(stdout);
  app.exitWith(0);
}

void JsonReply::result(JsonObjectPtr value) const {
  answer(resultAnswer(std::move(value)));
}

void JsonReply::ok() const {
  answer(okAnswer());
}

void JsonReply::error(ErrorPtr error) const {
  answer(errorAnswer(error));
}

void JsonReply::becomeShellCommand(const std::string& commandLine, const char* failure) const {
  if (state_->completed) {
    complete("exec");
    return;
  }
  // The script writes to the descriptors directly: whatever we buffered must be out first. It
  // takes over our standard descriptors and nothing else.
  fflush(stdout);
  closeDescriptorsAbove2();
  char* argv[] = {const_cast<char*>("sh"), const_cast<char*>("-c"), const_cast<char*>(commandLine.c_str()), nullptr};
  execve("/bin/sh", argv, environ);
  error(makeError(1, failure));
}

static void reopenStdioOnDevNull() {
  int in = open("/dev/null", O_RDONLY);
  int out = open("/dev/null", O_WRONLY);
  if (in >= 0) dup2(in, STDIN_FILENO);
  if (out >= 0) {
    dup2(out, STDOUT_FILENO);
    dup2(out, STDERR_FILENO);
  }
  // If descriptor 0, 1 or 2 was closed before, open() may have returned that very number; closing
  // it would undo the redirection.
  for (int fd : {in, out})
    if (fd > STDERR_FILENO) close(fd);
}

bool JsonReply::answerOkAndDetach(const char* forkFailure) const {
  if (state_->completed) {
    complete("detach");
    return false;
  }
  fflush(stdout);
  pid_t pid = fork();
  if (pid < 0) {
    error(makeError(1, forkFailure));
    return false;
  }
  if (pid > 0) {
    ok(); // the parent answers and ends
    return false;
  }
  // The child carries on alone: the parent answers for both, and what is left here is a run
  // of its own that nobody waits for an answer of.
  state_->what = "run";
  state_->mustComplete = false;
  reopenStdioOnDevNull();
  setsid();
  state_->app.forkedChild();
  return true;
}

// ---- the gateway

const JsonCommand* JsonCommandTable::find(const std::string& name) const {
  for (size_t i = 0; i < count; i++)
    if (name == commands[i].name) return &commands[i];
  return nullptr;
}

void processJsonCall(ToolContext& ctx, const JsonCommandTable& commands, const std::string& jsonText, RunEnd run) {
  if (ctx.logger.isEnabled(LOG_DEBUG)) {
    JsonObjectPtr logged = JsonObject::parseText(jsonText).valueOr(nullptr);
    maskSecrets(logged);
    std::string shown = logged ? logged->jsonText(0) : stringFormat("<not JSON, %zu bytes>", jsonText.size());
    OLOG(ctx.logger, LOG_DEBUG, "Received command line JSON call: '%s'", shown.c_str());
  }
  JsonReply reply(run);
  JsonRequest request;
  request.top = JsonObject::parseText(jsonText).valueOr(nullptr);
  if (!request.top) {
    reply.error(makeError(1, "Cannot decode JSON"));
    return;
  }
  request.data = request.top->member("data");
  if (!request.data) request.data = request.top->member("uri_params");
  if (!request.data) request.data = JsonObject::makeObject(); // handlers then see no parameters
  JsonObjectPtr cmd = request.top->member("cmd");
  if (!cmd) {
    reply.error(makeError(1, "Missing 'cmd'"));
    return;
  }
  request.cmd = cmd->asString();
  const JsonCommand* command = commands.find(request.cmd);
  if (!command) {
    reply.error(makeError(1, "Unknown 'cmd'"));
    return;
  }
  command->handler(ctx, request, reply);
}

} // namespace qz7
