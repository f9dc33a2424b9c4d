// The web UI's JSON commands: one request in, one compact JSON line out.
#pragma once

#include "jsonobject.hpp"

namespace qz7 {

class QZ7maintd;
class QZ7maintd_int;

/// {"result": value}; an empty value is JSON null.
JsonObjectPtr resultAnswer(JsonObjectPtr value);
/// {"result":null}
JsonObjectPtr okAnswer();
/// {"error":{"code":...,"message":...}}
JsonObjectPtr errorAnswer(ErrorPtr error);

/// A command handler: answers at once through `answer`, or starts work that calls
/// sendJsonAnswer later (then `answer` stays empty). `data` is never empty.
template <class App> using JsonCommandHandler = ErrorPtr (*)(App& app, const JsonObjectPtr& data,
                                                              const JsonObjectPtr& request, JsonObjectPtr& answer);

template <class App> struct JsonCommand {
  const char* name;
  JsonCommandHandler<App> handler;
};

/// The error of a command that is not part of this build.
ErrorPtr commandNotAvailable();

} // namespace qz7
