// SPDX-License-Identifier: ISC
/*
 * busdemo-busd: a minimal bus daemon for tests. It keeps the objects its
 * clients publish, routes calls to their owners by object name and routes
 * replies and completions (with their descriptor) back to the callers.
 * It logs to stderr what tests wait for: clients, objects, calls, answers.
 */
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <libubox/blobmsg.h>
#include <libubox/list.h>
#include <libubox/uloop.h>
#include <libubus.h>
#include "busw.h"

// Runs a single-threaded uloop daemon around two lists, the connected clients and the objects they
// own. Accepting a connection gives it an id and a greeting; after that its callback reads whole
// messages and hands each to the dispatcher, which changes the lists, answers with a status or
// passes the message on to another client. The daemon keeps no table of pending calls: a forwarded
// call carries the caller's id in peer, and the owner's answer must bring that id and the seq
// back. An object lives no longer than its owner, and monitors get a copy of what the other
// clients send and receive.
struct busd_client {
	struct list_head list;
	struct uloop_fd sock;
	uint32_t id;
	/* gets a copy of everyone else's traffic */
	bool monitor;
};

struct busd_object {
	struct list_head list;
	// Borrowed, not counted: busd_client_free removes a client's objects before it frees the
	// client, so this does not dangle.
	struct busd_client *owner;
	uint32_t id;
	// NULL for an anonymous object, which can then be neither listed nor called by name.
	char *name;
	/* the "signature" table as the owner sent it, or NULL */
	struct blob_attr *signature;
};

static LIST_HEAD(clients);
static LIST_HEAD(objects);
// Both counters start at 1, since a status that names no object carries 0.
static uint32_t next_client_id = 1;
static uint32_t next_object_id = 1;
static struct uloop_fd server;

static void busd_log(const char *fmt, ...)
{
	va_list ap;

	va_start(ap, fmt);
	fprintf(stderr, "busdemo-busd: ");
	vfprintf(stderr, fmt, ap);
	fputc('\n', stderr);
	va_end(ap);
}

// A linear search; NULL tells busd_forward that the caller has left in the meantime.
static struct busd_client *busd_find_client(uint32_t id)
{
	struct list_head *pos;

	list_for_each (pos, &clients) {
		struct busd_client *cl = list_entry(pos, struct busd_client, list);

		if (cl->id == id)
			return cl;
	}
	return NULL;
}

static struct busd_object *busd_find_object(const char *name)
{
	struct list_head *pos;

	list_for_each (pos, &objects) {
		struct busd_object *obj = list_entry(pos, struct busd_object, list);

		// Anonymous objects have no name to compare, so they must be skipped before strcmp.
		if (obj->name && !strcmp(obj->name, name))
			return obj;
	}
	return NULL;
}

/* Copies a message to or from cl (sent: the daemon sent it) to the monitors. */
static void busd_monitor(struct busd_client *cl, bool sent, const struct busw_hdr *hdr, const struct iovec *iov,
			 int iovcnt)
{
	// The bool becomes 1 or 0 in seq to give the direction; the observed message's own seq goes
	// into the summary container below.
	struct busw_hdr mon = { .type = BUSW_MONITOR, .seq = sent, .peer = cl->id };
	struct iovec vec[1 + 4];
	struct blob_buf b = { 0 };
	struct list_head *pos;

	// A monitor's own traffic is not copied, and the payload pieces must fit in vec behind the
	// summary.
	if (cl->monitor || iovcnt > 4)
		return;
	list_for_each (pos, &clients) {
		struct busd_client *to = list_entry(pos, struct busd_client, list);

		if (!to->monitor)
			continue;
		// The summary is built when the first monitor is met and reused for the rest, so without
		// monitors nothing is allocated. If building it fails, the loop ends before a partial
		// summary can be sent.
		if (!b.head &&
		    (blob_buf_init(&b, 0) < 0 || blobmsg_add_u32(&b, "type", hdr->type) < 0 ||
		     blobmsg_add_u32(&b, "seq", hdr->seq) < 0 || blobmsg_add_u32(&b, "peer", hdr->peer) < 0 ||
		     blobmsg_add_u32(&b, "object", hdr->object) < 0 ||
		     blobmsg_add_u32(&b, "status", (uint32_t)hdr->status) < 0))
			break;
		vec[0] = busw_iov_blob(b.head);
		for (int i = 0; i < iovcnt; i++)
			vec[i + 1] = iov[i];
		// Calls busw_send directly, because busd_send would come back here for the copy.
		// Descriptors are not shared with monitors.
		busw_send(to->sock.fd, &mon, vec, iovcnt + 1, -1);
	}
	blob_buf_free(&b);
}

/* A failed send shows up as end of stream on the next read of that client. */
static void busd_send(struct busd_client *cl, struct busw_hdr *hdr, const struct iovec *iov, int iovcnt, int fd)
{
	busw_send(cl->sock.fd, hdr, iov, iovcnt, fd);
	busd_monitor(cl, true, hdr, iov, iovcnt);
}

static void busd_send_status(struct busd_client *cl, uint32_t seq, int status, uint32_t object)
{
	struct busw_hdr hdr = { .type = BUSW_STATUS, .seq = seq, .status = status, .object = object };

	busd_send(cl, &hdr, NULL, 0, -1);
}

// Also takes the client's objects away, so their names are free again. Apart from the shutdown in
// main only the client's own callback calls this, so a client stays valid while its message is
// dispatched.
static void busd_client_free(struct busd_client *cl)
{
	struct list_head *pos = objects.next;

	while (pos != &objects) {
		struct busd_object *obj = list_entry(pos, struct busd_object, list);

		// Moves on before the object is freed, because the list node lies inside it.
		pos = pos->next;
		if (obj->owner != cl)
			continue;
		list_del(&obj->list);
		free(obj->name);
		free(obj->signature);
		free(obj);
	}
	busd_log("client %u gone", cl->id);
	// Unregistered while the descriptor is still open, as its number may be given to another
	// socket once it is closed.
	uloop_fd_delete(&cl->sock);
	close(cl->sock.fd);
	list_del(&cl->list);
	free(cl);
}

enum {
	ADD_NAME,
	ADD_SIGNATURE,
	__ADD_MAX
};

static const struct blobmsg_policy add_policy[] = {
	[ADD_NAME] = { .name = "objpath", .type = BLOBMSG_TYPE_STRING },
	[ADD_SIGNATURE] = { .name = "signature", .type = BLOBMSG_TYPE_TABLE },
};

// Checks the request, then copies what it needs: the parsed attributes point into the message,
// which is freed after dispatch. Each outcome sends exactly one status.
static void busd_add_object(struct busd_client *cl, struct busw_msg *msg)
{
	struct blob_attr *args = busw_blob(msg, 0);
	struct blob_attr *tb[__ADD_MAX] = { NULL };
	struct blob_attr *name;
	struct busd_object *obj;

	/* no members at all is an anonymous object without methods */
	if (!args ||
	    (blob_len(args) && blobmsg_parse(add_policy, __ADD_MAX, tb, blob_data(args), blob_len(args)) < 0)) {
		busd_send_status(cl, msg->hdr.seq, UBUS_STATUS_INVALID_ARGUMENT, 0);
		return;
	}
	name = tb[ADD_NAME];
	// Names are unique across all clients; the first publisher keeps the name until it removes the
	// object or leaves.
	if (name && busd_find_object(blobmsg_get_string(name))) {
		busd_log("client %u: object \"%s\" exists", cl->id, blobmsg_get_string(name));
		busd_send_status(cl, msg->hdr.seq, UBUS_STATUS_INVALID_ARGUMENT, 0);
		return;
	}

	// Zeroed memory leaves name and signature NULL, so the failure path below can free both
	// whichever allocation failed.
	obj = calloc(1, sizeof(*obj));
	if (obj && tb[ADD_SIGNATURE]) {
		// Allocates the length rounded up to the blob alignment but copies only the raw length: 13
		// raw bytes take a block of 16.
		obj->signature = malloc(blob_pad_len(tb[ADD_SIGNATURE]));
		if (obj->signature)
			memcpy(obj->signature, tb[ADD_SIGNATURE], blob_raw_len(tb[ADD_SIGNATURE]));
	}
	if (!obj || (name && !(obj->name = strdup(blobmsg_get_string(name)))) ||
	    (tb[ADD_SIGNATURE] && !obj->signature)) {
		if (obj) {
			free(obj->name);
			free(obj->signature);
		}
		free(obj);
		busd_send_status(cl, msg->hdr.seq, UBUS_STATUS_NO_MEMORY, 0);
		return;
	}
	obj->owner = cl;
	// Taken only after every allocation has succeeded, so a refused request uses up no id.
	obj->id = next_object_id++;
	list_add_tail(&obj->list, &objects);

	if (obj->name)
		busd_log("client %u added object %08x \"%s\"", cl->id, obj->id, obj->name);
	else
		busd_log("client %u added anonymous object %08x", cl->id, obj->id);
	busd_send_status(cl, msg->hdr.seq, UBUS_STATUS_OK, obj->id);
}

/* One DATA message per named object: its path, id and signature. */
static void busd_list(struct busd_client *cl, struct busw_msg *msg)
{
	// One header serves all the DATA messages, since busw_send works out its length anew each
	// time.
	struct busw_hdr hdr = { .type = BUSW_DATA, .seq = msg->hdr.seq };
	struct blob_buf b = { 0 };
	struct list_head *pos;
	int status = UBUS_STATUS_OK;

	list_for_each (pos, &objects) {
		struct busd_object *obj = list_entry(pos, struct busd_object, list);
		struct iovec iov;
		void *sig;

		if (!obj->name)
			continue;
		// Starts the buffer afresh for each object; the previous message has already been sent
		// from it.
		if (blob_buf_init(&b, 0) < 0 || blobmsg_add_string(&b, "path", obj->name) < 0 ||
		    blobmsg_add_u32(&b, "id", obj->id) < 0) {
			// Entries already sent stay sent; the closing status tells the client that the list is
			// incomplete.
			status = UBUS_STATUS_NO_MEMORY;
			break;
		}
		if (obj->signature) {
			struct blob_attr *cur;
			size_t rem;

			sig = blobmsg_open_table(&b, "signature");
			blobmsg_for_each_attr (cur, obj->signature, rem) {
				struct blob_attr *copy = blob_new(&b, (int)blob_id(cur), blob_len(cur));

				if (!copy) {
					status = UBUS_STATUS_NO_MEMORY;
					break;
				}
				// blob_new set only id and length. Taking id_len over whole also keeps the
				// extended flag, which marks that a blobmsg name header comes before the value.
				copy->id_len = cur->id_len;
				memcpy(blob_data(copy), blob_data(cur), blob_len(cur));
			}
			blobmsg_close_table(&b, sig);
		}
		iov = busw_iov_blob(b.head);
		busd_send(cl, &hdr, &iov, 1, -1);
	}
	blob_buf_free(&b);
	busd_send_status(cl, msg->hdr.seq, status, 0);
}

// Passes the payload on unchanged and rewrites only peer and object. If client 3 calls with seq 7
// an object of client 2, client 2 receives peer 3, seq 7, answers with the same pair, and client 3
// gets that answer with peer 2, seq 7.
static void busd_invoke(struct busd_client *cl, struct busw_msg *msg)
{
	static const struct blobmsg_policy policy = { .name = "object", .type = BLOBMSG_TYPE_STRING };
	struct blob_attr *target = busw_blob(msg, 0);
	struct blob_attr *name = NULL;
	struct busd_object *obj = NULL;
	struct busw_hdr hdr = msg->hdr;
	struct iovec iov = { msg->data, msg->hdr.len };

	if (target && blobmsg_parse(&policy, 1, &name, blob_data(target), blob_len(target)) == 0 && name)
		obj = busd_find_object(blobmsg_get_string(name));
	// A missing or unreadable target ends here too, with the same status as an unknown name.
	if (!obj) {
		busd_send_status(cl, msg->hdr.seq, UBUS_STATUS_NOT_FOUND, 0);
		return;
	}

	// Replaces whatever the caller put in peer, since the answer is routed by this value.
	hdr.peer = cl->id;
	hdr.object = obj->id;
	busd_send(obj->owner, &hdr, &iov, 1, -1);
	busd_log("client %u called \"%s\" on client %u", cl->id, obj->name, obj->owner->id);
}

/* Replies and completions go to the caller named in peer; a caller that left loses them. */
static void busd_forward(struct busd_client *cl, struct busw_msg *msg)
{
	struct busd_client *to = busd_find_client(msg->hdr.peer);
	struct busw_hdr hdr = msg->hdr;
	struct iovec iov = { msg->data, msg->hdr.len };

	if (!to) {
		busd_log("client %u answered client %u, which is gone", cl->id, msg->hdr.peer);
		return;
	}
	// On the way in peer names the caller; on the way out it names the client that answered.
	hdr.peer = cl->id;
	// Passing the descriptor leaves our own copy open; busd_client_cb closes it with the message.
	busd_send(to, &hdr, &iov, msg->hdr.len ? 1 : 0, msg->fd);
	if (msg->hdr.type == BUSW_STATUS)
		busd_log("client %u completed call %u of client %u: status %d%s", cl->id, msg->hdr.seq, to->id,
			 msg->hdr.status, msg->fd >= 0 ? " with a descriptor" : "");
	else
		busd_log("client %u replied to call %u of client %u", cl->id, msg->hdr.seq, to->id);
}

static void busd_remove_object(struct busd_client *cl, struct busw_msg *msg)
{
	struct list_head *pos;

	list_for_each (pos, &objects) {
		struct busd_object *obj = list_entry(pos, struct busd_object, list);

		// Both must match, so asking for another client's object gives the same answer as an
		// unknown id.
		if (obj->id != msg->hdr.object || obj->owner != cl)
			continue;
		busd_log("client %u removed object %08x", cl->id, obj->id);
		list_del(&obj->list);
		free(obj->name);
		free(obj->signature);
		free(obj);
		busd_send_status(cl, msg->hdr.seq, UBUS_STATUS_OK, 0);
		// Must leave the loop here, because pos points into the freed object.
		return;
	}
	busd_send_status(cl, msg->hdr.seq, UBUS_STATUS_NOT_FOUND, 0);
}

static void busd_dispatch(struct busd_client *cl, struct busw_msg *msg)
{
	struct iovec iov = { msg->data, msg->hdr.len };

	// Copied before it is handled, so monitors see a request ahead of the answers it causes.
	busd_monitor(cl, false, &msg->hdr, &iov, msg->hdr.len ? 1 : 0);
	switch (msg->hdr.type) {
	case BUSW_REMOVE_OBJECT:
		busd_remove_object(cl, msg);
		break;
	case BUSW_MONITOR:
		// Set after the copy above and before the status below: other monitors see this request
		// but not its answer.
		cl->monitor = true;
		busd_log("client %u monitors", cl->id);
		busd_send_status(cl, msg->hdr.seq, UBUS_STATUS_OK, 0);
		break;
	case BUSW_ADD_OBJECT:
		busd_add_object(cl, msg);
		break;
	case BUSW_LIST:
		busd_list(cl, msg);
		break;
	case BUSW_INVOKE:
		busd_invoke(cl, msg);
		break;
	case BUSW_DATA:
	case BUSW_STATUS:
		busd_forward(cl, msg);
		break;
	// Other types, including a HELLO from a client, are dropped without a status.
	default:
		break;
	}
}

/*
 * Takes every message that has arrived. A client that has hung up is let go
 * at once, with whatever it sent still unread, as the device's daemon does:
 * a client that must have its last messages taken waits for an answer first.
 */
static void busd_client_cb(struct uloop_fd *u, unsigned int events)
{
	struct busd_client *cl = container_of(u, struct busd_client, sock);

	(void)events;
	// Both cl and u are gone after busd_client_free, as u is a member of cl, so each such path
	// returns at once.
	if (u->eof || u->error) {
		busd_client_free(cl);
		return;
	}
	// The first read needs no poll because uloop has reported the socket. An end of stream also
	// counts as readable, so the next busw_recv fails and frees the client.
	do {
		struct busw_msg msg;

		if (busw_recv(u->fd, &msg) < 0) {
			busd_client_free(cl);
			return;
		}
		busd_dispatch(cl, &msg);
		/* closes our copy of a forwarded descriptor */
		busw_msg_free(&msg);
	} while (busw_readable(u->fd));
}

static void busd_accept_cb(struct uloop_fd *u, unsigned int events)
{
	(void)events;
	// Takes all waiting connections. The listening socket was added without ULOOP_BLOCKING, so
	// uloop makes it non-blocking and accept fails once the queue is empty.
	for (;;) {
		struct busw_hdr hello = { .type = BUSW_HELLO };
		struct busd_client *cl;
		int fd = accept(u->fd, NULL, NULL);

		if (fd < 0)
			return;
		fcntl(fd, F_SETFD, FD_CLOEXEC);

		cl = calloc(1, sizeof(*cl));
		if (!cl) {
			// Out of memory costs only this connection; the next one is still tried.
			close(fd);
			continue;
		}
		cl->id = next_client_id++;
		cl->sock.fd = fd;
		cl->sock.cb = busd_client_cb;
		list_add_tail(&cl->list, &clients);
		/* whole messages are read at once, so client sockets stay blocking */
		uloop_fd_add(&cl->sock, ULOOP_READ | ULOOP_BLOCKING);
		busd_log("client %u connected", cl->id);

		hello.peer = cl->id;
		busd_send(cl, &hello, NULL, 0, -1);
	}
}

static int busd_listen(const char *path)
{
	struct sockaddr_un addr = { .sun_family = AF_UNIX };
	int fd;

	// An equal length is refused too, since strcpy needs room for the terminating zero.
	if (strlen(path) >= sizeof(addr.sun_path)) {
		errno = ENAMETOOLONG;
		return -1;
	}
	strcpy(addr.sun_path, path);

	fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
	if (fd < 0)
		return -1;
	// A socket file left by an earlier run would make bind fail with EADDRINUSE.
	unlink(path);
	if (bind(fd, (struct sockaddr *)&addr, sizeof(addr)) < 0 || listen(fd, 16) < 0) {
		// close may change errno, which main prints.
		int saved = errno;

		close(fd);
		errno = saved;
		return -1;
	}
	return fd;
}

int main(int argc, char **argv)
{
	const char *path = NULL;
	int ch;

	while ((ch = getopt(argc, argv, "s:")) != -1) {
		if (ch == 's')
			path = optarg;
		else
			return 2;
	}
	if (!path) {
		fprintf(stderr, "usage: busdemo-busd -s socket-path\n");
		return 2;
	}

	uloop_init();
	// Socket sends already pass MSG_NOSIGNAL; this covers other writes, such as the log going to a
	// closed pipe.
	signal(SIGPIPE, SIG_IGN);

	server.fd = busd_listen(path);
	if (server.fd < 0) {
		busd_log("cannot listen on %s: %s", path, strerror(errno));
		return 1;
	}
	server.cb = busd_accept_cb;
	uloop_fd_add(&server, ULOOP_READ);
	busd_log("listening on %s", path);

	uloop_run();

	// Each call unlinks the first client, so the loop ends, and the objects go with their owners.
	while (!list_empty(&clients))
		busd_client_free(list_first_entry(&clients, struct busd_client, list));
	uloop_fd_delete(&server);
	close(server.fd);
	unlink(path);
	uloop_done();
	return 0;
}
