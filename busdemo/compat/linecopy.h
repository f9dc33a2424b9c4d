// SPDX-License-Identifier: ISC
/*
 * The stream end of a bus caller: what a method's handed-over descriptor
 * delivers, copied to standard output. Shared by the compat call tool and
 * the real-bus caller of the tests, two programs that follow a stream alike.
 */
#ifndef BUSDEMO_LINECOPY_H
#define BUSDEMO_LINECOPY_H

/* Copies from fd until it ends, or until max_lines (if not 0) whole lines have been copied;
 * a read or write error ends the copy too. fd stays open. */
void linecopy(int fd, long max_lines);

#endif
