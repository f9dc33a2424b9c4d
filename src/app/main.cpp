// SPDX-License-Identifier: ISC
#include "app/qz7maintd.hpp"
#include "files.hpp"

#include <malloc.h>

int main(int argc, char** argv) {
  qz7::openStandardDescriptors(); // before any descriptor of ours
#ifdef M_ARENA_MAX
  // One malloc arena: the request thread (and libcurl's resolver thread) would each get one of
  // their own, whose pages stay resident until exit; they allocate little and seldom.
  mallopt(M_ARENA_MAX, 1);
#endif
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
