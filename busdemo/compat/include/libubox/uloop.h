// SPDX-License-Identifier: ISC
/* Single-threaded event loop: one-shot timeouts and descriptor watches. */
#ifndef BUSDEMO_COMPAT_ULOOP_H
#define BUSDEMO_COMPAT_ULOOP_H

#include <stdbool.h>
#include <stdint.h>
#include <sys/time.h>
#include "list.h"

#define ULOOP_READ (1 << 0)
#define ULOOP_WRITE (1 << 1)
#define ULOOP_EDGE_TRIGGER (1 << 2)
/* Leave the descriptor blocking; without this flag it is made non-blocking. */
#define ULOOP_BLOCKING (1 << 3)
#define ULOOP_EVENT_MASK (ULOOP_READ | ULOOP_WRITE)
/*
 * Keep the descriptor in the loop on error or hang-up. Without this flag the
 * loop deletes it before calling the callback (error set), so a callback that
 * wants to go on watching it has to add it again.
 */
#define ULOOP_ERROR_CB (1 << 6)

struct uloop_fd;
struct uloop_timeout;

typedef void (*uloop_fd_handler)(struct uloop_fd *u, unsigned int events);
typedef void (*uloop_timeout_handler)(struct uloop_timeout *t);

/*
 * eof: the peer has shut down its side (more data may still be read);
 * error: an error or hang-up was seen. Both are cleared by uloop_fd_add.
 */
struct uloop_fd {
	uloop_fd_handler cb;
	int fd;
	bool eof;
	bool error;
	bool registered;
	uint8_t flags;
};

struct uloop_timeout {
	struct list_head list;
	bool pending;
	uloop_timeout_handler cb;
	struct timeval time;
};

extern bool uloop_cancelled;

int uloop_init(void);
int uloop_run(void);
void uloop_done(void);

/* Makes uloop_run return after the callback that is running now. */
static inline void uloop_end(void)
{
	uloop_cancelled = true;
}

int uloop_fd_add(struct uloop_fd *sock, unsigned int flags);
int uloop_fd_delete(struct uloop_fd *sock);

int uloop_timeout_add(struct uloop_timeout *timeout);
int uloop_timeout_set(struct uloop_timeout *timeout, int msecs);
int uloop_timeout_cancel(struct uloop_timeout *timeout);

#endif
