// SPDX-License-Identifier: ISC
/* Writes one 512-byte sector holding TEXT at sector SECTOR of DEVICE with O_DIRECT and no flush:
 * a mark in the booted gateway's log of block writes, placed after every write that completed
 * before it and changing nothing the file system could make durable (no flush, no FUA). The
 * sector lies beyond the file system's end.
 *
 *   qz7logmark DEVICE SECTOR TEXT */
#define _GNU_SOURCE
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

int main(int argc, char** argv) {
  if (argc != 4 || strlen(argv[3]) >= 512) {
    fprintf(stderr, "usage: qz7logmark DEVICE SECTOR TEXT (below 512 bytes)\n");
    return 2;
  }
  void* sector;
  if (posix_memalign(&sector, 4096, 512) != 0) return 1;
  memset(sector, 0, 512);
  memcpy(sector, argv[3], strlen(argv[3]));
  int fd = open(argv[1], O_WRONLY | O_DIRECT | O_CLOEXEC);
  if (fd < 0 || pwrite(fd, sector, 512, (off_t)strtoull(argv[2], NULL, 10) * 512) != 512) {
    perror("qz7logmark");
    return 1;
  }
  return close(fd) == 0 ? 0 : 1;
}
