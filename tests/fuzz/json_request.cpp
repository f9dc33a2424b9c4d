// The JSON gateway on any request text: parsing, the choice of the parameter object and of the
// command name, up to the dispatch, and the one answer line. The handlers run nothing: this
// application records what reached the dispatch and answers with the parameters it got (or,
// for a command name starting with "e", with an error carrying that name).
#include "fuzzing.hpp"
#include "jsongateway.hpp"
#include "qz7maintd.hpp"

using namespace qz7;

namespace {

class RecordingTool : public QZ7maintd_int {
public:
  int dispatched = 0;
  std::string cmd;
  std::string dataText;

  ErrorPtr handleJsonCommand(const std::string& name, const JsonObjectPtr& data, const JsonObjectPtr&,
                             JsonObjectPtr& answer) override {
    ++dispatched;
    cmd = name;
    FUZZ_CHECK(data, "a handler got no parameter object");
    dataText = data->jsonText(0);
    if (!name.empty() && name[0] == 'e') return makeError(7, name);
    answer = resultAnswer(data);
    return ErrorPtr();
  }
};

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
  {
    RecordingTool tool;
    tool.processJsonCall(text);
    std::string out = captured.take();

    // What the gateway should have made of it, read independently.
    JsonObjectPtr request = JsonObject::parseText(text);
    JsonObjectPtr cmd = request ? request->member("cmd") : JsonObjectPtr();
    if (!request) {
      FUZZ_CHECK(tool.dispatched == 0 && out == errorLine("Cannot decode JSON"), "answer %s", out.c_str());
    } else if (!cmd) {
      FUZZ_CHECK(tool.dispatched == 0 && out == errorLine("Missing 'cmd'"), "answer %s", out.c_str());
    } else {
      FUZZ_CHECK(tool.dispatched == 1, "dispatched %d times", tool.dispatched);
      FUZZ_CHECK(tool.cmd == cmd->asString(), "command \"%s\"", tool.cmd.c_str());
      JsonObjectPtr data = request->member("data");
      if (!data) data = request->member("uri_params");
      std::string expected = data ? data->jsonText(0) : "{}";
      // The masked copy for the log must not have touched the request the handler sees.
      FUZZ_CHECK(tool.dataText == expected, "parameters %s, expected %s", tool.dataText.c_str(), expected.c_str());

      // Exactly one line, the handler's answer. (Compared as text: json-c keeps the text of a
      // number as it came, "-0e" or "1." included, and such text does not read back the same.)
      std::string expectedLine;
      if (!tool.cmd.empty() && tool.cmd[0] == 'e') {
        JsonObjectPtr message = JsonObject::makeString(tool.cmd.c_str());
        expectedLine = std::string("{\"error\":{\"code\":7,\"message\":") + message->jsonText(0) + "}}\n";
      } else {
        expectedLine = "{\"result\":" + tool.dataText + "}\n";
      }
      FUZZ_CHECK(out == expectedLine, "answer %s, expected %s", out.c_str(), expectedLine.c_str());
    }
  }
  return 0;
}
