// SPDX-License-Identifier: ISC
/* The CRC-32 step of the download peer: zlib's crc32 over a file read in 1 MiB blocks; exits 0
 * when it equals the expected value.   crc32-stream FILE EXPECTED */
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>
#include <zlib.h>

int main(int argc, char** argv) {
  static unsigned char block[1 << 20];
  if (argc != 3) return 2;
  int fd = open(argv[1], O_RDONLY);
  if (fd < 0) return 2;
  uLong crc = crc32(0L, Z_NULL, 0);
  ssize_t n;
  while ((n = read(fd, block, sizeof block)) > 0)
    crc = crc32(crc, block, (uInt)n);
  if (n < 0) return 2;
  return crc == strtoul(argv[2], NULL, 10) ? 0 : 1;
}
