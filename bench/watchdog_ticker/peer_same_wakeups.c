// SPDX-License-Identifier: ISC
/* The physical minimum of the same wake-ups as the ticker with the flashing LED: sleeping to
 * absolute times, one byte written every 20 ms, and the LED's flips (100 ms, 30 % on) between,
 * sharing a wake-up where they coincide. SECONDS on DEVICE. */
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

typedef long long usec;

static usec now(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1000000LL + ts.tv_nsec / 1000;
}

int main(int argc, char** argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: %s SECONDS DEVICE\n", argv[0]);
    return 2;
  }
  int fd = open(argv[2], O_RDWR);
  if (fd < 0) return 1;
  usec start = now(), end = start + atoll(argv[1]) * 1000000LL;
  usec nextFeed = start, nextFlip = start + 30000;
  volatile int led = 1;
  long writes = 0;
  for (;;) {
    usec t = nextFeed < nextFlip ? nextFeed : nextFlip;
    if (t >= end) break;
    struct timespec at = {(time_t)(t / 1000000), (long)(t % 1000000) * 1000};
    clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, NULL);
    if (nextFeed <= t) {
      if (write(fd, "", 1) == 1) writes++;
      nextFeed += 20000;
    }
    if (nextFlip <= t) {
      led = !led;
      nextFlip += led ? 30000 : 70000;
    }
  }
  printf("writes=%ld\n", writes);
  return 0;
}
