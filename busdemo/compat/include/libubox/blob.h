// SPDX-License-Identifier: ISC
/*
 * Binary attribute buffers. An attribute is a 32-bit word holding a flag for
 * an extended header (top bit), its id (next 7 bits) and its length
 * including that word (low 24 bits), followed by its payload; attributes are
 * packed at 4-byte alignment. A buffer's head is a container attribute whose
 * payload is the list of added attributes.
 */
#ifndef BUSDEMO_COMPAT_BLOB_H
#define BUSDEMO_COMPAT_BLOB_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#include "utils.h"

#define BLOB_ATTR_EXTENDED 0x80000000u
#define BLOB_ATTR_ID_MASK 0x7f000000u
#define BLOB_ATTR_ID_SHIFT 24
#define BLOB_ATTR_LEN_MASK 0x00ffffffu
#define BLOB_ATTR_ALIGN 4

struct blob_attr {
	uint32_t id_len;
	char data[];
};

struct blob_buf {
	struct blob_attr *head;
	size_t buflen;
	void *buf;
};

static inline size_t blob_pad(size_t len)
{
	return (len + BLOB_ATTR_ALIGN - 1) & ~(size_t)(BLOB_ATTR_ALIGN - 1);
}

static inline unsigned int blob_id(const struct blob_attr *attr)
{
	return (attr->id_len & BLOB_ATTR_ID_MASK) >> BLOB_ATTR_ID_SHIFT;
}

/* The payload starts with a name header (see blobmsg.h). */
static inline bool blob_is_extended(const struct blob_attr *attr)
{
	return (attr->id_len & BLOB_ATTR_EXTENDED) != 0;
}

/* Length including the attribute's own header word. */
static inline size_t blob_raw_len(const struct blob_attr *attr)
{
	return attr->id_len & BLOB_ATTR_LEN_MASK;
}

static inline size_t blob_pad_len(const struct blob_attr *attr)
{
	return blob_pad(blob_raw_len(attr));
}

/* Length of the payload alone. */
static inline size_t blob_len(const struct blob_attr *attr)
{
	size_t raw = blob_raw_len(attr);

	return raw < sizeof(struct blob_attr) ? 0 : raw - sizeof(struct blob_attr);
}

static inline void *blob_data(const struct blob_attr *attr)
{
	return (void *)attr->data;
}

static inline struct blob_attr *blob_next(const struct blob_attr *attr)
{
	return (struct blob_attr *)((char *)attr + blob_pad_len(attr));
}

/* True when attr has a sane header and lies within the avail bytes at attr. */
static inline bool blob_fits(const struct blob_attr *attr, size_t avail)
{
	return avail >= sizeof(struct blob_attr) && blob_raw_len(attr) >= sizeof(struct blob_attr) &&
		blob_raw_len(attr) <= avail;
}

int blob_buf_init(struct blob_buf *buf, int id);
void blob_buf_free(struct blob_buf *buf);

/* Appends an attribute with room for payload bytes; the pointer lives until the next append. */
struct blob_attr *blob_new(struct blob_buf *buf, int id, size_t payload);

/*
 * Opens a container attribute: what is added until blob_nest_end with the
 * returned cookie goes inside it. NULL when there is no room.
 */
void *blob_nest_start(struct blob_buf *buf, int id);
void blob_nest_end(struct blob_buf *buf, void *cookie);

/* Bytes from one attribute to the next, never more than what is left. */
static inline size_t blob_step(const struct blob_attr *attr, size_t rem)
{
	return blob_pad_len(attr) < rem ? blob_pad_len(attr) : rem;
}

#define __blob_for_each_attr(pos, data, len, rem) \
	for ((rem) = (len), (pos) = (struct blob_attr *)(data); blob_fits((pos), (rem)); \
	     (rem) -= blob_step((pos), (rem)), (pos) = blob_next(pos))

/* The attributes in the payload of attr; stops at the first one that does not fit. */
#define blob_for_each_attr(pos, attr, rem) \
	__blob_for_each_attr (pos, (attr) ? blob_data(attr) : NULL, (attr) ? blob_len(attr) : 0, rem)

#endif
