// SPDX-License-Identifier: ISC
// A fuzz target's corpus as a regression test, without libFuzzer: every file of the
// directories given goes through the target once, in name order. Exit status 0 when all did
// and there was at least one; a failed property aborts, as under the fuzzer.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <dirent.h>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);
extern "C" __attribute__((weak)) int LLVMFuzzerInitialize(int* argc, char*** argv);

static bool readAll(const std::string& path, std::string& bytes) {
  FILE* f = fopen(path.c_str(), "rb");
  if (!f) return false;
  char buf[65536];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0)
    bytes.append(buf, n);
  bool ok = !ferror(f);
  fclose(f);
  return ok;
}

int main(int argc, char** argv) {
  if (LLVMFuzzerInitialize) LLVMFuzzerInitialize(&argc, &argv);
  size_t replayed = 0;
  for (int i = 1; i < argc; i++) {
    DIR* dir = opendir(argv[i]);
    if (!dir) {
      perror(argv[i]);
      return 1;
    }
    std::vector<std::string> names;
    while (struct dirent* e = readdir(dir))
      if (e->d_name[0] != '.') names.push_back(e->d_name);
    closedir(dir);
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) {
      std::string bytes, path = std::string(argv[i]) + "/" + name;
      if (!readAll(path, bytes)) {
        perror(path.c_str());
        return 1;
      }
      fprintf(stderr, "%s\n", path.c_str());
      LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
      replayed++;
    }
  }
  printf("replayed %zu inputs\n", replayed);
  return replayed > 0 ? 0 : 1;
}
