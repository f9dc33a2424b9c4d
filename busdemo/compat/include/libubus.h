// SPDX-License-Identifier: ISC
/*
 * Bus client: publishes objects whose methods other bus clients call through
 * the bus daemon. Replies may be deferred and completed later, optionally
 * handing a file descriptor to the caller.
 */
#ifndef BUSDEMO_COMPAT_LIBUBUS_H
#define BUSDEMO_COMPAT_LIBUBUS_H

#include <stdbool.h>
#include <stdint.h>
#include <string.h>
#include <libubox/blobmsg.h>
#include <libubox/uloop.h>
#include <libubox/utils.h>

#define UBUS_UNIX_SOCKET "/var/run/ubus/ubus.sock"

enum ubus_msg_status {
	UBUS_STATUS_OK,
	UBUS_STATUS_INVALID_COMMAND,
	UBUS_STATUS_INVALID_ARGUMENT,
	UBUS_STATUS_METHOD_NOT_FOUND,
	UBUS_STATUS_NOT_FOUND,
	UBUS_STATUS_NO_DATA,
	UBUS_STATUS_PERMISSION_DENIED,
	UBUS_STATUS_TIMEOUT,
	UBUS_STATUS_NOT_SUPPORTED,
	UBUS_STATUS_UNKNOWN_ERROR,
	UBUS_STATUS_CONNECTION_FAILED,
	UBUS_STATUS_NO_MEMORY,
	UBUS_STATUS_PARSE_ERROR,
	UBUS_STATUS_SYSTEM_ERROR,
	__UBUS_STATUS_LAST
};

struct ubus_context;
struct ubus_object;
struct ubus_subscriber;
struct ubus_request_data;

typedef int (*ubus_handler_t)(struct ubus_context *ctx, struct ubus_object *obj, struct ubus_request_data *req,
			      const char *method, struct blob_attr *msg);
typedef void (*ubus_state_handler_t)(struct ubus_context *ctx, struct ubus_object *obj);
typedef void (*ubus_remove_handler_t)(struct ubus_context *ctx, struct ubus_subscriber *obj, uint32_t id);
typedef void (*ubus_connect_handler_t)(struct ubus_context *ctx);

struct ubus_method {
	const char *name;
	ubus_handler_t handler;
	unsigned long mask;
	unsigned long tags;
	const struct blobmsg_policy *policy;
	int n_policy;
};

struct ubus_object_type {
	const char *name;
	uint32_t id;
	const struct ubus_method *methods;
	int n_methods;
};

struct ubus_object {
	const char *name;
	uint32_t id;
	const char *path;
	struct ubus_object_type *type;
	ubus_state_handler_t subscribe_cb;
	bool has_subscribers;
	const struct ubus_method *methods;
	int n_methods;
};

struct ubus_subscriber {
	struct ubus_object obj;
	ubus_handler_t cb;
	ubus_remove_handler_t remove_cb;
};

/* One incoming call; copy it with ubus_defer_request to answer after the handler returned. */
struct ubus_request_data {
	uint32_t object;
	uint32_t peer;
	uint32_t seq;
	bool deferred;
	int fd;
};

struct ubus_context {
	struct uloop_fd sock;
	uint32_t local_id;
	uint32_t request_seq;
	/* The objects added, in order; ubus_reconnect adds them again. */
	struct ubus_object **objects;
	int n_objects;
	/*
	 * Called from the socket's callback once the daemon has gone away (end of
	 * stream seen, sock.eof set). The default ends the loop, but only while the
	 * socket is still registered in it: the loop drops a socket that hung up
	 * before calling back, so by default a lost bus goes unnoticed.
	 */
	ubus_connect_handler_t connection_lost;
};

#define UBUS_METHOD(_name, _handler, _policy) \
	{ \
		.name = _name, .handler = _handler, .policy = _policy, .n_policy = ARRAY_SIZE(_policy) \
	}
#define UBUS_METHOD_NOARG(_name, _handler) \
	{ \
		.name = _name, .handler = _handler \
	}
#define UBUS_OBJECT_TYPE(_name, _methods) \
	{ \
		.name = _name, .id = 0, .methods = _methods, .n_methods = ARRAY_SIZE(_methods) \
	}

/*
 * NULL path means UBUS_UNIX_SOCKET. Returns NULL when no bus answers there
 * (nothing listening, or a greeting that is not this bus's). A peer that
 * accepts and says nothing is waited for until a signal interrupts the wait.
 */
struct ubus_context *ubus_connect(const char *path);
/*
 * Connects ctx anew (its old socket leaves the loop and is closed) and adds
 * its objects again; an object that cannot be added is left out with id 0.
 * The socket is not in the loop afterwards: call ubus_add_uloop. Returns
 * UBUS_STATUS_OK or a failure status (then ctx has no connection).
 */
int ubus_reconnect(struct ubus_context *ctx, const char *path);
void ubus_free(struct ubus_context *ctx);

static inline void ubus_add_uloop(struct ubus_context *ctx)
{
	uloop_fd_add(&ctx->sock, ULOOP_BLOCKING | ULOOP_READ);
}

int ubus_add_object(struct ubus_context *ctx, struct ubus_object *obj);
/* Takes the object off the bus (a round trip to the daemon); its id is 0 afterwards. */
int ubus_remove_object(struct ubus_context *ctx, struct ubus_object *obj);
int ubus_register_subscriber(struct ubus_context *ctx, struct ubus_subscriber *obj);

const char *ubus_strerror(int error);

static inline void ubus_defer_request(struct ubus_context *ctx, struct ubus_request_data *req,
				      struct ubus_request_data *new_req)
{
	(void)ctx;
	memcpy(new_req, req, sizeof(*req));
	req->deferred = true;
}

/* The descriptor is sent with the completion and closed here afterwards. */
static inline void ubus_request_set_fd(struct ubus_context *ctx, struct ubus_request_data *req, int fd)
{
	(void)ctx;
	req->fd = fd;
}

int ubus_send_reply(struct ubus_context *ctx, struct ubus_request_data *req, struct blob_attr *msg);
void ubus_complete_deferred_request(struct ubus_context *ctx, struct ubus_request_data *req, int ret);

#endif
