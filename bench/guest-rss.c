// SPDX-License-Identifier: ISC
/* Preloaded into an armhf program running under qemu-user: at exit it reports the
 * resident memory of the guest alone, leaving out the emulator's own.
 *
 * The guest reads /proc/self/maps with guest addresses (qemu rewrites that file), but
 * /proc/self/smaps comes straight from the host and covers the emulator as well. The
 * main program's first mapping is in both; the difference of its two start addresses is
 * where the guest's 4 GiB address space lies in the host process. Summing the host's Rss
 * over that window gives the guest's resident set at exit.
 *
 * Programs that end by _exit (the shells) report there: the call is interposed.
 *
 * Memory freed before exit is not in that sum. For a peak, the window's host start is
 * written at start-up ("guest window at: 0x..."), so that a sampler outside can sum the
 * same window in /proc/<qemu pid>/smaps while the program runs. */
#define _GNU_SOURCE
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

static int firstMappingOf(const char* mapsPath, const char* file, uint64_t* start) {
  FILE* f = fopen(mapsPath, "r");
  char line[1024];
  int found = 0;
  if (!f) return 0;
  while (!found && fgets(line, sizeof line, f)) {
    unsigned long long from, to, offset;
    char path[768] = "";
    if (sscanf(line, "%llx-%llx %*s %llx %*s %*s %767[^\n]", &from, &to, &offset, path) >= 3 && offset == 0 &&
        strcmp(path, file) == 0) {
      *start = from;
      found = 1;
    }
  }
  fclose(f);
  return found;
}

/* Host address where the guest's address space begins, 0 when it cannot be found. */
static uint64_t guestBase(void) {
  char exe[768];
  ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
  uint64_t guestStart, hostStart;
  if (n <= 0) return 0;
  exe[n] = '\0';
  if (!firstMappingOf("/proc/self/maps", exe, &guestStart)) return 0;
  /* qemu rewrites /proc/self/maps, but not the same file reached by the process id. */
  char hostMaps[64];
  snprintf(hostMaps, sizeof hostMaps, "/proc/%d/task/%d/smaps", (int)getpid(), (int)getpid());
  if (!firstMappingOf(hostMaps, exe, &hostStart)) return 0;
  return hostStart - guestStart;
}

static FILE* report(const char* mode) {
  const char* out = getenv("QZ7_GUEST_RSS_FILE");
  return out ? fopen(out, mode) : stderr;
}

__attribute__((constructor)) static void reportGuestWindow(void) {
  uint64_t base = guestBase();
  FILE* o;
  if (!base || !(o = report("w"))) return;
  fprintf(o, "guest window at: 0x%llx\n", (unsigned long long)base);
  if (o != stderr) fclose(o);
}

__attribute__((destructor)) static void reportGuestRss(void) {
  static int reported = 0;
  if (reported) return;
  reported = 1;
  uint64_t base = guestBase(), end = base + (UINT64_C(1) << 32);
  if (!base) return;
  char hostMaps[64];
  snprintf(hostMaps, sizeof hostMaps, "/proc/%d/task/%d/smaps", (int)getpid(), (int)getpid());
  FILE* f = fopen(hostMaps, "r");
  char line[1024];
  unsigned long long rss = 0;
  int inGuest = 0;
  if (!f) return;
  while (fgets(line, sizeof line, f)) {
    unsigned long long a, b, kb;
    if (sscanf(line, "%llx-%llx ", &a, &b) == 2 && strchr(line, '-') < strchr(line, ' ')) {
      inGuest = a >= base && b <= end;
    } else if (inGuest && sscanf(line, "Rss: %llu kB", &kb) == 1) {
      rss += kb;
    }
  }
  fclose(f);
  FILE* o = report("a");
  if (!o) return;
  fprintf(o, "guest resident at exit: %llu kB\n", rss);
  if (o != stderr) fclose(o);
}

void _exit(int status) {
  reportGuestRss();
  for (;;)
    syscall(SYS_exit_group, status);
}
