// SPDX-License-Identifier: ISC
/* The physical minimum of feeding a watchdog: sleep 20 ms, write one byte, for SECONDS on DEVICE. */
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

static double now(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec + ts.tv_nsec / 1e9;
}

int main(int argc, char** argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: %s SECONDS DEVICE\n", argv[0]);
    return 2;
  }
  double end = now() + atof(argv[1]);
  int fd = open(argv[2], O_RDWR);
  if (fd < 0) return 1;
  long writes = 0;
  while (now() < end) {
    struct timespec d = {0, 20 * 1000 * 1000};
    nanosleep(&d, NULL);
    if (write(fd, "", 1) == 1) writes++;
  }
  printf("writes=%ld\n", writes);
  return 0;
}
