// SPDX-License-Identifier: ISC
/*
 * Event loop on poll(2). Timeouts are kept sorted by expiry on one list;
 * descriptors in an array that is copied for every poll round, so that a
 * callback may delete any descriptor (or free it) while the round runs.
 */
#define _GNU_SOURCE /* POLLRDHUP */
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>
#include <libubox/uloop.h>

bool uloop_cancelled;

static LIST_HEAD(timeouts);
static struct uloop_fd **fds;
static int n_fds;
static int max_fds;

/* The round being dispatched; deleted entries are set to NULL. */
static struct uloop_fd **cur_fds;
static struct pollfd *cur_pfds;
static int n_cur;
static int max_cur_fds;
static int max_cur_pfds;

/* Written by the signal handler so that poll returns at once. */
static int wake_pipe[2] = { -1, -1 };

static void uloop_gettime(struct timeval *tv)
{
	struct timespec ts;

	clock_gettime(CLOCK_MONOTONIC, &ts);
	tv->tv_sec = ts.tv_sec;
	tv->tv_usec = ts.tv_nsec / 1000;
}

static long long uloop_tv_diff_us(const struct timeval *a, const struct timeval *b)
{
	return (long long)(a->tv_sec - b->tv_sec) * 1000000 + (a->tv_usec - b->tv_usec);
}

static int uloop_set_flag(int fd, int cmd_get, int cmd_set, int flag)
{
	int old = fcntl(fd, cmd_get);

	if (old < 0)
		return -1;
	return fcntl(fd, cmd_set, old | flag);
}

int uloop_init(void)
{
	if (wake_pipe[0] >= 0)
		return 0;
	if (pipe(wake_pipe) < 0)
		return -1;
	for (int i = 0; i < 2; i++) {
		uloop_set_flag(wake_pipe[i], F_GETFL, F_SETFL, O_NONBLOCK);
		uloop_set_flag(wake_pipe[i], F_GETFD, F_SETFD, FD_CLOEXEC);
	}
	return 0;
}

static void uloop_signal_wake(int signo)
{
	int saved = errno;

	(void)signo;
	uloop_cancelled = true;
	if (wake_pipe[1] >= 0 && write(wake_pipe[1], "w", 1) < 0) {
		/* full pipe: poll wakes anyway */
	}
	errno = saved;
}

static void uloop_drain_wake(void)
{
	char buf[16];

	while (read(wake_pipe[0], buf, sizeof(buf)) > 0)
		;
}

/* Returns the array with room for need entries (maybe moved), or NULL leaving it as it was. */
static void *uloop_grow(void *array, int *max, int need, size_t size)
{
	void *bigger;
	int n;

	if (need <= *max)
		return array;
	n = need < 8 ? 8 : need * 2;
	bigger = realloc(array, (size_t)n * size);
	if (bigger)
		*max = n;
	return bigger;
}

int uloop_fd_add(struct uloop_fd *sock, unsigned int flags)
{
	if (!(flags & (ULOOP_READ | ULOOP_WRITE)))
		return uloop_fd_delete(sock);

	if (!(flags & ULOOP_BLOCKING) && uloop_set_flag(sock->fd, F_GETFL, F_SETFL, O_NONBLOCK) < 0)
		return -1;

	if (!sock->registered) {
		struct uloop_fd **grown = uloop_grow(fds, &max_fds, n_fds + 1, sizeof(*fds));

		if (!grown)
			return -1;
		fds = grown;
		fds[n_fds++] = sock;
	}
	sock->flags = (uint8_t)flags;
	sock->registered = true;
	sock->eof = false;
	sock->error = false;
	return 0;
}

int uloop_fd_delete(struct uloop_fd *sock)
{
	for (int i = 0; i < n_cur; i++)
		if (cur_fds[i] == sock)
			cur_fds[i] = NULL;

	if (!sock->registered)
		return 0;

	for (int i = 0; i < n_fds; i++) {
		if (fds[i] == sock) {
			fds[i] = fds[--n_fds];
			break;
		}
	}
	sock->registered = false;
	sock->flags = 0;
	return 0;
}

int uloop_timeout_add(struct uloop_timeout *timeout)
{
	struct list_head *pos;

	if (timeout->pending)
		return -1;

	/* After every entry that expires no later, so equal times run in order of arming. */
	list_for_each (pos, &timeouts) {
		struct uloop_timeout *t = list_entry(pos, struct uloop_timeout, list);

		if (uloop_tv_diff_us(&t->time, &timeout->time) > 0)
			break;
	}
	list_add_tail(&timeout->list, pos);
	timeout->pending = true;
	return 0;
}

int uloop_timeout_set(struct uloop_timeout *timeout, int msecs)
{
	struct timeval *time = &timeout->time;

	if (timeout->pending)
		uloop_timeout_cancel(timeout);

	uloop_gettime(time);
	time->tv_sec += msecs / 1000;
	time->tv_usec += (msecs % 1000) * 1000;
	if (time->tv_usec >= 1000000) {
		time->tv_sec++;
		time->tv_usec -= 1000000;
	}
	return uloop_timeout_add(timeout);
}

int uloop_timeout_cancel(struct uloop_timeout *timeout)
{
	if (!timeout->pending)
		return -1;

	list_del(&timeout->list);
	timeout->pending = false;
	return 0;
}

static void uloop_process_timeouts(void)
{
	struct timeval now;

	uloop_gettime(&now);
	while (!list_empty(&timeouts) && !uloop_cancelled) {
		struct uloop_timeout *t = list_first_entry(&timeouts, struct uloop_timeout, list);

		if (uloop_tv_diff_us(&t->time, &now) > 0)
			break;
		uloop_timeout_cancel(t);
		if (t->cb)
			t->cb(t);
	}
}

/* Milliseconds until the first timeout, rounded up so it has expired on wake-up; -1 for none. */
static int uloop_next_timeout(void)
{
	struct uloop_timeout *t;
	struct timeval now;
	long long us;

	if (list_empty(&timeouts))
		return -1;

	t = list_first_entry(&timeouts, struct uloop_timeout, list);
	uloop_gettime(&now);
	us = uloop_tv_diff_us(&t->time, &now);
	if (us <= 0)
		return 0;
	if (us > 1000LL * 86400 * 1000)
		us = 1000LL * 86400 * 1000;
	return (int)((us + 999) / 1000);
}

static short uloop_poll_events(const struct uloop_fd *u)
{
	short events = 0;

	if (u->flags & ULOOP_READ)
		events |= POLLIN | POLLRDHUP;
	if (u->flags & ULOOP_WRITE)
		events |= POLLOUT;
	return events;
}

/*
 * An error or hang-up takes the descriptor out of the loop before its callback
 * runs (unless it asked for ULOOP_ERROR_CB): a callback that only reacts while
 * the descriptor is still registered never sees that condition.
 */
static void uloop_dispatch(struct uloop_fd *u, short revents)
{
	unsigned int events = 0;

	if (revents & (POLLERR | POLLHUP | POLLNVAL)) {
		u->error = true;
		if (!(u->flags & ULOOP_ERROR_CB))
			uloop_fd_delete(u);
	}
	if (revents & POLLRDHUP)
		u->eof = true;
	if (revents & POLLIN)
		events |= ULOOP_READ;
	if (revents & POLLOUT)
		events |= ULOOP_WRITE;
	if (u->cb)
		u->cb(u, events);
}

static void uloop_run_fds(int timeout)
{
	struct uloop_fd **grown_fds;
	struct pollfd *grown_pfds;
	int n = n_fds;

	grown_fds = uloop_grow(cur_fds, &max_cur_fds, n + 1, sizeof(*cur_fds));
	if (grown_fds)
		cur_fds = grown_fds;
	grown_pfds = uloop_grow(cur_pfds, &max_cur_pfds, n + 1, sizeof(*cur_pfds));
	if (grown_pfds)
		cur_pfds = grown_pfds;
	if (!grown_fds || !grown_pfds) {
		/* out of memory: let time pass so timeouts still run */
		poll(NULL, 0, timeout < 0 || timeout > 100 ? 100 : timeout);
		return;
	}

	cur_pfds[0].fd = wake_pipe[0];
	cur_pfds[0].events = POLLIN;
	cur_pfds[0].revents = 0;
	for (int i = 0; i < n; i++) {
		cur_fds[i] = fds[i];
		cur_pfds[i + 1].fd = fds[i]->fd;
		cur_pfds[i + 1].events = uloop_poll_events(fds[i]);
		cur_pfds[i + 1].revents = 0;
	}
	n_cur = n;

	if (poll(cur_pfds, (nfds_t)n + 1, timeout) > 0) {
		if (cur_pfds[0].revents)
			uloop_drain_wake();
		for (int i = 0; i < n; i++)
			if (cur_fds[i] && cur_pfds[i + 1].revents)
				uloop_dispatch(cur_fds[i], cur_pfds[i + 1].revents);
	}
	n_cur = 0;
}

/*
 * Like the device's loop, only a signal at its default disposition is taken
 * over: a program's own handler stays, and so does an ignore it inherited
 * (an asynchronous command of a shell without job control ignores SIGINT).
 */
static void uloop_set_signal(int signo, void (*handler)(int), struct sigaction *old)
{
	struct sigaction sa = { 0 };

	sigaction(signo, NULL, old);
	if (old->sa_handler != SIG_DFL)
		return;
	sa.sa_handler = handler;
	sigemptyset(&sa.sa_mask);
	/* no SA_RESTART: poll must return for the loop to see the flag */
	sigaction(signo, &sa, NULL);
}

int uloop_run(void)
{
	struct sigaction old_int, old_term;

	uloop_init();
	/* an end asked for before the loop runs (a handler during start-up) does not end this run */
	uloop_cancelled = false;
	uloop_set_signal(SIGINT, uloop_signal_wake, &old_int);
	uloop_set_signal(SIGTERM, uloop_signal_wake, &old_term);

	while (!uloop_cancelled) {
		uloop_process_timeouts();
		if (uloop_cancelled)
			break;
		uloop_run_fds(uloop_next_timeout());
	}

	sigaction(SIGINT, &old_int, NULL);
	sigaction(SIGTERM, &old_term, NULL);
	return 0;
}

void uloop_done(void)
{
	while (!list_empty(&timeouts))
		uloop_timeout_cancel(list_first_entry(&timeouts, struct uloop_timeout, list));
	while (n_fds > 0)
		uloop_fd_delete(fds[0]);

	free(fds);
	free(cur_fds);
	free(cur_pfds);
	fds = cur_fds = NULL;
	cur_pfds = NULL;
	n_fds = max_fds = max_cur_fds = max_cur_pfds = 0;

	for (int i = 0; i < 2; i++) {
		if (wake_pipe[i] >= 0)
			close(wake_pipe[i]);
		wake_pipe[i] = -1;
	}
}
