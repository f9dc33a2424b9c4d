// The web UI's JSON commands: one request in, exactly one compact JSON line out. The gateway
// parses the request and picks the handler; the handler finishes through its JsonReply, which
// alone writes the line and ends the program.
#pragma once

#include "core/context.hpp"
#include "jsonobject.hpp"

#include <string>

namespace qz7 {

/// {"result": value}; an empty value is JSON null.
JsonObjectPtr resultAnswer(JsonObjectPtr value);
/// {"result":null}
JsonObjectPtr okAnswer();
/// {"error":{"code":...,"message":...}}
JsonObjectPtr errorAnswer(const ErrorPtr& error);

struct JsonRequest {
  std::string cmd;
  /// The parameters ("data", else "uri_params"); an empty object when there are none, never empty.
  JsonObjectPtr data;
  /// The whole request, for the rare command that reads its top level.
  JsonObjectPtr top;
};

/// How a command finishes: exactly one of these, exactly once. A copy is the same reply, so it
/// can travel in the callbacks of deferred work. The first completion counts; a second one is a
/// fault of the handler and is logged and ignored. A reply that is dropped without completion
/// while the program still runs ends it with status 1, so that a forgotten answer is no hang.
class JsonReply {
public:
  explicit JsonReply(ToolContext& ctx);
  JsonReply(const JsonReply& other);
  JsonReply& operator=(const JsonReply& other);
  ~JsonReply();

  // An answer line, then the program ends with status 0.
  void result(JsonObjectPtr value) const;
  void ok() const;
  void error(ErrorPtr error) const;
  /// An answer object made whole elsewhere ({"result":...} or {"error":...}).
  void answer(JsonObjectPtr answer) const;

  // No answer line.
  /// The program ends with `status` (a factory reset, a failed update check).
  void endWithoutAnswer(int status) const;
  /// The program ends with status 1 and the error's description (as Application::exitWithError).
  void endWithError(ErrorPtr error) const;
  /// The process becomes "/bin/sh -c commandLine" with only descriptors 0 to 2; if that fails,
  /// the answer is an error with `failure` as its message.
  void becomeShellCommand(const std::string& commandLine, const char* failure) const;
  /// Answers {"result":null} from this process and carries on in a detached child (no terminal,
  /// its own session and signals, standard descriptors on /dev/null). True in that child, where
  /// the reply is then complete; false in the answering parent, and when no child could be made
  /// (the error was answered).
  bool answerOkAndDetach() const;

  bool completed() const;

private:
  struct State;
  Ptr<State> state_;
  bool complete(const char* how) const;
};

using JsonHandler = void (*)(ToolContext& ctx, const JsonRequest& request, JsonReply reply);

struct JsonCommand {
  const char* name;
  JsonHandler handler;
};

/// A command table: names compared exactly, the first equal one wins.
struct JsonCommandTable {
  const JsonCommand* commands;
  size_t count;
  template <size_t N> JsonCommandTable(const JsonCommand (&table)[N]) : commands(table), count(N) {}
  JsonCommandTable(const JsonCommand* table, size_t n) : commands(table), count(n) {}
  const JsonCommand* find(const std::string& name) const;
};

/// The --json run mode: parses `jsonText`, answers the gateway's own errors ("Cannot decode
/// JSON", "Missing 'cmd'", "Unknown 'cmd'") and hands everything else to the command's handler.
void processJsonCall(ToolContext& ctx, const JsonCommandTable& commands, const std::string& jsonText);

} // namespace qz7
