// SPDX-License-Identifier: ISC
// A fresh directory under /tmp for one test, removed with everything in it afterwards.
#pragma once

#include <cstdlib>
#include <string>

namespace testfs {

class TempDir {
public:
  TempDir() {
    char t[] = "/tmp/qz7testXXXXXX";
    path = mkdtemp(t) ? t : "";
  }
  ~TempDir() {
    if (!path.empty()) std::system(("rm -rf '" + path + "'").c_str());
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  /// `name` inside the directory.
  std::string operator/(const std::string& name) const { return path + "/" + name; }

  std::string path;
};

} // namespace testfs
