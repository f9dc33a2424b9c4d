// SPDX-License-Identifier: ISC
/* Message framing with descriptor passing. */
#include <errno.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>
#include "busw.h"

// Sends and receives whole messages over a stream socket, which may split or join writes at any
// byte. Sending puts the header in front of the caller's pieces and repeats sendmsg until all is
// out; receiving reads exactly one header, checks it, then reads exactly the payload it announces.
// The three receive calls share one routine and differ only in deadline and in how a signal is
// treated. A received message owns its payload and descriptor until busw_msg_free.
#define BUSW_MAX_IOV 8
// Room for more than the one descriptor a message may carry, so that extra ones arrive and can be
// closed.
#define BUSW_MAX_FDS 4

// Drops what a short write has sent. With a 28-byte header and 12 bytes of payload, 30 sent bytes
// remove the header entry and leave 10 bytes of payload, starting at offset 2.
static void busw_advance(struct iovec **iov, int *iovcnt, size_t sent)
{
	while (*iovcnt > 0 && sent >= (*iov)->iov_len) {
		sent -= (*iov)->iov_len;
		(*iov)++;
		(*iovcnt)--;
	}
	if (*iovcnt > 0) {
		(*iov)->iov_base = (char *)(*iov)->iov_base + sent;
		(*iov)->iov_len -= sent;
	}
}

int busw_send(int sock, struct busw_hdr *hdr, const struct iovec *iov, int iovcnt, int fd)
{
	union {
		struct cmsghdr align;
		char buf[CMSG_SPACE(sizeof(int))];
	} ctl;
	// A private copy, because busw_advance changes the entries and the caller's array is const.
	struct iovec vec[BUSW_MAX_IOV + 1], *pos = vec;
	struct msghdr mh = { 0 };
	int n = iovcnt + 1;

	if (iovcnt > BUSW_MAX_IOV)
		return -1;

	// Magic and length are written into the caller's header; the length counts the payload alone.
	hdr->magic = BUSW_MAGIC;
	hdr->len = 0;
	vec[0].iov_base = hdr;
	vec[0].iov_len = sizeof(*hdr);
	for (int i = 0; i < iovcnt; i++) {
		vec[i + 1] = iov[i];
		hdr->len += (uint32_t)iov[i].iov_len;
	}

	if (fd >= 0) {
		struct cmsghdr *cmsg;

		memset(&ctl, 0, sizeof(ctl));
		mh.msg_control = ctl.buf;
		mh.msg_controllen = sizeof(ctl.buf);
		cmsg = CMSG_FIRSTHDR(&mh);
		cmsg->cmsg_level = SOL_SOCKET;
		cmsg->cmsg_type = SCM_RIGHTS;
		cmsg->cmsg_len = CMSG_LEN(sizeof(int));
		memcpy(CMSG_DATA(cmsg), &fd, sizeof(int));
	}

	while (n > 0) {
		ssize_t sent;

		mh.msg_iov = pos;
		mh.msg_iovlen = (size_t)n;
		sent = sendmsg(sock, &mh, MSG_NOSIGNAL);
		if (sent < 0 && errno == EINTR)
			continue;
		if (sent < 0)
			return -1;
		/* the descriptor went with the first bytes */
		mh.msg_control = NULL;
		mh.msg_controllen = 0;
		busw_advance(&pos, &n, (size_t)sent);
	}
	return 0;
}

/* musl's CMSG_NXTHDR compares a size with a pointer difference. */
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wsign-compare"
static struct cmsghdr *busw_next_cmsg(struct msghdr *mh, struct cmsghdr *c)
{
	return CMSG_NXTHDR(mh, c);
}
#pragma GCC diagnostic pop

/* Keeps the first descriptor that arrives, closes any others. */
static void busw_take_fds(struct msghdr *mh, int *fd)
{
	for (struct cmsghdr *c = CMSG_FIRSTHDR(mh); c; c = busw_next_cmsg(mh, c)) {
		size_t n;

		if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS)
			continue;
		// cmsg_len includes the control header, so that is taken off first: 8 remaining bytes are
		// two 4-byte descriptors.
		n = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
		for (size_t i = 0; i < n; i++) {
			int got;

			memcpy(&got, CMSG_DATA(c) + i * sizeof(int), sizeof(int));
			// fd is kept across all reads of one message, so a descriptor arriving with a later
			// part is closed if one is already held.
			if (*fd < 0)
				*fd = got;
			else
				close(got);
		}
	}
}

static long long busw_now_ms(void)
{
	struct timespec ts;

	// The monotonic clock keeps a deadline in place when the system time is changed.
	clock_gettime(CLOCK_MONOTONIC, &ts);
	return (long long)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

/* Waits until sock is readable or the deadline (ms, -1 for none) has passed. 0 or -1. */
static int busw_wait(int sock, long long deadline)
{
	struct pollfd pfd = { .fd = sock, .events = POLLIN };
	int n;

	// Without a deadline there is no poll; the recvmsg that follows does the blocking.
	if (deadline < 0)
		return 0;
	do {
		long long left = deadline - busw_now_ms();

		// A negative timeout would make poll wait forever; zero still accepts data that is already
		// there.
		if (left < 0)
			left = 0;
		n = poll(&pfd, 1, (int)left);
	} while (n < 0 && errno == EINTR);
	return n > 0 ? 0 : -1;
}

static int busw_read_full(int sock, void *buf, size_t len, int *fd, long long deadline, bool intr)
{
	size_t got = 0;

	while (got < len) {
		union {
			struct cmsghdr align;
			char buf[CMSG_SPACE(sizeof(int) * BUSW_MAX_FDS)];
		} ctl;
		// Asks for no more than is missing, so the start of the next message stays in the socket.
		struct iovec iov = { (char *)buf + got, len - got };
		struct msghdr mh = { 0 };
		ssize_t n;

		if (busw_wait(sock, deadline) < 0)
			return -1;
		mh.msg_iov = &iov;
		mh.msg_iovlen = 1;
		mh.msg_control = ctl.buf;
		mh.msg_controllen = sizeof(ctl.buf);
		n = recvmsg(sock, &mh, MSG_CMSG_CLOEXEC);
		// With intr set, EINTR falls through to the failure below and errno still tells the caller
		// why.
		if (n < 0 && errno == EINTR && !intr)
			continue;
		if (n <= 0)
			return -1;
		busw_take_fds(&mh, fd);
		got += (size_t)n;
	}
	return 0;
}

static int busw_recv_msg(int sock, struct busw_msg *msg, long long deadline, bool intr)
{
	memset(msg, 0, sizeof(*msg));
	// Set before anything can fail: busw_msg_free closes any fd from 0 up, and memset left it 0.
	msg->fd = -1;

	if (busw_read_full(sock, &msg->hdr, sizeof(msg->hdr), &msg->fd, deadline, intr) < 0)
		goto fail;
	// Checked before allocating, so the length is bounded. After a failure the position in the
	// stream is lost, and the connection cannot be used further.
	if (msg->hdr.magic != BUSW_MAGIC || msg->hdr.len > BUSW_MAX_PAYLOAD || msg->hdr.len % BLOB_ATTR_ALIGN)
		goto fail;
	if (msg->hdr.len) {
		msg->data = malloc(msg->hdr.len);
		if (!msg->data || busw_read_full(sock, msg->data, msg->hdr.len, &msg->fd, deadline, intr) < 0)
			goto fail;
	}
	return 0;

fail:
	busw_msg_free(msg);
	return -1;
}

int busw_recv_timed(int sock, struct busw_msg *msg, int timeout_ms)
{
	// Turned into one absolute deadline, so header and payload share the time limit.
	return busw_recv_msg(sock, msg, timeout_ms < 0 ? -1 : busw_now_ms() + timeout_ms, false);
}

int busw_recv(int sock, struct busw_msg *msg)
{
	return busw_recv_msg(sock, msg, -1, false);
}

int busw_recv_intr(int sock, struct busw_msg *msg)
{
	return busw_recv_msg(sock, msg, -1, true);
}

bool busw_readable(int sock)
{
	struct pollfd pfd = { .fd = sock, .events = POLLIN };
	int n;

	do
		n = poll(&pfd, 1, 0);
	while (n < 0 && errno == EINTR);
	// A poll error counts as readable too, leaving the next read to report it.
	return n != 0;
}

void busw_msg_free(struct busw_msg *msg)
{
	if (msg->fd >= 0)
		close(msg->fd);
	free(msg->data);
	// Reset so that a second call does nothing.
	msg->fd = -1;
	msg->data = NULL;
}

// Counts index down while stepping over containers that fit in the remaining length. The result
// points into msg->data and is valid only until the message is freed.
struct blob_attr *busw_blob(const struct busw_msg *msg, int index)
{
	struct blob_attr *attr = msg->data;
	size_t rem = msg->hdr.len;

	for (; blob_fits(attr, rem); rem -= blob_step(attr, rem), attr = blob_next(attr))
		if (index-- == 0)
			return attr;
	return NULL;
}
