// SPDX-License-Identifier: ISC
/*
 * busdemo: publishes the bus object "test" whose method "hello" answers
 * after a second and then streams numbered lines to the caller over a pipe,
 * one per second, until the caller stops reading.
 */
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdbool.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <libubox/blobmsg.h>
#include <libubox/list.h>
#include <libubox/uloop.h>
#include <libubox/utils.h>
#include <libubus.h>

#define HELLO_DELAY_MS 1000
#define HELLO_LINE_INTERVAL_MS 1000
/* How often to try the bus again while its daemon is away. */
#define BUS_RETRY_MS 1000
/*
 * The library waits for its daemon without a limit: for the greeting and for
 * the answer to every request. A daemon that accepts and then says nothing
 * (stopped, hung, or not this bus) would hold busdemo for ever, and with it
 * every stream, so each stretch of talk with the daemon is bounded: at
 * start-up (connect, object and subscriber) by BUS_START_MS, a reconnect and
 * the goodbye at the end by BUS_WAIT_MS, since the streams wait for those.
 * A local daemon answers in well under a millisecond.
 */
#define BUS_START_MS 5000
#define BUS_WAIT_MS 500
/* Once a bound has run out, how often a wait that began after it is cut short too. */
#define BUS_CUT_REPEAT_MS 50
/* Room for "msg%d: " and "\n" around the text. */
#define HELLO_LINE_EXTRA 24

static const char *ubus_socket;
static struct ubus_context *ctx;
static struct ubus_subscriber test_event;
static struct blob_buf b;
static struct uloop_timeout reconnect_timer;
/* Connected, with the ids the current daemon gave; the context keeps the last daemon's after a failed reconnect. */
static bool bus_up;
static volatile sig_atomic_t bus_bounded;
/* Records still deferred or streaming, so they can be let go when the loop ends. */
static LIST_HEAD(hello_requests);

enum {
	HELLO_ID,
	HELLO_MSG,
	__HELLO_MAX
};

static const struct blobmsg_policy hello_policy[] = {
	[HELLO_ID] = { .name = "id", .type = BLOBMSG_TYPE_INT32 },
	[HELLO_MSG] = { .name = "msg", .type = BLOBMSG_TYPE_STRING },
};

/*
 * One call to "hello", from its deferral until its stream ends. The write
 * end of the pipe is non-blocking: a line that does not fit waits in
 * line[] for the pipe to drain, watched by the loop, so a caller that keeps
 * the pipe without reading holds up only its own stream.
 */
struct hello_request {
	struct list_head list;
	struct ubus_request_data req;
	struct uloop_timeout timeout;
	struct uloop_fd stream; /* the pipe's write end; fd -1 while deferred */
	int idx;
	size_t line_len;
	size_t line_done;
	char *line;
	char data[];
};

static void hello_free(struct hello_request *hreq)
{
	list_del(&hreq->list);
	uloop_timeout_cancel(&hreq->timeout);
	uloop_fd_delete(&hreq->stream);
	if (hreq->stream.fd >= 0)
		close(hreq->stream.fd);
	free(hreq);
}

/* Writes what is left of the current line; the next one is due a second after it went out whole. */
static void hello_write(struct hello_request *hreq)
{
	while (hreq->line_done < hreq->line_len) {
		ssize_t n = write(hreq->stream.fd, hreq->line + hreq->line_done, hreq->line_len - hreq->line_done);

		if (n >= 0) {
			hreq->line_done += (size_t)n;
		} else if (errno == EAGAIN || errno == EWOULDBLOCK) {
			/* watched until it drains (again, if the loop dropped it on an error); unwatched it would hang */
			if (!hreq->stream.registered && uloop_fd_add(&hreq->stream, ULOOP_WRITE) < 0)
				hello_free(hreq);
			return;
		} else if (errno != EINTR) {
			/* SIGPIPE is ignored, so a reader that has gone away shows up here */
			hello_free(hreq);
			return;
		}
	}
	uloop_fd_delete(&hreq->stream);
	uloop_timeout_set(&hreq->timeout, HELLO_LINE_INTERVAL_MS);
}

static void hello_writable(struct uloop_fd *u, unsigned int events)
{
	(void)events;
	hello_write(container_of(u, struct hello_request, stream));
}

static void hello_line(struct uloop_timeout *t)
{
	struct hello_request *hreq = container_of(t, struct hello_request, timeout);
	size_t size = strlen(hreq->data) + HELLO_LINE_EXTRA;
	int len = snprintf(hreq->line, size, "msg%d: %s\n", ++hreq->idx, hreq->data);

	hreq->line_len = len < 0 ? 0 : (size_t)len < size ? (size_t)len : size - 1;
	hreq->line_done = 0;
	hello_write(hreq);
}

/* Only our end is non-blocking: the caller's end is theirs to read either way. */
static int hello_pipe(int fds[2])
{
	int flags;

	if (pipe(fds) == -1)
		return -1;
	flags = fcntl(fds[1], F_GETFL);
	if (flags == -1 || fcntl(fds[1], F_SETFL, flags | O_NONBLOCK) == -1) {
		close(fds[0]);
		close(fds[1]);
		return -1;
	}
	return 0;
}

static void hello_reply(struct uloop_timeout *t)
{
	struct hello_request *hreq = container_of(t, struct hello_request, timeout);
	int fds[2];

	blob_buf_init(&b, 0);
	blobmsg_add_string(&b, "message", hreq->data);
	ubus_send_reply(ctx, &hreq->req, b.head);

	if (hello_pipe(fds) == -1) {
		fprintf(stderr, "Failed to create pipe\n");
		/* the reply is out, but the caller still waits for the completion */
		ubus_complete_deferred_request(ctx, &hreq->req, UBUS_STATUS_UNKNOWN_ERROR);
		hello_free(hreq);
		return;
	}

	ubus_request_set_fd(ctx, &hreq->req, fds[0]);
	ubus_complete_deferred_request(ctx, &hreq->req, 0);
	hreq->stream.fd = fds[1];
	hreq->stream.cb = hello_writable;

	hreq->timeout.cb = hello_line;
	hello_line(t);
}

static int hello(struct ubus_context *ctx, struct ubus_object *obj, struct ubus_request_data *req, const char *method,
		 struct blob_attr *msg)
{
	static const char format[] = "%s received a message: %s";
	struct blob_attr *tb[__HELLO_MAX];
	struct hello_request *hreq;
	const char *msgstr = "(unknown)";
	size_t len;

	(void)method;
	blobmsg_parse(hello_policy, ARRAY_SIZE(hello_policy), tb, blob_data(msg), blob_len(msg));
	if (tb[HELLO_MSG])
		msgstr = blobmsg_get_string(tb[HELLO_MSG]);

	len = sizeof(format) + strlen(obj->name) + strlen(msgstr);
	hreq = calloc(1, sizeof(*hreq) + len + len + HELLO_LINE_EXTRA);
	if (!hreq)
		return UBUS_STATUS_UNKNOWN_ERROR;

	hreq->stream.fd = -1;
	hreq->line = hreq->data + len;
	list_add_tail(&hreq->list, &hello_requests);
	snprintf(hreq->data, len, format, obj->name, msgstr);
	ubus_defer_request(ctx, req, &hreq->req);
	hreq->timeout.cb = hello_reply;
	uloop_timeout_set(&hreq->timeout, HELLO_DELAY_MS);

	return 0;
}

static const struct ubus_method test_methods[] = {
	UBUS_METHOD("hello", hello, hello_policy),
};

static struct ubus_object_type test_object_type = UBUS_OBJECT_TYPE("test", test_methods);

static struct ubus_object test_object = {
	.name = "test",
	.type = &test_object_type,
	.methods = test_methods,
	.n_methods = ARRAY_SIZE(test_methods),
};

/*
 * A bound ran out. A wait in a system call (connect, the greeting's read)
 * ends with EINTR, as no handler restarts it; the library's wait for an answer
 * polls again on EINTR, so the socket it waits on is shut: it then sees the
 * connection end.
 */
static void bus_deadline(int signo)
{
	(void)signo;
	if (bus_bounded && ctx && ctx->sock.fd >= 0)
		shutdown(ctx->sock.fd, SHUT_RDWR);
}

/* Bounds what follows by ms (0 lifts the bound). */
static void bus_bound(int ms)
{
	struct itimerval it = { { 0, 0 }, { 0, 0 } };

	bus_bounded = 0;
	if (ms) {
		it.it_value.tv_sec = ms / 1000;
		it.it_value.tv_usec = ms % 1000 * 1000;
		it.it_interval.tv_usec = BUS_CUT_REPEAT_MS * 1000;
		bus_bounded = 1;
	}
	setitimer(ITIMER_REAL, &it, NULL);
}

static void busdemo_add_object(void)
{
	int ret = ubus_add_object(ctx, &test_object);

	if (ret)
		fprintf(stderr, "Failed to add object: %s\n", ubus_strerror(ret));
}

static void busdemo_add_subscriber(void)
{
	int ret = ubus_register_subscriber(ctx, &test_event);

	if (ret)
		fprintf(stderr, "Failed to add watch handler: %s\n", ubus_strerror(ret));
}

/* Calls still in their first second, as opposed to streams (which no longer need the bus). */
static void busdemo_drop_deferred(void)
{
	struct list_head *pos = hello_requests.next;

	while (pos != &hello_requests) {
		struct hello_request *hreq = list_entry(pos, struct hello_request, list);

		pos = pos->next;
		if (hreq->stream.fd < 0)
			hello_free(hreq);
	}
}

static void busdemo_reconnect(struct uloop_timeout *t)
{
	bus_bound(BUS_WAIT_MS);
	if (ubus_reconnect(ctx, ubus_socket) != UBUS_STATUS_OK) {
		bus_bound(0);
		uloop_timeout_set(t, BUS_RETRY_MS);
		return;
	}
	bus_up = true;
	ubus_add_uloop(ctx);
	/* reconnecting adds the objects again; one the new daemon refused is added once more to say why */
	if (!test_object.id)
		busdemo_add_object();
	if (!test_event.obj.id)
		busdemo_add_subscriber();
	/* a daemon that fell silent meanwhile shows up as a lost connection, and the next try comes */
	bus_bound(0);
}

/*
 * The daemon went away. Streams go on over their pipes; calls still waiting
 * for their reply came through that daemon, and their callers' connections
 * ended with it, so they are dropped rather than answered to whoever has
 * their ids on the next daemon. Then reconnect, at once and then every
 * BUS_RETRY_MS, until a daemon answers.
 */
static void busdemo_connection_lost(struct ubus_context *lost)
{
	bus_up = false;
	uloop_fd_delete(&lost->sock);
	busdemo_drop_deferred();
	/* lost inside a bounded stretch (the library reports it from its wait): the loop tries again */
	if (bus_bounded)
		uloop_timeout_set(&reconnect_timer, BUS_RETRY_MS);
	else
		busdemo_reconnect(&reconnect_timer);
}

/*
 * Callers whose call is still in its first second get an error now instead of
 * waiting out their timeout: those of the calls we have read, and those the
 * daemon passed on that we have not (the signal came first). The daemon reads
 * in order, and drops what a client sent but it has not read yet once it sees
 * the client hang up; it answers a request after everything it sent us before
 * it. So: a request that draws in every call passed on so far (taking the
 * subscriber off the bus: nothing can be called on it), the errors, then a
 * request whose answer means they have been taken (taking the object off;
 * not before the errors: the daemon passes on a completion only for an object
 * that is still there). The loop has ended, so the socket leaves it: the
 * library then serves the calls that arrive while it waits for an answer.
 */
static void busdemo_finish(void)
{
	uloop_timeout_cancel(&reconnect_timer);
	if (bus_up) {
		uloop_fd_delete(&ctx->sock);
		bus_bound(BUS_WAIT_MS);
		if (test_event.obj.id)
			ubus_remove_object(ctx, &test_event.obj);
		bus_bound(0);
	}
	while (!list_empty(&hello_requests)) {
		struct hello_request *hreq = list_first_entry(&hello_requests, struct hello_request, list);

		if (hreq->stream.fd < 0)
			ubus_complete_deferred_request(ctx, &hreq->req, UBUS_STATUS_UNKNOWN_ERROR);
		hello_free(hreq);
	}
	if (!bus_up)
		return;
	bus_bound(BUS_WAIT_MS);
	if (test_object.id)
		ubus_remove_object(ctx, &test_object);
	bus_bound(0);
}

static void busdemo_serve(void)
{
	ctx->connection_lost = busdemo_connection_lost;
	reconnect_timer.cb = busdemo_reconnect;

	uloop_run();

	busdemo_finish();
}

int main(int argc, char **argv)
{
	struct sigaction sa = { 0 };
	int ch;

	while ((ch = getopt(argc, argv, "cs:")) != -1) {
		switch (ch) {
		case 's':
			ubus_socket = optarg;
			break;
		default:
			/* -c has no effect; unknown options were reported by getopt */
			break;
		}
	}

	uloop_init();
	signal(SIGPIPE, SIG_IGN);
	/* no SA_RESTART: the bound's signal is to end the wait it lands in */
	sa.sa_handler = bus_deadline;
	sigemptyset(&sa.sa_mask);
	sigaction(SIGALRM, &sa, NULL);

	bus_bound(BUS_START_MS);
	ctx = ubus_connect(ubus_socket);
	if (!ctx) {
		bus_bound(0);
		fprintf(stderr, "Failed to connect to ubus\n");
		return 255;
	}
	bus_up = true;
	ubus_add_uloop(ctx);
	busdemo_add_object();
	busdemo_add_subscriber();
	bus_bound(0);

	busdemo_serve();

	ubus_free(ctx);
	uloop_done();

	return 0;
}
