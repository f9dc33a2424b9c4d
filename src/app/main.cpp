#include "app/qz7maintd.hpp"
#include "utils.hpp"

int main(int argc, char** argv) {
  qz7::openStandardDescriptors(); // before any descriptor of ours
  // Silent unless --loglevel asks for more.
  qz7::globalLogger.setLevel(0);
  qz7::globalLogger.setErrorLevel(0, false);
  int status;
  {
    qz7::QZ7maintd app;
    status = app.mainEntry(argc, argv);
  }
  return status;
}
