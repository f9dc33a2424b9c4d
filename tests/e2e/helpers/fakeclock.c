// SPDX-License-Identifier: ISC
/* Preloaded into the tool by the clock tests: the real-time clock reads as if it had been set
 * to QZ7_FAKE_CLOCK (Unix seconds) when the program started, as on a gateway without a
 * battery-backed clock after a boot, and runs on from there. Every other clock is the real one.
 *
 * Both the 64-bit time interfaces (what 32-bit code built with 64-bit time_t calls: the tool)
 * and the plain ones (what the libraries call) are defined here by their own names. */
#undef _TIME_BITS
#undef _FILE_OFFSET_BITS
#define _GNU_SOURCE
#include <stdint.h>
#include <stdlib.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

static int64_t offset; /* seconds added to the real-time clock */

struct time64 {
  int64_t sec;
  int64_t fraction; /* nanoseconds (timespec) or microseconds (timeval) */
};

/* The kernel's clock with 64-bit seconds, without the C library (whose entry points are ours). */
static int kernel_clock(clockid_t id, struct time64* t) {
#ifdef SYS_clock_gettime64
  return (int)syscall(SYS_clock_gettime64, id, t);
#else
  return (int)syscall(SYS_clock_gettime, id, t);
#endif
}

static int is_wall_clock(clockid_t id) {
  return id == CLOCK_REALTIME || id == CLOCK_REALTIME_COARSE || id == CLOCK_REALTIME_ALARM || id == CLOCK_TAI;
}

static int clock64(clockid_t id, struct time64* t) {
  int rc = kernel_clock(id, t);
  if (rc == 0 && is_wall_clock(id)) t->sec += offset;
  return rc;
}

__attribute__((constructor)) static void fakeclock_init(void) {
  const char* fake = getenv("QZ7_FAKE_CLOCK");
  struct time64 now;
  if (fake && kernel_clock(CLOCK_REALTIME, &now) == 0) offset = strtoll(fake, NULL, 10) - now.sec;
}

int clock_gettime(clockid_t id, struct timespec* ts) {
  struct time64 t;
  int rc = clock64(id, &t);
  if (rc == 0) {
    ts->tv_sec = (time_t)t.sec;
    ts->tv_nsec = (long)t.fraction;
  }
  return rc;
}

time_t time(time_t* out) {
  struct time64 t;
  clock64(CLOCK_REALTIME, &t);
  if (out) *out = (time_t)t.sec;
  return (time_t)t.sec;
}

int gettimeofday(struct timeval* tv, void* tz) {
  struct time64 t;
  int rc = clock64(CLOCK_REALTIME, &t);
  (void)tz;
  if (rc == 0) {
    tv->tv_sec = (time_t)t.sec;
    tv->tv_usec = (suseconds_t)(t.fraction / 1000);
  }
  return rc;
}

#if __SIZEOF_LONG__ == 4 && defined(__GLIBC__)
/* glibc's 64-bit time entry points of 32-bit targets; their structures are laid out as struct
 * time64 (on little-endian ARM a 32-bit nanosecond field is followed by zero padding). musl's
 * headers name its own (__clock_gettime64, ...) for the definitions above. */
int __clock_gettime64(clockid_t id, struct time64* ts) {
  return clock64(id, ts);
}

int64_t __time64(int64_t* out) {
  struct time64 t;
  clock64(CLOCK_REALTIME, &t);
  if (out) *out = t.sec;
  return t.sec;
}

int __gettimeofday64(struct time64* tv, void* tz) {
  int rc = clock64(CLOCK_REALTIME, tv);
  (void)tz;
  if (rc == 0) tv->fraction /= 1000;
  return rc;
}
#endif
