/*
 * Named, typed attributes on top of blob: each payload starts with a header
 * holding the name (NUL-terminated, padded to 4 bytes), followed by the value.
 */
#ifndef BUSDEMO_COMPAT_BLOBMSG_H
#define BUSDEMO_COMPAT_BLOBMSG_H

#include <stdint.h>
#include <string.h>
#include "blob.h"

enum blobmsg_type {
	BLOBMSG_TYPE_UNSPEC,
	BLOBMSG_TYPE_ARRAY,
	BLOBMSG_TYPE_TABLE,
	BLOBMSG_TYPE_STRING,
	BLOBMSG_TYPE_INT64,
	BLOBMSG_TYPE_INT32,
	BLOBMSG_TYPE_INT16,
	BLOBMSG_TYPE_INT8,
	BLOBMSG_TYPE_DOUBLE,
	__BLOBMSG_TYPE_LAST,
	BLOBMSG_TYPE_LAST = __BLOBMSG_TYPE_LAST - 1,
	BLOBMSG_TYPE_BOOL = BLOBMSG_TYPE_INT8,
};

struct blobmsg_hdr {
	uint16_t namelen;
	uint8_t name[];
};

struct blobmsg_policy {
	const char *name;
	enum blobmsg_type type;
};

static inline size_t blobmsg_hdrlen(size_t namelen)
{
	return blob_pad(sizeof(struct blobmsg_hdr) + namelen + 1);
}

static inline const char *blobmsg_name(const struct blob_attr *attr)
{
	const struct blobmsg_hdr *hdr = blob_data(attr);

	return (const char *)hdr->name;
}

static inline int blobmsg_type(const struct blob_attr *attr)
{
	return (int)blob_id(attr);
}

static inline void *blobmsg_data(const struct blob_attr *attr)
{
	const struct blobmsg_hdr *hdr = blob_data(attr);

	return (char *)blob_data(attr) + blobmsg_hdrlen(hdr->namelen);
}

static inline size_t blobmsg_data_len(const struct blob_attr *attr)
{
	const struct blobmsg_hdr *hdr = blob_data(attr);

	return blob_len(attr) - blobmsg_hdrlen(hdr->namelen);
}

static inline size_t blobmsg_len(const struct blob_attr *attr)
{
	return blobmsg_data_len(attr);
}

/* Checks the name header and, for the fixed-size and string types, the value. */
bool blobmsg_check_attr(const struct blob_attr *attr, bool name);

/*
 * Fills tb[i] with the attribute named policy[i].name whose type matches
 * (any type for BLOBMSG_TYPE_UNSPEC), NULL where there is none. Returns 0,
 * or -1 when the data is malformed (tb then holds what came before).
 */
int blobmsg_parse(const struct blobmsg_policy *policy, int policy_len, struct blob_attr **tb, void *data,
		  unsigned int len);

int blobmsg_add_field(struct blob_buf *buf, int type, const char *name, const void *data, unsigned int len);

static inline int blobmsg_add_string(struct blob_buf *buf, const char *name, const char *string)
{
	return blobmsg_add_field(buf, BLOBMSG_TYPE_STRING, name, string, strlen(string) + 1);
}

static inline int blobmsg_add_u32(struct blob_buf *buf, const char *name, uint32_t val)
{
	return blobmsg_add_field(buf, BLOBMSG_TYPE_INT32, name, &val, sizeof(val));
}

static inline char *blobmsg_get_string(struct blob_attr *attr)
{
	return attr ? (char *)blobmsg_data(attr) : NULL;
}

static inline uint32_t blobmsg_get_u32(struct blob_attr *attr)
{
	uint32_t val;

	memcpy(&val, blobmsg_data(attr), sizeof(val));
	return val;
}

#define blobmsg_for_each_attr(pos, attr, rem) blob_for_each_attr(pos, attr, rem)

#endif
