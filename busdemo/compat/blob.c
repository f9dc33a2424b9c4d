// SPDX-License-Identifier: ISC
/* Growable attribute buffers. */
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <libubox/blob.h>
#include "blobint.h"

#define BLOB_BUF_MIN 256

static void blob_set_raw_len(struct blob_attr *attr, unsigned int id, size_t raw)
{
	attr->id_len = ((id << BLOB_ATTR_ID_SHIFT) & BLOB_ATTR_ID_MASK) | ((uint32_t)raw & BLOB_ATTR_LEN_MASK);
}

/* A new length for a container; its id and extended flag stay. */
static void blob_set_len(struct blob_attr *attr, size_t raw)
{
	attr->id_len = (attr->id_len & ~BLOB_ATTR_LEN_MASK) | ((uint32_t)raw & BLOB_ATTR_LEN_MASK);
}

static size_t blob_offset(const struct blob_buf *buf, const struct blob_attr *attr)
{
	return (size_t)((const char *)attr - (const char *)buf->buf);
}

/*
 * Room for need bytes from the start of the buffer. The head may be a nested
 * container anywhere in it; it keeps its offset when the buffer moves.
 */
static int blob_buf_reserve(struct blob_buf *buf, size_t need)
{
	size_t head = buf->head ? blob_offset(buf, buf->head) : 0;
	size_t len = buf->buflen ? buf->buflen : BLOB_BUF_MIN;
	void *bigger;

	if (need <= buf->buflen)
		return 0;
	while (len < need)
		len *= 2;
	bigger = realloc(buf->buf, len);
	if (!bigger)
		return -1;
	buf->head = buf->head ? (struct blob_attr *)((char *)bigger + head) : NULL;
	buf->buf = bigger;
	buf->buflen = len;
	return 0;
}

int blob_buf_init(struct blob_buf *buf, int id)
{
	buf->head = NULL;
	if (blob_buf_reserve(buf, BLOB_BUF_MIN) < 0)
		return -1;
	buf->head = buf->buf;
	blob_set_raw_len(buf->head, (unsigned int)id, sizeof(struct blob_attr));
	return 0;
}

void blob_buf_free(struct blob_buf *buf)
{
	free(buf->buf);
	buf->buf = NULL;
	buf->head = NULL;
	buf->buflen = 0;
}

struct blob_attr *blob_new(struct blob_buf *buf, int id, size_t payload)
{
	size_t raw = sizeof(struct blob_attr) + payload;
	size_t head, used, total;
	struct blob_attr *attr;

	if (!buf->head || payload > BLOB_ATTR_LEN_MASK)
		return NULL;

	/*
	 * The head is the last container in the buffer, so the new attribute goes
	 * at its end. Children are packed at padded offsets, so the head's length
	 * stays a multiple of 4.
	 */
	head = blob_offset(buf, buf->head);
	used = blob_raw_len(buf->head);
	total = used + blob_pad(raw);
	/* the outermost container, at offset 0, must still be able to hold it all */
	if (head + total > BLOB_ATTR_LEN_MASK || blob_buf_reserve(buf, head + total) < 0)
		return NULL;

	attr = (struct blob_attr *)((char *)buf->head + used);
	memset(attr, 0, blob_pad(raw));
	blob_set_raw_len(attr, (unsigned int)id, raw);
	blob_set_len(buf->head, total);
	return attr;
}

/* The cookie is the parent's offset plus one, so that NULL stays free to mean failure. */
void *blob_nest_payload(struct blob_buf *buf, int id, size_t payload, struct blob_attr **attr)
{
	struct blob_attr *nested;
	size_t parent;

	if (!buf->head)
		return NULL;
	parent = blob_offset(buf, buf->head);
	nested = blob_new(buf, id, payload);
	if (!nested)
		return NULL;
	buf->head = nested;
	if (attr)
		*attr = nested;
	return (void *)(uintptr_t)(parent + 1);
}

void *blob_nest_start(struct blob_buf *buf, int id)
{
	return blob_nest_payload(buf, id, 0, NULL);
}

void blob_nest_end(struct blob_buf *buf, void *cookie)
{
	struct blob_attr *parent, *nested = buf->head;
	size_t len;

	if (!cookie || !nested)
		return;
	parent = (struct blob_attr *)((char *)buf->buf + ((uintptr_t)cookie - 1));
	/* The nested container is the parent's last child; its growth is the parent's. */
	len = (size_t)((char *)nested - (char *)parent) + blob_pad_len(nested);
	blob_set_len(parent, len);
	buf->head = parent;
}
