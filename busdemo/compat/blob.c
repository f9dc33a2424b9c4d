/* Growable attribute buffers. */
#include <stdlib.h>
#include <string.h>
#include <libubox/blob.h>

#define BLOB_BUF_MIN 256

static void blob_set_raw_len(struct blob_attr *attr, unsigned int id, size_t raw)
{
	attr->id_len = (id << BLOB_ATTR_ID_SHIFT) | ((uint32_t)raw & BLOB_ATTR_LEN_MASK);
}

/* The head always sits at the start of the buffer. */
static int blob_buf_reserve(struct blob_buf *buf, size_t need)
{
	bool has_head = buf->head != NULL;
	size_t len = buf->buflen ? buf->buflen : BLOB_BUF_MIN;
	void *bigger;

	if (need <= buf->buflen)
		return 0;
	while (len < need)
		len *= 2;
	bigger = realloc(buf->buf, len);
	if (!bigger)
		return -1;
	buf->buf = bigger;
	buf->buflen = len;
	buf->head = has_head ? bigger : NULL;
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
	size_t used, total;
	struct blob_attr *attr;

	if (!buf->head || raw > BLOB_ATTR_LEN_MASK)
		return NULL;

	/* Children are packed at padded offsets, so the head's length stays a multiple of 4. */
	used = blob_raw_len(buf->head);
	total = used + blob_pad(raw);
	if (total > BLOB_ATTR_LEN_MASK || blob_buf_reserve(buf, total) < 0)
		return NULL;

	attr = (struct blob_attr *)((char *)buf->head + used);
	memset(attr, 0, blob_pad(raw));
	blob_set_raw_len(attr, (unsigned int)id, raw);
	blob_set_raw_len(buf->head, blob_id(buf->head), total);
	return attr;
}
