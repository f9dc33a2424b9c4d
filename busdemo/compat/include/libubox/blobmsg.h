// SPDX-License-Identifier: ISC
/*
 * Named, typed attributes on top of blob: an attribute with the extended
 * flag starts its payload with a header holding the name (NUL-terminated,
 * header padded to 4 bytes), followed by the value. A table holds named
 * members, an array unnamed ones. A buffer's head has no header.
 */
#ifndef BUSDEMO_COMPAT_BLOBMSG_H
#define BUSDEMO_COMPAT_BLOBMSG_H

#include <stdbool.h>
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

/* Length of attr's name header, 0 for an attribute without one. May exceed blob_len on bad data. */
static inline size_t blobmsg_attr_hdrlen(const struct blob_attr *attr)
{
	const struct blobmsg_hdr *hdr = (const struct blobmsg_hdr *)blob_data(attr);

	if (!blob_is_extended(attr))
		return 0;
	if (blob_len(attr) < sizeof(struct blobmsg_hdr))
		return blob_len(attr) + 1;
	return blobmsg_hdrlen(hdr->namelen);
}

static inline const char *blobmsg_name(const struct blob_attr *attr)
{
	const struct blobmsg_hdr *hdr = (const struct blobmsg_hdr *)blob_data(attr);

	return blob_is_extended(attr) ? (const char *)hdr->name : "";
}

static inline int blobmsg_type(const struct blob_attr *attr)
{
	return (int)blob_id(attr);
}

static inline void *blobmsg_data(const struct blob_attr *attr)
{
	return (char *)blob_data(attr) + blobmsg_attr_hdrlen(attr);
}

/* Length of the value; 0 when the header does not fit. */
static inline size_t blobmsg_data_len(const struct blob_attr *attr)
{
	size_t hdrlen = blobmsg_attr_hdrlen(attr);

	return hdrlen > blob_len(attr) ? 0 : blob_len(attr) - hdrlen;
}

static inline size_t blobmsg_len(const struct blob_attr *attr)
{
	return blobmsg_data_len(attr);
}

/*
 * Checks the name header (a non-empty name when name is true), the type and,
 * for the fixed-size and string types, the value. The members of an array
 * or table are not looked at.
 */
bool blobmsg_check_attr(const struct blob_attr *attr, bool name);

/*
 * Fills tb[i] with the first attribute named policy[i].name whose type
 * matches (any type for BLOBMSG_TYPE_UNSPEC), NULL where there is none. An
 * attribute is checked only when its type and name length match a policy
 * entry; one that fails ends the parse. Returns 0, or -1 for no data or a
 * failed check (tb then holds what came before).
 */
int blobmsg_parse(const struct blobmsg_policy *policy, int policy_len, struct blob_attr **tb, void *data,
		  unsigned int len);

int blobmsg_add_field(struct blob_buf *buf, int type, const char *name, const void *data, unsigned int len);

static inline int blobmsg_add_string(struct blob_buf *buf, const char *name, const char *string)
{
	return blobmsg_add_field(buf, BLOBMSG_TYPE_STRING, name, string, strlen(string) + 1);
}

static inline int blobmsg_add_u8(struct blob_buf *buf, const char *name, uint8_t val)
{
	return blobmsg_add_field(buf, BLOBMSG_TYPE_INT8, name, &val, sizeof(val));
}

static inline int blobmsg_add_u16(struct blob_buf *buf, const char *name, uint16_t val)
{
	return blobmsg_add_field(buf, BLOBMSG_TYPE_INT16, name, &val, sizeof(val));
}

static inline int blobmsg_add_u32(struct blob_buf *buf, const char *name, uint32_t val)
{
	return blobmsg_add_field(buf, BLOBMSG_TYPE_INT32, name, &val, sizeof(val));
}

static inline int blobmsg_add_u64(struct blob_buf *buf, const char *name, uint64_t val)
{
	return blobmsg_add_field(buf, BLOBMSG_TYPE_INT64, name, &val, sizeof(val));
}

static inline int blobmsg_add_double(struct blob_buf *buf, const char *name, double val)
{
	return blobmsg_add_field(buf, BLOBMSG_TYPE_DOUBLE, name, &val, sizeof(val));
}

/* Containers: members added until the matching close go inside. NULL when there is no room. */
void *blobmsg_open_nested(struct blob_buf *buf, const char *name, bool array);

static inline void *blobmsg_open_array(struct blob_buf *buf, const char *name)
{
	return blobmsg_open_nested(buf, name, true);
}

static inline void *blobmsg_open_table(struct blob_buf *buf, const char *name)
{
	return blobmsg_open_nested(buf, name, false);
}

static inline void blobmsg_close_array(struct blob_buf *buf, void *cookie)
{
	blob_nest_end(buf, cookie);
}

static inline void blobmsg_close_table(struct blob_buf *buf, void *cookie)
{
	blob_nest_end(buf, cookie);
}

/* The getters expect an attribute that passed blobmsg_check_attr with the matching type. */
static inline char *blobmsg_get_string(struct blob_attr *attr)
{
	return attr ? (char *)blobmsg_data(attr) : NULL;
}

static inline uint8_t blobmsg_get_u8(struct blob_attr *attr)
{
	return *(uint8_t *)blobmsg_data(attr);
}

static inline bool blobmsg_get_bool(struct blob_attr *attr)
{
	return blobmsg_get_u8(attr) != 0;
}

static inline uint16_t blobmsg_get_u16(struct blob_attr *attr)
{
	uint16_t val;

	memcpy(&val, blobmsg_data(attr), sizeof(val));
	return val;
}

static inline uint32_t blobmsg_get_u32(struct blob_attr *attr)
{
	uint32_t val;

	memcpy(&val, blobmsg_data(attr), sizeof(val));
	return val;
}

static inline uint64_t blobmsg_get_u64(struct blob_attr *attr)
{
	uint64_t val;

	memcpy(&val, blobmsg_data(attr), sizeof(val));
	return val;
}

static inline double blobmsg_get_double(struct blob_attr *attr)
{
	double val;

	memcpy(&val, blobmsg_data(attr), sizeof(val));
	return val;
}

/* The members of a table or array (or of a buffer's head); stops at the first one that does not fit. */
#define blobmsg_for_each_attr(pos, attr, rem) \
	__blob_for_each_attr (pos, (attr) ? blobmsg_data(attr) : NULL, (attr) ? blobmsg_data_len(attr) : 0, rem)

#endif
