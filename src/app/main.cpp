#include "app/qz7maintd.hpp"

int main(int argc, char** argv) {
  // Silent unless --loglevel asks for more.
  qz7::globalLogger.setLevel(0);
  qz7::globalLogger.setErrorLevel(0, false);
  int status;
  {
    qz7::QZ7maintd_int app;
    status = app.mainEntry(argc, argv);
  }
  return status;
}
