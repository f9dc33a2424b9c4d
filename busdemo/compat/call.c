/*
 * busdemo-call: calls a method on the bus for tests, prints the reply as
 * JSON and then copies the lines streamed through a returned descriptor to
 * standard output.
 *
 *   busdemo-call [-s socket] [-t seconds] [-n lines] <object> <method> [<json object>]
 *   busdemo-call [-s socket] [-t seconds] list
 *
 * -t bounds the wait for the answer (default 30 s); -n stops after that many
 * streamed lines and closes the descriptor, as a caller losing interest does.
 * Strings and integers are the argument and reply types understood.
 */
#include <errno.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <json-c/json.h>
#include <libubox/blobmsg.h>
#include <libubus.h>
#include "busw.h"

static int call_sock = -1;
static int call_timeout_ms = 30000;
static long call_max_lines;

static int call_usage(void)
{
	fprintf(stderr, "usage: busdemo-call [-s socket] [-t seconds] [-n lines] <object> <method> [<json>]\n"
			"       busdemo-call [-s socket] [-t seconds] list\n");
	return 2;
}

static int call_fail(int status)
{
	fprintf(stderr, "Command failed: %s\n", ubus_strerror(status));
	return status;
}

/* One message within the time limit; the status to fail with otherwise. */
static int call_recv(struct busw_msg *msg)
{
	struct pollfd pfd = { .fd = call_sock, .events = POLLIN };
	int n;

	do
		n = poll(&pfd, 1, call_timeout_ms);
	while (n < 0 && errno == EINTR);
	if (n == 0)
		return UBUS_STATUS_TIMEOUT;
	if (n < 0 || busw_recv(call_sock, msg) < 0)
		return UBUS_STATUS_CONNECTION_FAILED;
	return UBUS_STATUS_OK;
}

static int call_add_arg(struct blob_buf *b, const char *name, struct json_object *val)
{
	switch (json_object_get_type(val)) {
	case json_type_string:
		return blobmsg_add_string(b, name, json_object_get_string(val));
	case json_type_int:
		return blobmsg_add_u32(b, name, (uint32_t)json_object_get_int(val));
	default:
		return -1;
	}
}

static int call_parse_args(struct blob_buf *b, const char *text)
{
	struct json_object *obj = json_tokener_parse(text);
	int ret = 0;

	if (!obj || !json_object_is_type(obj, json_type_object)) {
		json_object_put(obj);
		return -1;
	}
	json_object_object_foreach(obj, key, val) {
		if (call_add_arg(b, key, val) < 0)
			ret = -1;
	}
	json_object_put(obj);
	return ret;
}

static void call_print_reply(struct blob_attr *data)
{
	struct json_object *obj = json_object_new_object();
	struct blob_attr *cur;
	size_t rem;

	blobmsg_for_each_attr(cur, data, rem) {
		if (!blobmsg_check_attr(cur, false))
			break;
		if (blobmsg_type(cur) == BLOBMSG_TYPE_STRING)
			json_object_object_add(obj, blobmsg_name(cur), json_object_new_string(blobmsg_get_string(cur)));
		else if (blobmsg_type(cur) == BLOBMSG_TYPE_INT32)
			json_object_object_add(obj, blobmsg_name(cur),
					       json_object_new_int((int32_t)blobmsg_get_u32(cur)));
	}
	printf("%s\n", json_object_to_json_string_ext(obj, JSON_C_TO_STRING_PLAIN | JSON_C_TO_STRING_NOSLASHESCAPE));
	fflush(stdout);
	json_object_put(obj);
}

static void call_print_names(struct blob_attr *data)
{
	struct blob_attr *cur;
	size_t rem;

	blobmsg_for_each_attr(cur, data, rem) {
		if (!blobmsg_check_attr(cur, true))
			break;
		printf("%s\n", blobmsg_name(cur));
	}
	fflush(stdout);
}

/* Copies lines from fd until it ends or call_max_lines (if set) have been copied. */
static void call_stream(int fd)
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
		while (len < n && (!call_max_lines || lines < call_max_lines))
			if (buf[len++] == '\n')
				lines++;
		fwrite(buf, 1, (size_t)len, stdout);
		fflush(stdout);
		if (call_max_lines && lines >= call_max_lines)
			break;
	}
	close(fd);
}

/* Prints DATA messages for seq until its STATUS; returns the status and keeps its descriptor in *fd. */
static int call_wait(uint32_t seq, bool names, int *fd)
{
	for (;;) {
		struct busw_msg msg;
		int ret = call_recv(&msg);

		if (ret)
			return ret;
		if (msg.hdr.seq == seq && msg.hdr.type == BUSW_DATA) {
			struct blob_attr *data = busw_blob(&msg, 0);

			if (names)
				call_print_names(data);
			else
				call_print_reply(data);
		} else if (msg.hdr.seq == seq && msg.hdr.type == BUSW_STATUS) {
			*fd = msg.fd;
			msg.fd = -1;
			ret = msg.hdr.status;
			busw_msg_free(&msg);
			return ret;
		}
		busw_msg_free(&msg);
	}
}

static int call_list(void)
{
	struct busw_hdr hdr = { .type = BUSW_LIST, .seq = 1 };
	int fd = -1;
	int ret;

	if (busw_send(call_sock, &hdr, NULL, 0, -1) < 0)
		return call_fail(UBUS_STATUS_CONNECTION_FAILED);
	ret = call_wait(hdr.seq, true, &fd);
	if (fd >= 0)
		close(fd);
	return ret ? call_fail(ret) : 0;
}

static int call_invoke(const char *object, const char *method, const char *args)
{
	struct busw_hdr hdr = { .type = BUSW_INVOKE, .seq = 1 };
	struct blob_buf target = { 0 }, data = { 0 };
	struct iovec iov[2];
	int fd = -1;
	int ret;

	blob_buf_init(&target, 0);
	blobmsg_add_string(&target, "object", object);
	blobmsg_add_string(&target, "method", method);
	blob_buf_init(&data, 0);
	if (args && call_parse_args(&data, args) < 0) {
		fprintf(stderr, "Failed to parse message data\n");
		blob_buf_free(&target);
		blob_buf_free(&data);
		return UBUS_STATUS_PARSE_ERROR;
	}

	iov[0] = busw_iov_blob(target.head);
	iov[1] = busw_iov_blob(data.head);
	ret = busw_send(call_sock, &hdr, iov, 2, -1) < 0 ? UBUS_STATUS_CONNECTION_FAILED : 0;
	blob_buf_free(&target);
	blob_buf_free(&data);
	if (!ret)
		ret = call_wait(hdr.seq, false, &fd);
	if (ret) {
		if (fd >= 0)
			close(fd);
		return call_fail(ret);
	}
	if (fd >= 0)
		call_stream(fd);
	return 0;
}

int main(int argc, char **argv)
{
	const char *path = NULL;
	struct ubus_context *ctx;
	int ch, ret;

	while ((ch = getopt(argc, argv, "s:t:n:")) != -1) {
		switch (ch) {
		case 's':
			path = optarg;
			break;
		case 't':
			call_timeout_ms = atoi(optarg) * 1000;
			break;
		case 'n':
			call_max_lines = atol(optarg);
			break;
		default:
			return call_usage();
		}
	}
	argc -= optind;
	argv += optind;
	if (argc < 1 || (strcmp(argv[0], "list") != 0 && (argc < 2 || argc > 3)))
		return call_usage();

	ctx = ubus_connect(path);
	if (!ctx) {
		fprintf(stderr, "Failed to connect to ubus\n");
		return 255;
	}
	call_sock = ctx->sock.fd;

	if (!strcmp(argv[0], "list"))
		ret = call_list();
	else
		ret = call_invoke(argv[0], argv[1], argc > 2 ? argv[2] : NULL);

	ubus_free(ctx);
	return ret;
}
