// The web request mode: one HTTP(S) request, the response body copied to standard output.
#pragma once

#include "qz7maintd.hpp"

namespace qz7 {

/// Reads --webreq and its companion options and starts the request.
void runWebRequestMode(QZ7maintd_int& app);
/// `certPath`: "*" default trust store, "" no check, else a CA location. `body`, `contentType`:
/// null for none / the client's default. Ends the program when the request is done.
void startWebRequest(QZ7maintd_int& app, const char* url, const char* certPath, const char* body,
                     const char* contentType, const char* method);

} // namespace qz7
