// SPDX-License-Identifier: ISC
/*
 * Framing between bus clients and the bus daemon over a Unix stream socket.
 * A message is a fixed header (starting with BUSW_MAGIC, so that a peer
 * speaking something else is noticed) and hdr.len payload bytes: a sequence
 * of blob containers, each a multiple of 4 bytes long. At most one
 * descriptor travels with a message, as SCM_RIGHTS data on its first byte.
 *
 *   HELLO       daemon -> client on accept; peer = the client's id
 *   ADD_OBJECT  client -> daemon; [{"name", "signature"}] (no name: anonymous
 *               object; signature: a table per method, holding the blobmsg
 *               type of each argument as an int32 named after it);
 *               answered by STATUS with object = the new id
 *   LIST        client -> daemon; answered by one DATA [{"path", "id",
 *               "signature"}] per named object, then STATUS
 *   INVOKE      caller -> daemon: [{"object","method"}, {args}]; the daemon
 *               forwards it to the owner with object = id, peer = caller
 *   DATA        owner -> daemon -> caller (peer, seq): [{reply}]
 *   STATUS      owner -> daemon -> caller (peer, seq): status, maybe a descriptor
 *   REMOVE_OBJECT  client -> daemon; object = the id; answered by STATUS
 *   MONITOR     client -> daemon, answered by STATUS; from then on the daemon
 *               copies every other client's traffic to it as MONITOR messages:
 *               seq 1 for what it sent, 0 for what it received; peer = that
 *               client; [{"type", "seq", "peer", "object", "status"} of the
 *               message, then its payload's containers]
 */
#ifndef BUSDEMO_COMPAT_BUSW_H
#define BUSDEMO_COMPAT_BUSW_H

#include <stdbool.h>
#include <stdint.h>
#include <sys/uio.h>
#include <libubox/blob.h>

enum busw_type {
	BUSW_HELLO = 1,
	BUSW_ADD_OBJECT,
	BUSW_LIST,
	BUSW_INVOKE,
	BUSW_DATA,
	BUSW_STATUS,
	BUSW_REMOVE_OBJECT,
	BUSW_MONITOR,
};

#define BUSW_MAGIC 0x57537542u
#define BUSW_MAX_PAYLOAD (1u << 20)

struct busw_hdr {
	uint32_t magic;
	uint32_t type;
	uint32_t seq;
	uint32_t peer;
	uint32_t object;
	int32_t status;
	uint32_t len;
};

struct busw_msg {
	struct busw_hdr hdr;
	int fd;
	void *data;
};

/* Sends hdr (its len is filled in from iov) and the payload; fd >= 0 goes along. 0 or -1. */
int busw_send(int sock, struct busw_hdr *hdr, const struct iovec *iov, int iovcnt, int fd);

/* Blocks for one whole message. 0, or -1 on end of stream or a malformed message. */
int busw_recv(int sock, struct busw_msg *msg);
/* The same within timeout_ms for the whole message (-1: no limit); -1 also when it runs out. */
int busw_recv_timed(int sock, struct busw_msg *msg, int timeout_ms);
/* Like busw_recv, but a signal ends the wait as it ends a blocking read (-1, errno EINTR). */
int busw_recv_intr(int sock, struct busw_msg *msg);
/* True when a read would not block: data, end of stream or an error waits. */
bool busw_readable(int sock);
/* Closes a descriptor still in msg->fd; set it to -1 to keep it. */
void busw_msg_free(struct busw_msg *msg);

/* The index-th container of the payload, or NULL. */
struct blob_attr *busw_blob(const struct busw_msg *msg, int index);

static inline struct iovec busw_iov_blob(const struct blob_attr *attr)
{
	struct iovec iov = { (void *)attr, blob_raw_len(attr) };

	return iov;
}

#endif
