/*
 * busdemo: publishes the bus object "test" whose method "hello" answers
 * after a second and then streams numbered lines to the caller over a pipe,
 * one per second, until the caller stops reading.
 */
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <libubox/blobmsg.h>
#include <libubox/list.h>
#include <libubox/uloop.h>
#include <libubox/utils.h>
#include <libubus.h>

#define HELLO_DELAY_MS 1000
#define HELLO_LINE_INTERVAL_MS 1000

static struct ubus_context *ctx;
static struct ubus_subscriber test_event;
static struct blob_buf b;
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

/* One call to "hello", from its deferral until its stream ends. */
struct hello_request {
	struct list_head list;
	struct ubus_request_data req;
	struct uloop_timeout timeout;
	int fd;
	int idx;
	char data[];
};

static void hello_free(struct hello_request *hreq)
{
	list_del(&hreq->list);
	uloop_timeout_cancel(&hreq->timeout);
	if (hreq->fd >= 0)
		close(hreq->fd);
	free(hreq);
}

static void hello_line(struct uloop_timeout *t)
{
	struct hello_request *hreq = container_of(t, struct hello_request, timeout);

	/* SIGPIPE is ignored, so a reader that has gone away shows up here as a failed write */
	if (dprintf(hreq->fd, "msg%d: %s\n", ++hreq->idx, hreq->data) < 0) {
		hello_free(hreq);
		return;
	}
	uloop_timeout_set(&hreq->timeout, HELLO_LINE_INTERVAL_MS);
}

static void hello_reply(struct uloop_timeout *t)
{
	struct hello_request *hreq = container_of(t, struct hello_request, timeout);
	int fds[2];

	blob_buf_init(&b, 0);
	blobmsg_add_string(&b, "message", hreq->data);
	ubus_send_reply(ctx, &hreq->req, b.head);

	if (pipe(fds) == -1) {
		fprintf(stderr, "Failed to create pipe\n");
		/* the reply is out, but the caller still waits for the completion */
		ubus_complete_deferred_request(ctx, &hreq->req, UBUS_STATUS_UNKNOWN_ERROR);
		hello_free(hreq);
		return;
	}

	ubus_request_set_fd(ctx, &hreq->req, fds[0]);
	ubus_complete_deferred_request(ctx, &hreq->req, 0);
	hreq->fd = fds[1];

	hreq->timeout.cb = hello_line;
	hello_line(t);
}

static int hello(struct ubus_context *ctx, struct ubus_object *obj, struct ubus_request_data *req,
		 const char *method, struct blob_attr *msg)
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
	hreq = calloc(1, sizeof(*hreq) + len);
	if (!hreq)
		return UBUS_STATUS_UNKNOWN_ERROR;

	hreq->fd = -1;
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

static void busdemo_serve(void)
{
	int ret;

	ret = ubus_add_object(ctx, &test_object);
	if (ret)
		fprintf(stderr, "Failed to add object: %s\n", ubus_strerror(ret));

	ret = ubus_register_subscriber(ctx, &test_event);
	if (ret)
		fprintf(stderr, "Failed to add watch handler: %s\n", ubus_strerror(ret));

	uloop_run();

	while (!list_empty(&hello_requests))
		hello_free(list_first_entry(&hello_requests, struct hello_request, list));
}

int main(int argc, char **argv)
{
	const char *ubus_socket = NULL;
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

	ctx = ubus_connect(ubus_socket);
	if (!ctx) {
		fprintf(stderr, "Failed to connect to ubus\n");
		return 255;
	}

	ubus_add_uloop(ctx);
	busdemo_serve();

	ubus_free(ctx);
	uloop_done();

	return 0;
}
