// SPDX-License-Identifier: ISC
// The web UI's JSON commands: one request in, exactly one compact JSON line out. The gateway
// parses the request and picks the handler; the handler finishes through its JsonReply, which
// alone writes the line and ends the program.
#pragma once

#include "core/context.hpp"
#include "core/runend.hpp"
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

/// How a command finishes: exactly one of these, exactly once (the RunEnd's rules). A reply
/// that is dropped without completion while the program still runs ends it with status 1, so
/// that a forgotten answer is no hang.
class JsonReply : public RunEnd {
public:
  /// The reply ends `run`: the two are the same ending.
  explicit JsonReply(const RunEnd& run);

  // An answer line, then the program ends with status 0.
  void result(JsonObjectPtr value) const;
  void ok() const;
  void error(ErrorPtr error) const;
  /// An answer object made whole elsewhere ({"result":...} or {"error":...}).
  void answer(JsonObjectPtr answer) const;

  // No answer line.
  /// The program ends with `status` (a factory reset, a failed update check).
  void endWithoutAnswer(int status) const { end(status); }
  /// The process becomes "/bin/sh -c commandLine" with only descriptors 0 to 2; if that fails,
  /// the answer is an error with `failure` as its message.
  void becomeShellCommand(const std::string& commandLine, const char* failure) const;
  /// Answers {"result":null} from this process and carries on in a detached child (no terminal,
  /// its own session and signals, standard descriptors on /dev/null). True in that child, where
  /// the parent has answered and this reply, as a RunEnd, ends the child's own run; false in
  /// the answering parent, and when no child could be made (the error, `forkFailure`, was answered).
  bool answerOkAndDetach(const char* forkFailure) const;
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
/// JSON", "Missing 'cmd'", "Unknown 'cmd'") and hands everything else to the command's handler,
/// whose reply ends `run`.
void processJsonCall(ToolContext& ctx, const JsonCommandTable& commands, const std::string& jsonText, RunEnd run);

} // namespace qz7
