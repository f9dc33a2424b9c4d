// SPDX-License-Identifier: ISC
/*
 * busdemo-call: the bus's command line client for tests. Its commands,
 * output, error texts and exit statuses are those of the device's bus client:
 *
 *   busdemo-call [-s socket] [-t seconds] [-S] [-v] list [<path>]
 *   busdemo-call [-s socket] [-t seconds] [-S] [-f | -n lines | -k] call <path> <method> [<message>]
 *   busdemo-call [-s socket] monitor
 *
 * -t bounds the wait for a call's answer (default 30 s, 0 none); -S prints a
 * reply on one line and no error texts; -v lists ids and method signatures
 * too. A descriptor that a call hands over is closed on receipt, as the
 * device's client does; our own options read it instead: -f copies it to
 * standard output until it ends, -n does so for that many lines and then
 * closes it (a caller losing interest), -k keeps it open without reading
 * until the tool is ended. monitor prints the daemon's traffic with every
 * other client, a message a line, until the daemon goes away.
 */
#include <inttypes.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <libubox/blobmsg_json.h>
#include <libubus.h>
#include "busw.h"
#include "linecopy.h"

enum stream_mode {
	STREAM_CLOSE,
	STREAM_FOLLOW,
	STREAM_KEEP
};

static int call_sock = -1;
static int call_timeout_s = 30;
static bool call_simple;
static bool call_verbose;
static enum stream_mode call_stream_mode = STREAM_CLOSE;
static long call_max_lines;
static uint32_t call_seq;

/* A command line the command cannot take: the usage, and exit status 254. */
#define CALL_USAGE (-2)

/* Whatever went wrong on the command line: all of it, as the device's client shows it. */
static int call_usage(const char *prog)
{
	fprintf(stderr,
		"Usage: %s [<options>] <command> [arguments...]\n"
		"Options:\n"
		" -s <socket>:\t\tSet the unix domain socket to connect to\n"
		" -t <timeout>:\t\tSet the timeout (in seconds) for a command to complete\n"
		" -S:\t\t\tUse simplified output (for scripts)\n"
		" -v:\t\t\tMore verbose output\n"
		" -f:\t\t\t(for call): copy a handed-over descriptor to standard output\n"
		" -n <lines>:\t\t(for call): copy that many lines of it, then close it\n"
		" -k:\t\t\t(for call): keep it open unread until ended\n"
		"\n"
		"Commands:\n"
		" - list [<path>]\t\t\tList objects\n"
		" - call <path> <method> [<message>]\tCall an object method\n"
		" - monitor\t\t\t\tMonitor ubus traffic\n"
		"\n",
		prog);
	return 1;
}

/*
 * A failed request. For a script reading stderr: the command and its
 * arguments, then the reason, and 256 - status as exit status; on a terminal
 * and with -S the status alone, which main shows briefly (not with -S).
 */
static int call_error(const char *cmd, int argc, char **argv, int status)
{
	if (call_simple || isatty(STDERR_FILENO))
		return status;
	fprintf(stderr, "Command failed: ubus %s ", cmd);
	for (int i = 0; i < argc; i++)
		fprintf(stderr, "%s ", argv[i]);
	fprintf(stderr, "(%s)\n", ubus_strerror(status));
	return -status;
}

static long long call_now_ms(void)
{
	struct timespec ts;

	clock_gettime(CLOCK_MONOTONIC, &ts);
	return (long long)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

/* One message before the deadline (-1: none); the status to fail with otherwise. */
static int call_recv(struct busw_msg *msg, long long deadline)
{
	long long left = deadline - call_now_ms();

	if (deadline < 0)
		return busw_recv(call_sock, msg) == 0 ? UBUS_STATUS_OK : UBUS_STATUS_CONNECTION_FAILED;

	if (left <= 0)
		return UBUS_STATUS_TIMEOUT;
	if (busw_recv_timed(call_sock, msg, (int)(left > INT32_MAX ? INT32_MAX : left)) == 0)
		return UBUS_STATUS_OK;
	/* a quiet socket is a timeout, one with an end or garbage on it a lost connection */
	return call_now_ms() >= deadline && !busw_readable(call_sock) ? UBUS_STATUS_TIMEOUT
								      : UBUS_STATUS_CONNECTION_FAILED;
}

typedef void (*call_data_cb)(struct blob_attr *data, void *priv);

/*
 * Sends a request and hands its DATA messages to cb until its STATUS; keeps a
 * descriptor in *fd. Only a call's answer is waited for within the time limit
 * (as on the device, where a lookup waits as long as it takes).
 */
static int call_request(enum busw_type type, struct iovec *iov, int iovcnt, call_data_cb cb, void *priv, int *fd)
{
	struct busw_hdr hdr = { .type = type, .seq = ++call_seq };
	long long deadline =
		type == BUSW_INVOKE && call_timeout_s ? call_now_ms() + (long long)call_timeout_s * 1000 : -1;

	if (busw_send(call_sock, &hdr, iov, iovcnt, -1) < 0)
		return UBUS_STATUS_CONNECTION_FAILED;
	for (;;) {
		struct busw_msg msg;
		int ret = call_recv(&msg, deadline);

		if (ret)
			return ret;
		if (msg.hdr.seq == hdr.seq && msg.hdr.type == BUSW_DATA) {
			struct blob_attr *data = busw_blob(&msg, 0);

			if (data)
				cb(data, priv);
		} else if (msg.hdr.seq == hdr.seq && msg.hdr.type == BUSW_STATUS) {
			if (fd) {
				*fd = msg.fd;
				msg.fd = -1;
			}
			ret = msg.hdr.status;
			busw_msg_free(&msg);
			return ret;
		}
		busw_msg_free(&msg);
	}
}

enum {
	OBJ_PATH,
	OBJ_ID,
	OBJ_SIGNATURE,
	__OBJ_MAX
};

static const struct blobmsg_policy obj_policy[] = {
	[OBJ_PATH] = { .name = "path", .type = BLOBMSG_TYPE_STRING },
	[OBJ_ID] = { .name = "id", .type = BLOBMSG_TYPE_INT32 },
	[OBJ_SIGNATURE] = { .name = "signature", .type = BLOBMSG_TYPE_TABLE },
};

struct list_state {
	const char *pattern;
	bool prefix;
	bool found;
	bool print;
};

static bool call_path_matches(const struct list_state *st, const char *path)
{
	if (!st->pattern)
		return true;
	if (st->prefix)
		return !strncmp(st->pattern, path, strlen(st->pattern) - 1);
	return !strcmp(st->pattern, path);
}

/* Shows an argument's type (an int32 holding a blobmsg type) by name. */
static const char *call_type_name(void *priv, struct blob_attr *attr)
{
	static const char *const names[] = {
		[BLOBMSG_TYPE_ARRAY] = "\"Array\"",   [BLOBMSG_TYPE_TABLE] = "\"Table\"",
		[BLOBMSG_TYPE_STRING] = "\"String\"", [BLOBMSG_TYPE_INT64] = "\"Integer\"",
		[BLOBMSG_TYPE_INT32] = "\"Integer\"", [BLOBMSG_TYPE_INT16] = "\"Integer\"",
		[BLOBMSG_TYPE_INT8] = "\"Boolean\"",  [BLOBMSG_TYPE_DOUBLE] = "\"Double\"",
	};
	uint32_t type;

	(void)priv;
	if (blobmsg_type(attr) != BLOBMSG_TYPE_INT32)
		return NULL;
	type = blobmsg_get_u32(attr);
	return type < ARRAY_SIZE(names) && names[type] ? names[type] : "\"(unknown)\"";
}

static void call_list_object(struct blob_attr *data, void *priv)
{
	struct list_state *st = priv;
	struct blob_attr *tb[__OBJ_MAX], *cur;
	size_t rem;

	blobmsg_parse(obj_policy, __OBJ_MAX, tb, blob_data(data), blob_len(data));
	if (!tb[OBJ_PATH] || !call_path_matches(st, blobmsg_get_string(tb[OBJ_PATH])))
		return;
	st->found = true;
	if (!st->print)
		return;
	if (call_simple || !call_verbose) {
		printf("%s\n", blobmsg_get_string(tb[OBJ_PATH]));
		return;
	}
	printf("'%s' @%08" PRIx32 "\n", blobmsg_get_string(tb[OBJ_PATH]), tb[OBJ_ID] ? blobmsg_get_u32(tb[OBJ_ID]) : 0);
	blobmsg_for_each_attr (cur, tb[OBJ_SIGNATURE], rem) {
		char *text = blobmsg_format_json_with_cb(cur, false, call_type_name, NULL, -1);

		if (text)
			printf("\t%s\n", text);
		free(text);
	}
}

/* Objects whose path matches pattern (all for NULL; listing: a prefix when it ends in '*'): printed, or looked up. */
static int call_lookup(const char *pattern, bool print)
{
	struct list_state st = { .pattern = pattern, .print = print };
	size_t n = pattern ? strlen(pattern) : 0;

	st.prefix = print && n && pattern[n - 1] == '*';
	int ret = call_request(BUSW_LIST, NULL, 0, call_list_object, &st, NULL);

	fflush(stdout);
	if (ret)
		return ret;
	return pattern && !st.found ? UBUS_STATUS_NOT_FOUND : UBUS_STATUS_OK;
}

static void call_print_reply(struct blob_attr *data, void *priv)
{
	char *text = blobmsg_format_json_indent(data, true, call_simple ? -1 : 0);

	(void)priv;
	if (text)
		printf("%s\n", text);
	fflush(stdout);
	free(text);
}

static void call_stream(int fd)
{
	if (call_stream_mode == STREAM_FOLLOW)
		linecopy(fd, call_max_lines);
	else if (call_stream_mode == STREAM_KEEP)
		for (;;)
			pause();
	close(fd);
}

static int call_call(int argc, char **argv)
{
	struct blob_buf target = { 0 }, data = { 0 };
	struct iovec iov[2];
	int fd = -1;
	int ret;

	if (argc < 2 || argc > 3)
		return CALL_USAGE;

	if (blob_buf_init(&data, 0) < 0 || (argc == 3 && !blobmsg_add_json_from_string(&data, argv[2]))) {
		blob_buf_free(&data);
		return call_error("call", argc, argv, UBUS_STATUS_PARSE_ERROR);
	}
	ret = call_lookup(argv[0], false);
	if (ret) {
		blob_buf_free(&data);
		return ret;
	}

	if (blob_buf_init(&target, 0) < 0 || blobmsg_add_string(&target, "object", argv[0]) < 0 ||
	    blobmsg_add_string(&target, "method", argv[1]) < 0) {
		blob_buf_free(&target);
		blob_buf_free(&data);
		return call_error("call", argc, argv, UBUS_STATUS_NO_MEMORY);
	}
	iov[0] = busw_iov_blob(target.head);
	iov[1] = busw_iov_blob(data.head);
	ret = call_request(BUSW_INVOKE, iov, 2, call_print_reply, NULL, &fd);
	blob_buf_free(&target);
	blob_buf_free(&data);
	if (ret) {
		if (fd >= 0)
			close(fd);
		return call_error("call", argc, argv, ret);
	}
	if (fd >= 0)
		call_stream(fd);
	return 0;
}

static int call_list(int argc, char **argv)
{
	if (argc > 1)
		return CALL_USAGE;
	return call_lookup(argc ? argv[0] : NULL, true);
}

static const char *const call_type_names[] = {
	[BUSW_HELLO] = "hello",
	[BUSW_ADD_OBJECT] = "add_object",
	[BUSW_LIST] = "lookup",
	[BUSW_INVOKE] = "invoke",
	[BUSW_DATA] = "data",
	[BUSW_STATUS] = "status",
	[BUSW_REMOVE_OBJECT] = "remove_object",
	[BUSW_MONITOR] = "monitor",
};

enum {
	MON_TYPE,
	MON_SEQ,
	MON_PEER,
	MON_OBJECT,
	MON_STATUS,
	__MON_MAX
};

static const struct blobmsg_policy mon_policy[] = {
	[MON_TYPE] = { .name = "type", .type = BLOBMSG_TYPE_INT32 },
	[MON_SEQ] = { .name = "seq", .type = BLOBMSG_TYPE_INT32 },
	[MON_PEER] = { .name = "peer", .type = BLOBMSG_TYPE_INT32 },
	[MON_OBJECT] = { .name = "object", .type = BLOBMSG_TYPE_INT32 },
	[MON_STATUS] = { .name = "status", .type = BLOBMSG_TYPE_INT32 },
};

/*
 * The observed message's content in the device's terms: a status and the
 * object it names, a call's object, method and arguments, a removal's
 * object; otherwise its first container as it is.
 */
static int call_monitor_content(struct blob_buf *b, uint32_t type, uint32_t object, int32_t status,
				const struct busw_msg *msg)
{
	struct blob_attr *first = busw_blob(msg, 1);
	struct blob_attr *args = busw_blob(msg, 2);

	if (blob_buf_init(b, 0) < 0)
		return -1;
	if (type == BUSW_STATUS)
		return blobmsg_add_u32(b, "status", (uint32_t)status) < 0 ||
				(object && blobmsg_add_u32(b, "objid", object) < 0)
			? -1
			: 0;
	if (type == BUSW_REMOVE_OBJECT)
		return blobmsg_add_u32(b, "objid", object);
	if (type == BUSW_INVOKE && first && args) {
		static const struct blobmsg_policy method = { .name = "method", .type = BLOBMSG_TYPE_STRING };
		struct blob_attr *m = NULL;

		blobmsg_parse(&method, 1, &m, blob_data(first), blob_len(first));
		return blobmsg_add_u32(b, "objid", object) < 0 ||
				(m && blobmsg_add_string(b, "method", blobmsg_get_string(m)) < 0) ||
				blobmsg_add_field(b, BLOBMSG_TYPE_TABLE, "data", blob_data(args), blob_len(args)) < 0
			? -1
			: 0;
	}
	if (first) {
		struct blob_attr *cur;
		size_t rem;

		blob_for_each_attr (cur, first, rem) {
			struct blob_attr *copy = blob_new(b, (int)blob_id(cur), blob_len(cur));

			if (!copy)
				return -1;
			copy->id_len = cur->id_len;
			memcpy(blob_data(copy), blob_data(cur), blob_len(cur));
		}
	}
	return 0;
}

/* One line per message: direction as the daemon saw it, the client, the message's peer, type and content. */
static void call_monitor_line(const struct busw_msg *msg)
{
	struct blob_attr *head = busw_blob(msg, 0);
	struct blob_attr *tb[__MON_MAX];
	struct blob_buf b = { 0 };
	uint32_t type;
	char *text;

	if (!head || blobmsg_parse(mon_policy, __MON_MAX, tb, blob_data(head), blob_len(head)) < 0 || !tb[MON_TYPE] ||
	    !tb[MON_PEER] || !tb[MON_OBJECT] || !tb[MON_STATUS])
		return;
	type = blobmsg_get_u32(tb[MON_TYPE]);
	if (call_monitor_content(&b, type, blobmsg_get_u32(tb[MON_OBJECT]), (int32_t)blobmsg_get_u32(tb[MON_STATUS]),
				 msg) == 0 &&
	    (text = blobmsg_format_json(b.head, true))) {
		printf("%s %08" PRIx32 " #%08" PRIx32 " %14s: %s\n", msg->hdr.seq ? "->" : "<-", msg->hdr.peer,
		       blobmsg_get_u32(tb[MON_PEER]),
		       type < ARRAY_SIZE(call_type_names) && call_type_names[type] ? call_type_names[type] : "unknown",
		       text);
		fflush(stdout);
		free(text);
	}
	blob_buf_free(&b);
}

static void call_ignore_data(struct blob_attr *data, void *priv)
{
	(void)data;
	(void)priv;
}

static int call_monitor(int argc, char **argv)
{
	struct busw_msg msg;
	int ret;

	(void)argv;
	if (argc)
		return CALL_USAGE;
	ret = call_request(BUSW_MONITOR, NULL, 0, call_ignore_data, NULL, NULL);
	if (ret)
		return ret;
	while (busw_recv(call_sock, &msg) == 0) {
		if (msg.hdr.type == BUSW_MONITOR)
			call_monitor_line(&msg);
		busw_msg_free(&msg);
	}
	return 0;
}

static const struct {
	const char *name;
	int (*run)(int argc, char **argv);
} call_commands[] = {
	{ "list", call_list },
	{ "call", call_call },
	{ "monitor", call_monitor },
};

int main(int argc, char **argv)
{
	const char *prog = argv[0];
	const char *path = NULL;
	struct ubus_context *ctx;
	int ch, ret = CALL_USAGE;

	while ((ch = getopt(argc, argv, "s:t:Svfn:k")) != -1) {
		switch (ch) {
		case 's':
			path = optarg;
			break;
		case 't':
			call_timeout_s = atoi(optarg);
			break;
		case 'S':
			call_simple = true;
			break;
		case 'v':
			call_verbose = true;
			break;
		case 'f':
			call_stream_mode = STREAM_FOLLOW;
			break;
		case 'n':
			call_stream_mode = STREAM_FOLLOW;
			call_max_lines = atol(optarg);
			if (call_max_lines < 1)
				return call_usage(prog);
			break;
		case 'k':
			call_stream_mode = STREAM_KEEP;
			break;
		default:
			return call_usage(prog);
		}
	}
	argc -= optind;
	argv += optind;
	if (argc < 1)
		return call_usage(prog);

	/* as on the device, the command and its arguments are looked at once the bus answers */
	ctx = ubus_connect(path);
	if (!ctx) {
		if (!call_simple)
			fprintf(stderr, "Failed to connect to ubus\n");
		return -1;
	}
	call_sock = ctx->sock.fd;

	for (size_t i = 0; i < ARRAY_SIZE(call_commands); i++)
		if (!strcmp(argv[0], call_commands[i].name))
			ret = call_commands[i].run(argc - 1, argv + 1);
	if (ret > 0 && !call_simple)
		fprintf(stderr, "Command failed: %s\n", ubus_strerror(ret));
	else if (ret == CALL_USAGE)
		call_usage(prog);

	ubus_free(ctx);
	return ret;
}
