// SPDX-License-Identifier: ISC
/*
 * busdemo-fdcall: calls a bus method like `ubus call` and then reads the
 * descriptor the call handed over, which the ubus CLI closes on receipt:
 *
 *   busdemo-fdcall [-s socket] [-t seconds] [-f | -n lines | -k] call <path> <method> [<message>]
 *
 * The reply, the error texts and the exit statuses are the CLI's (stderr not
 * a terminal). -f copies the descriptor to standard output until it ends, -n
 * does so for that many lines and then closes it (a caller losing interest),
 * -k keeps it open without reading until the program is ended.
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <libubox/blobmsg_json.h>
#include <libubus.h>

#include "linecopy.h"

enum stream_mode {
	STREAM_CLOSE,
	STREAM_FOLLOW,
	STREAM_KEEP
};

static enum stream_mode stream_mode = STREAM_CLOSE;
static long max_lines;
static int handed_fd = -1;

static int fdcall_usage(void)
{
	fprintf(stderr,
		"usage: busdemo-fdcall [-s socket] [-t seconds] [-f | -n lines | -k] "
		"call <path> <method> [<message>]\n");
	return 2;
}

static int fdcall_error(int argc, char **argv, int status)
{
	fprintf(stderr, "Command failed: ubus call ");
	for (int i = 0; i < argc; i++)
		fprintf(stderr, "%s ", argv[i]);
	fprintf(stderr, "(%s)\n", ubus_strerror(status));
	return -status;
}

static void fdcall_data(struct ubus_request *req, int type, struct blob_attr *msg)
{
	char *text;

	(void)req;
	(void)type;
	if (!msg)
		return;
	text = blobmsg_format_json_indent(msg, true, 0);
	if (text)
		printf("%s\n", text);
	fflush(stdout);
	free(text);
}

/* Only the first descriptor counts; the library hands each one over once. */
static void fdcall_fd(struct ubus_request *req, int fd)
{
	(void)req;
	if (handed_fd < 0)
		handed_fd = fd;
	else
		close(fd);
}

static int fdcall_call(struct ubus_context *ctx, int argc, char **argv, int timeout_s)
{
	static struct blob_buf b;
	struct ubus_request req;
	uint32_t id;
	int ret;

	blob_buf_init(&b, 0);
	if (argc == 3 && !blobmsg_add_json_from_string(&b, argv[2]))
		return fdcall_error(argc, argv, UBUS_STATUS_PARSE_ERROR);
	ret = ubus_lookup_id(ctx, argv[0], &id);
	if (ret)
		return ret;

	ret = ubus_invoke_async(ctx, id, argv[1], b.head, &req);
	if (ret)
		return fdcall_error(argc, argv, ret);
	req.data_cb = fdcall_data;
	req.fd_cb = fdcall_fd;
	ret = ubus_complete_request(ctx, &req, timeout_s * 1000);
	if (ret) {
		if (handed_fd >= 0)
			close(handed_fd);
		return fdcall_error(argc, argv, ret);
	}

	if (handed_fd >= 0) {
		if (stream_mode == STREAM_FOLLOW)
			linecopy(handed_fd, max_lines);
		else if (stream_mode == STREAM_KEEP)
			for (;;)
				pause();
		close(handed_fd);
	}
	return 0;
}

int main(int argc, char **argv)
{
	const char *path = NULL;
	struct ubus_context *ctx;
	int timeout_s = 30;
	int ch, ret;

	while ((ch = getopt(argc, argv, "s:t:fn:k")) != -1) {
		switch (ch) {
		case 's':
			path = optarg;
			break;
		case 't':
			timeout_s = atoi(optarg);
			break;
		case 'f':
			stream_mode = STREAM_FOLLOW;
			break;
		case 'n':
			stream_mode = STREAM_FOLLOW;
			max_lines = atol(optarg);
			if (max_lines < 1)
				return fdcall_usage();
			break;
		case 'k':
			stream_mode = STREAM_KEEP;
			break;
		default:
			return fdcall_usage();
		}
	}
	argc -= optind;
	argv += optind;
	if (argc < 3 || argc > 4 || strcmp(argv[0], "call"))
		return fdcall_usage();

	ctx = ubus_connect(path);
	if (!ctx) {
		fprintf(stderr, "Failed to connect to ubus\n");
		return -1;
	}
	ret = fdcall_call(ctx, argc - 1, argv + 1, timeout_s);
	if (ret > 0)
		fprintf(stderr, "Command failed: %s\n", ubus_strerror(ret));
	ubus_free(ctx);
	return ret;
}
