// SPDX-License-Identifier: ISC
// The JSON gateway on any request text: parsing, the choice of the parameter object and of the
// command name, up to the dispatch, and the one answer line. The handlers run nothing: under the
// tool's own command names (and "error") they record what reached them and answer with the
// parameters they got ("error" with an error carrying the code 7).
#include "app/commands.hpp"
#include "app/qz7maintd.hpp"
#include "fuzzing.hpp"

#include <vector>

using namespace qz7;

namespace {

struct Recorded {
  int dispatched = 0;
  std::string cmd;
  std::string dataText;
} recorded;

void record(ToolContext&, const JsonRequest& request, JsonReply reply) {
  ++recorded.dispatched;
  recorded.cmd = request.cmd;
  FUZZ_CHECK(request.data, "a handler got no parameter object");
  recorded.dataText = request.data->jsonText(0);
  if (request.cmd == "error")
    reply.error(makeError(7, "error"));
  else
    reply.result(request.data);
}

std::vector<JsonCommand> recordingCommands() {
  std::vector<JsonCommand> commands;
  const JsonCommandTable& tool = toolCommands();
  for (size_t i = 0; i < tool.count; i++)
    commands.push_back({tool.commands[i].name, record});
  commands.push_back({"error", record});
  return commands;
}

const std::vector<JsonCommand> commands = recordingCommands();
const JsonCommandTable table(commands.data(), commands.size());

std::string errorLine(const char* message) {
  return std::string("{\"error\":{\"code\":1,\"message\":\"") + message + "\"}}\n";
}

fuzzing::CapturedStdout captured;

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // As with "-l 7": the masked copies of request and answer for the log lines are made too.
  globalLogger.setLevel(LOG_DEBUG);
  globalLogger.setErrorLevel(LOG_DEBUG, false);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  const std::string text(reinterpret_cast<const char*>(bytes), size);
  captured.start();
  recorded = Recorded();
  {
    QZ7maintd tool;
    processJsonCall(tool.context(), table, text, RunEnd(tool));
    std::string out = captured.take();

    // What the gateway should have made of it, read independently.
    JsonObjectPtr request = JsonObject::parseText(text).valueOr(nullptr);
    JsonObjectPtr cmd = request ? request->member("cmd") : JsonObjectPtr();
    if (!request) {
      FUZZ_CHECK(recorded.dispatched == 0 && out == errorLine("Cannot decode JSON"), "answer %s", out.c_str());
    } else if (!cmd) {
      FUZZ_CHECK(recorded.dispatched == 0 && out == errorLine("Missing 'cmd'"), "answer %s", out.c_str());
    } else if (!table.find(cmd->asString())) {
      FUZZ_CHECK(recorded.dispatched == 0 && out == errorLine("Unknown 'cmd'"), "answer %s", out.c_str());
    } else {
      FUZZ_CHECK(recorded.dispatched == 1, "dispatched %d times", recorded.dispatched);
      FUZZ_CHECK(recorded.cmd == cmd->asString(), "command \"%s\"", recorded.cmd.c_str());
      JsonObjectPtr data = request->member("data");
      if (!data) data = request->member("uri_params");
      std::string expected = data ? data->jsonText(0) : "{}";
      // The masked copy for the log must not have touched the request the handler sees.
      FUZZ_CHECK(recorded.dataText == expected, "parameters %s, expected %s", recorded.dataText.c_str(),
                 expected.c_str());

      // Exactly one line, the handler's answer. (Compared as text: json-c keeps the text of a
      // number as it came, "-0e" or "1." included, and such text does not read back the same.)
      std::string expectedLine = recorded.cmd == "error" ? "{\"error\":{\"code\":7,\"message\":\"error\"}}\n"
                                                         : "{\"result\":" + recorded.dataText + "}\n";
      FUZZ_CHECK(out == expectedLine, "answer %s, expected %s", out.c_str(), expectedLine.c_str());
    }
  }
  return 0;
}
