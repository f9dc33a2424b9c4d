// SPDX-License-Identifier: ISC
/* Bus client: connection, objects and the dispatch of incoming calls. */
#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <libubus.h>
#include "busw.h"

enum {
	TARGET_OBJECT,
	TARGET_METHOD,
	__TARGET_MAX
};

static const struct blobmsg_policy target_policy[] = {
	[TARGET_OBJECT] = { .name = "object", .type = BLOBMSG_TYPE_STRING },
	[TARGET_METHOD] = { .name = "method", .type = BLOBMSG_TYPE_STRING },
};

/* Indexed by status: a new value below __UBUS_STATUS_LAST needs a text here, or ubus_strerror
   returns NULL for it. */
static const char *const ubus_status_texts[] = {
	[UBUS_STATUS_OK] = "Success",
	[UBUS_STATUS_INVALID_COMMAND] = "Invalid command",
	[UBUS_STATUS_INVALID_ARGUMENT] = "Invalid argument",
	[UBUS_STATUS_METHOD_NOT_FOUND] = "Method not found",
	[UBUS_STATUS_NOT_FOUND] = "Not found",
	[UBUS_STATUS_NO_DATA] = "No response",
	[UBUS_STATUS_PERMISSION_DENIED] = "Permission denied",
	[UBUS_STATUS_TIMEOUT] = "Request timed out",
	[UBUS_STATUS_NOT_SUPPORTED] = "Operation not supported",
	[UBUS_STATUS_UNKNOWN_ERROR] = "Unknown error",
	[UBUS_STATUS_CONNECTION_FAILED] = "Connection failed",
	[UBUS_STATUS_NO_MEMORY] = "Out of memory",
	[UBUS_STATUS_PARSE_ERROR] = "Parsing message data failed",
	[UBUS_STATUS_SYSTEM_ERROR] = "System error",
};

const char *ubus_strerror(int error)
{
	if (error < 0 || error >= __UBUS_STATUS_LAST)
		return "Unknown error";
	return ubus_status_texts[error];
}

static void ubus_default_connection_lost(struct ubus_context *ctx)
{
	if (ctx->sock.registered)
		uloop_end();
}

static int ubus_send(struct ubus_context *ctx, struct busw_hdr *hdr, const struct iovec *iov, int iovcnt, int fd)
{
	if (ctx->sock.fd < 0 || ctx->sock.eof || busw_send(ctx->sock.fd, hdr, iov, iovcnt, fd) < 0)
		return UBUS_STATUS_CONNECTION_FAILED;
	return UBUS_STATUS_OK;
}

/* Sends the completion and closes the descriptor that went with it. */
static int ubus_send_status(struct ubus_context *ctx, struct ubus_request_data *req, int ret)
{
	struct busw_hdr hdr = {
		.type = BUSW_STATUS, .seq = req->seq, .peer = req->peer, .object = req->object, .status = ret
	};
	int err = ubus_send(ctx, &hdr, NULL, 0, req->fd);

	/* Closed even when the send failed, because the request owns the descriptor. The -1 keeps a
	   second completion from closing a number that has been reused since. */
	if (req->fd >= 0)
		close(req->fd);
	req->fd = -1;
	return err;
}

static struct ubus_object *ubus_find_object(struct ubus_context *ctx, uint32_t id)
{
	for (int i = 0; i < ctx->n_objects; i++)
		if (ctx->objects[i]->id == id)
			return ctx->objects[i];
	return NULL;
}

static void ubus_object_methods(const struct ubus_object *obj, const struct ubus_method **methods, int *n)
{
	*methods = obj->methods;
	*n = obj->n_methods;
	/* An object's own method table wins; the one of its type is used only when the object has
	   none. */
	if (!*methods && obj->type) {
		*methods = obj->type->methods;
		*n = obj->type->n_methods;
	}
}

static const struct ubus_method *ubus_find_method(const struct ubus_object *obj, const char *name)
{
	const struct ubus_method *methods;
	int n;

	ubus_object_methods(obj, &methods, &n);
	for (int i = 0; i < n; i++)
		if (methods[i].name && !strcmp(methods[i].name, name))
			return &methods[i];
	return NULL;
}

static int ubus_call_method(struct ubus_context *ctx, struct ubus_request_data *req, const char *name,
			    struct blob_attr *args)
{
	struct ubus_object *obj = ubus_find_object(ctx, req->object);
	const struct ubus_method *m;

	if (!obj)
		return UBUS_STATUS_NOT_FOUND;
	m = ubus_find_method(obj, name);
	if (!m || !m->handler)
		return UBUS_STATUS_METHOD_NOT_FOUND;
	return m->handler(ctx, obj, req, m->name, args);
}

/* The arguments go to the handler as the daemon forwarded them; blobmsg_parse checks what it takes. */
static void ubus_process_invoke(struct ubus_context *ctx, struct busw_msg *msg)
{
	/* fd starts at -1 because 0 is a valid descriptor and would be sent and closed with the
	   status. */
	struct ubus_request_data req = {
		.object = msg->hdr.object, .peer = msg->hdr.peer, .seq = msg->hdr.seq, .fd = -1
	};
	struct blob_attr *target = busw_blob(msg, 0);
	struct blob_attr *args = busw_blob(msg, 1);
	struct blob_attr *tb[__TARGET_MAX];
	/* This answer stands when a blob is missing, the target does not parse or it names no method.
	   The object itself is picked by the id in the header, not by its name in the target. */
	int ret = UBUS_STATUS_INVALID_ARGUMENT;

	if (target && args &&
	    blobmsg_parse(target_policy, __TARGET_MAX, tb, blob_data(target), blob_len(target)) == 0 &&
	    tb[TARGET_METHOD])
		ret = ubus_call_method(ctx, &req, blobmsg_get_string(tb[TARGET_METHOD]), args);

	/* ubus_defer_request sets the flag on this local request after copying it, so the handler's
	   return value is dropped and the copy must be completed later with
	   ubus_complete_deferred_request. */
	if (!req.deferred)
		ubus_send_status(ctx, &req, ret);
}

static void ubus_process_msg(struct ubus_context *ctx, struct busw_msg *msg)
{
	if (msg->hdr.type == BUSW_INVOKE)
		ubus_process_invoke(ctx, msg);
}

/*
 * Reads every message that has arrived (the loop may have dropped the socket
 * on hang-up already, so what is left must be taken now), then reports a
 * lost connection.
 */
static void ubus_handle_data(struct uloop_fd *u, unsigned int events)
{
	struct ubus_context *ctx = container_of(u, struct ubus_context, sock);

	(void)events;
	/* The flag is tested before each message, so a handler that calls uloop_end leaves the rest
	   unread. */
	while (!uloop_cancelled && busw_readable(u->fd)) {
		struct busw_msg msg;

		if (busw_recv(u->fd, &msg) < 0) {
			u->eof = true;
			break;
		}
		ubus_process_msg(ctx, &msg);
		busw_msg_free(&msg);
	}
	/* Comes last, with ctx not touched afterwards, so the callback may reconnect or free it. */
	if (u->eof && ctx->connection_lost)
		ctx->connection_lost(ctx);
}

/*
 * Waits for the daemon's answer to seq, serving calls that arrive meanwhile.
 * A lost connection only marks the socket: the loop's callback reports it.
 */
static int ubus_wait_status(struct ubus_context *ctx, uint32_t seq, uint32_t *object)
{
	for (;;) {
		struct busw_msg msg;
		int ret;

		if (ctx->sock.eof)
			return UBUS_STATUS_CONNECTION_FAILED;
		if (busw_recv(ctx->sock.fd, &msg) < 0) {
			ctx->sock.eof = true;
			return UBUS_STATUS_CONNECTION_FAILED;
		}
		/* Only the status carrying our sequence number ends the wait. Calls are served below, and
		   a status for another number is ignored by ubus_process_msg. */
		if (msg.hdr.type == BUSW_STATUS && msg.hdr.seq == seq) {
			*object = msg.hdr.object;
			ret = msg.hdr.status;
			busw_msg_free(&msg);
			return ret;
		}
		ubus_process_msg(ctx, &msg);
		busw_msg_free(&msg);
	}
}

/* Per method a table holding the blobmsg type of each argument, as the listing shows it. */
static int ubus_add_signature(struct blob_buf *b, const struct ubus_object *obj)
{
	const struct ubus_method *methods;
	void *sig, *m;
	int n;

	ubus_object_methods(obj, &methods, &n);
	sig = blobmsg_open_table(b, "signature");
	if (!sig)
		return -1;
	for (int i = 0; i < n; i++) {
		if (!methods[i].name)
			continue;
		m = blobmsg_open_table(b, methods[i].name);
		if (!m)
			return -1;
		for (int j = 0; j < methods[i].n_policy; j++) {
			const struct blobmsg_policy *p = &methods[i].policy[j];

			/* The number of the type is stored, not its name: an argument "id" of type
			   BLOBMSG_TYPE_INT32 is listed as "id": 5. A method without a policy gets an empty
			   table. */
			if (p->name && blobmsg_add_u32(b, p->name, p->type) < 0)
				return -1;
		}
		blobmsg_close_table(b, m);
	}
	blobmsg_close_table(b, sig);
	return 0;
}

int ubus_add_object(struct ubus_context *ctx, struct ubus_object *obj)
{
	struct busw_hdr hdr = { .type = BUSW_ADD_OBJECT, .seq = ++ctx->request_seq };
	struct ubus_object **objects;
	struct blob_buf b = { 0 };
	struct iovec iov;
	uint32_t id = 0;
	int ret;

	objects = realloc(ctx->objects, (size_t)(ctx->n_objects + 1) * sizeof(*objects));
	if (!objects)
		return UBUS_STATUS_NO_MEMORY;
	ctx->objects = objects;

	if (blob_buf_init(&b, 0) < 0 || (obj->name && blobmsg_add_string(&b, "objpath", obj->name) < 0) ||
	    ubus_add_signature(&b, obj) < 0) {
		blob_buf_free(&b);
		return UBUS_STATUS_NO_MEMORY;
	}
	iov = busw_iov_blob(b.head);
	ret = ubus_send(ctx, &hdr, &iov, 1, -1);
	blob_buf_free(&b);
	if (ret == UBUS_STATUS_OK)
		ret = ubus_wait_status(ctx, hdr.seq, &id);
	if (ret != UBUS_STATUS_OK)
		return ret;

	obj->id = id;
	ctx->objects[ctx->n_objects++] = obj;
	return UBUS_STATUS_OK;
}

int ubus_remove_object(struct ubus_context *ctx, struct ubus_object *obj)
{
	struct busw_hdr hdr = { .type = BUSW_REMOVE_OBJECT, .seq = ++ctx->request_seq, .object = obj->id };
	uint32_t id;
	int ret = ubus_send(ctx, &hdr, NULL, 0, -1);

	if (ret == UBUS_STATUS_OK)
		ret = ubus_wait_status(ctx, hdr.seq, &id);
	if (ret != UBUS_STATUS_OK)
		return ret;

	for (int i = 0; i < ctx->n_objects; i++) {
		if (ctx->objects[i] != obj)
			continue;
		memmove(&ctx->objects[i], &ctx->objects[i + 1],
			(size_t)(ctx->n_objects - i - 1) * sizeof(*ctx->objects));
		ctx->n_objects--;
		break;
	}
	obj->id = 0;
	return UBUS_STATUS_OK;
}

int ubus_register_subscriber(struct ubus_context *ctx, struct ubus_subscriber *s)
{
	/* This bus carries no notifications: a subscriber is just an object, normally anonymous. */
	return ubus_add_object(ctx, &s->obj);
}

int ubus_send_reply(struct ubus_context *ctx, struct ubus_request_data *req, struct blob_attr *msg)
{
	/* Sends data only. The call is finished by the status that follows, from ubus_process_invoke
	   or from the deferred completion, which also carries any descriptor. */
	struct busw_hdr hdr = { .type = BUSW_DATA, .seq = req->seq, .peer = req->peer, .object = req->object };
	struct iovec iov = busw_iov_blob(msg);

	return ubus_send(ctx, &hdr, &iov, 1, -1);
}

void ubus_complete_deferred_request(struct ubus_context *ctx, struct ubus_request_data *req, int ret)
{
	ubus_send_status(ctx, req, ret);
}

static int ubus_connect_socket(const char *path)
{
	struct sockaddr_un addr = { .sun_family = AF_UNIX };
	int fd;

	/* The terminating NUL must fit too: with the 108 bytes Linux gives sun_path, the longest path
	   is 107 characters. */
	if (strlen(path) >= sizeof(addr.sun_path))
		return -1;
	strcpy(addr.sun_path, path);

	fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
	if (fd < 0)
		return -1;
	if (connect(fd, (struct sockaddr *)&addr, sizeof(addr)) < 0) {
		close(fd);
		return -1;
	}
	return fd;
}

/*
 * Opens the socket and takes the greeting. Like the device's library it
 * waits for the greeting as long as it takes, as a blocking read does: only
 * a signal ends the wait, so a caller that must not hang bounds it itself.
 */
static int ubus_open(struct ubus_context *ctx, const char *path)
{
	struct busw_msg hello;
	int fd = ubus_connect_socket(path ? path : UBUS_UNIX_SOCKET);

	if (fd < 0)
		return UBUS_STATUS_CONNECTION_FAILED;
	if (busw_recv_intr(fd, &hello) < 0) {
		close(fd);
		return UBUS_STATUS_CONNECTION_FAILED;
	}
	busw_msg_free(&hello);
	if (hello.hdr.type != BUSW_HELLO) {
		close(fd);
		return UBUS_STATUS_CONNECTION_FAILED;
	}

	ctx->sock.fd = fd;
	ctx->sock.cb = ubus_handle_data;
	ctx->sock.eof = false;
	ctx->sock.error = false;
	ctx->local_id = hello.hdr.peer;
	return UBUS_STATUS_OK;
}

static void ubus_close(struct ubus_context *ctx)
{
	/* Leaves the loop before the close, so that poll is not given a closed or reused descriptor
	   number. */
	uloop_fd_delete(&ctx->sock);
	if (ctx->sock.fd >= 0)
		close(ctx->sock.fd);
	ctx->sock.fd = -1;
}

int ubus_reconnect(struct ubus_context *ctx, const char *path)
{
	struct ubus_object **objects = ctx->objects;
	int n = ctx->n_objects;
	int ret;

	ubus_close(ctx);
	ret = ubus_open(ctx, path);
	/* The object list is still untouched here, so a later attempt can add all of them again. */
	if (ret != UBUS_STATUS_OK)
		return ret;

	/* The new daemon knows none of them: push them out again, in their order. */
	ctx->objects = NULL;
	ctx->n_objects = 0;
	/* All ids are cleared first, since those from the old connection mean nothing now and an
	   object that fails below must end up with 0. */
	for (int i = 0; i < n; i++)
		objects[i]->id = 0;
	/* ubus_add_object builds a new list from the ones that succeed. One that fails is not in it,
	   so the next reconnect does not try it either. */
	for (int i = 0; i < n; i++)
		ubus_add_object(ctx, objects[i]);
	free(objects);
	return UBUS_STATUS_OK;
}

struct ubus_context *ubus_connect(const char *path)
{
	struct ubus_context *ctx = calloc(1, sizeof(*ctx));

	if (!ctx)
		return NULL;
	ctx->sock.fd = -1;
	if (ubus_open(ctx, path) != UBUS_STATUS_OK) {
		free(ctx);
		return NULL;
	}
	ctx->connection_lost = ubus_default_connection_lost;
	return ctx;
}

void ubus_free(struct ubus_context *ctx)
{
	if (!ctx)
		return;
	ubus_close(ctx);
	/* Frees just the array of pointers; the objects belong to the caller. */
	free(ctx->objects);
	free(ctx);
}
