// SPDX-License-Identifier: ISC
#include "linecopy.h"

#include <errno.h>
#include <stdio.h>
#include <unistd.h>

void linecopy(int fd, long max_lines)
{
	char buf[4096];
	long lines = 0;
	ssize_t n;

	while ((n = read(fd, buf, sizeof(buf))) != 0) {
		ssize_t len = 0;

		if (n < 0) {
			if (errno == EINTR)
				continue;
			break;
		}
		while (len < n && (!max_lines || lines < max_lines))
			if (buf[len++] == '\n')
				lines++;
		if (fwrite(buf, 1, (size_t)len, stdout) != (size_t)len || fflush(stdout) != 0)
			break;
		if (max_lines && lines >= max_lines)
			break;
	}
}
