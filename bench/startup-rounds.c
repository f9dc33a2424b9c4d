// SPDX-License-Identifier: ISC
/* Runs short commands in interleaved rounds and prints what each run took:
 *   bench_startup_rounds ROUNDS WARMUP FILE
 * FILE holds one command a line: a label, then the program and its arguments, all separated
 * by tabs. Every round runs each command once, in an order shuffled anew for every round
 * (from a fixed seed), so that the machine's drift and what a run leaves behind for the next
 * one (caches, a CPU's clock) fall on all alike; the first WARMUP rounds are not reported.
 * Output, one line a run: label, wall time and CPU time (user + system, the command's
 * children included) in microseconds, and the peak RSS of its largest process in KiB.
 * (The kernel splits CPU time into user and system by ticks: for runs this short only the
 * sum means anything.)
 *
 * Linked statically and small on purpose: the child begins as a copy of this process, and
 * the kernel counts that copy in the child's peak RSS; a larger runner (a Python process
 * spawning the command) would raise every peak to its own size. */
#define _GNU_SOURCE
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#define MAX_COMMANDS 32
#define MAX_ARGS 32

struct command {
  char* label;
  char* argv[MAX_ARGS + 1];
};

static long long nowUs(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (long long)t.tv_sec * 1000000 + t.tv_nsec / 1000;
}

static int runOnce(const struct command* c, int devNull, int report) {
  long long start = nowUs();
  pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    dup2(devNull, 1);
    dup2(devNull, 2);
    execv(c->argv[0], c->argv);
    _exit(127);
  }
  int status;
  struct rusage ru;
  if (wait4(pid, &status, 0, &ru) != pid) return -1;
  long long wall = nowUs() - start;
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    fprintf(stderr, "bench_startup_rounds: %s failed (status 0x%x)\n", c->label, status);
    return -1;
  }
  long long cpu =
      (long long)(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) * 1000000 + ru.ru_utime.tv_usec + ru.ru_stime.tv_usec;
  if (report) printf("%s\t%lld\t%lld\t%ld\n", c->label, wall, cpu, ru.ru_maxrss);
  return 0;
}

int main(int argc, char** argv) {
  if (argc != 4) {
    fprintf(stderr, "usage: %s ROUNDS WARMUP FILE\n", argv[0]);
    return 2;
  }
  int rounds = atoi(argv[1]), warmup = atoi(argv[2]);
  FILE* f = fopen(argv[3], "r");
  if (!f) {
    perror(argv[3]);
    return 2;
  }
  static struct command commands[MAX_COMMANDS];
  int n = 0;
  char* line = NULL;
  size_t size = 0;
  while (n < MAX_COMMANDS && getline(&line, &size, f) > 0) {
    line[strcspn(line, "\n")] = '\0';
    char* save = NULL;
    char* field = strtok_r(line, "\t", &save);
    if (!field) continue;
    commands[n].label = strdup(field);
    int a = 0;
    while (a < MAX_ARGS && (field = strtok_r(NULL, "\t", &save)))
      commands[n].argv[a++] = strdup(field);
    commands[n].argv[a] = NULL;
    if (a > 0) n++;
  }
  fclose(f);
  free(line);
  if (n == 0) return 2;
  int devNull = open("/dev/null", O_RDWR | O_CLOEXEC);
  int order[MAX_COMMANDS];
  for (int i = 0; i < n; i++)
    order[i] = i;
  unsigned seed = 20261221;
  for (int r = 0; r < warmup + rounds; r++) {
    for (int i = n - 1; i > 0; i--) {
      int j = (int)(rand_r(&seed) % (unsigned)(i + 1));
      int t = order[i];
      order[i] = order[j];
      order[j] = t;
    }
    for (int i = 0; i < n; i++) {
      if (runOnce(&commands[order[i]], devNull, r >= warmup) != 0) return 1;
    }
  }
  return 0;
}
