// SPDX-License-Identifier: ISC
/* Named attributes: checking, parsing against a policy, adding. */
#include <string.h>
#include <libubox/blobmsg.h>
#include "blobint.h"

// Checks, reads and builds attributes that carry a name header in front of their value. When
// reading, blobmsg_parse picks candidates by type and name length and gives only those the full
// check, so a malformed attribute that fits no policy entry is passed over. When building,
// blobmsg_new lays out header and value space in the blob buffer; blobmsg_add_field then copies a
// value in, while blobmsg_open_nested leaves the attribute as the buffer's head, to take children.
static bool blobmsg_check_value(int type, const char *data, size_t len)
{
	switch (type) {
	case BLOBMSG_TYPE_STRING:
		return len > 0 && data[len - 1] == '\0';
	case BLOBMSG_TYPE_INT64:
		return len == sizeof(uint64_t);
	case BLOBMSG_TYPE_INT32:
		return len == sizeof(uint32_t);
	case BLOBMSG_TYPE_INT16:
		return len == sizeof(uint16_t);
	case BLOBMSG_TYPE_INT8:
		return len == sizeof(uint8_t);
	case BLOBMSG_TYPE_DOUBLE:
		return len == sizeof(double);
	default:
		return true;
	}
}

bool blobmsg_check_attr(const struct blob_attr *attr, bool name)
{
	const struct blobmsg_hdr *hdr;
	size_t hdrlen;

	if (blob_id(attr) > BLOBMSG_TYPE_LAST)
		return false;
	/* without a header there is no name, but the value is checked all the same */
	if (!blob_is_extended(attr))
		return !name && blobmsg_check_value(blobmsg_type(attr), blob_data(attr), blob_len(attr));
	if (blob_len(attr) < sizeof(struct blobmsg_hdr))
		return false;

	hdr = blob_data(attr);
	hdrlen = blobmsg_hdrlen(hdr->namelen);
	// The length test comes first: it ensures that name[namelen] lies inside the attribute before
	// that byte is read.
	if (hdrlen > blob_len(attr) || hdr->name[hdr->namelen] != '\0')
		return false;
	if (name && hdr->namelen == 0)
		return false;
	// Refuses a zero byte inside the name: a namelen of 5 over "ab", 0, "cd" gives a strlen of 2.
	if (strlen((const char *)hdr->name) != hdr->namelen)
		return false;

	return blobmsg_check_value(blobmsg_type(attr), blobmsg_data(attr), blobmsg_data_len(attr));
}

/* Type and name length decide whether attr is a candidate for p; reading the length needs a header. */
static bool blobmsg_policy_candidate(const struct blobmsg_policy *p, size_t namelen, const struct blob_attr *attr)
{
	const struct blobmsg_hdr *hdr = blob_data(attr);

	if (!p->name || (p->type != BLOBMSG_TYPE_UNSPEC && (int)p->type != blobmsg_type(attr)))
		return false;
	if (!blob_is_extended(attr) || blob_len(attr) < sizeof(struct blobmsg_hdr))
		return namelen == 0;
	return hdr->namelen == namelen;
}

// Fills tb with pointers into data, so data must outlive them. Of several attributes with one name
// the first is kept. A malformed candidate ends the parse with -1 and leaves the entries found so
// far. Empty data gives -1 too, but only after tb was cleared.
int blobmsg_parse(const struct blobmsg_policy *policy, int policy_len, struct blob_attr **tb, void *data,
		  unsigned int len)
{
	struct blob_attr *attr;
	size_t rem;

	if (policy_len > 0)
		memset(tb, 0, (size_t)policy_len * sizeof(*tb));
	if (!data || !len)
		return -1;

	__blob_for_each_attr (attr, data, len, rem) {
		for (int i = 0; i < policy_len; i++) {
			if (!blobmsg_policy_candidate(&policy[i], policy[i].name ? strlen(policy[i].name) : 0, attr))
				continue;
			if (!blobmsg_check_attr(attr, true))
				return -1;
			if (!tb[i] && !strcmp(policy[i].name, blobmsg_name(attr)))
				tb[i] = attr;
		}
	}
	return 0;
}

/* Adds an attribute with a name header and room for len value bytes, as the head's last child. */
static struct blob_attr *blobmsg_new(struct blob_buf *buf, int type, const char *name, size_t len, void **cookie)
{
	size_t namelen = name ? strlen(name) : 0;
	size_t payload = blobmsg_hdrlen(namelen) + len;
	struct blobmsg_hdr *hdr;
	struct blob_attr *attr;

	// The header holds the name length in 16 bits; 65536 would be stored as 0.
	if (namelen > UINT16_MAX)
		return NULL;

	if (cookie) {
		*cookie = blob_nest_payload(buf, type, payload, &attr);
		if (!*cookie)
			return NULL;
	} else {
		attr = blob_new(buf, type, payload);
		if (!attr)
			return NULL;
	}
	attr->id_len |= BLOB_ATTR_EXTENDED;
	hdr = blob_data(attr);
	hdr->namelen = (uint16_t)namelen;
	// No terminator is copied: blob_new zeroed the payload, so the byte after the name is already
	// 0.
	if (namelen)
		memcpy(hdr->name, name, namelen);
	return attr;
}

int blobmsg_add_field(struct blob_buf *buf, int type, const char *name, const void *data, unsigned int len)
{
	struct blob_attr *attr = blobmsg_new(buf, type, name, len, NULL);

	if (!attr)
		return -1;
	if (len)
		memcpy(blobmsg_data(attr), data, len);
	return 0;
}

void *blobmsg_open_nested(struct blob_buf *buf, const char *name, bool array)
{
	void *cookie;

	if (!blobmsg_new(buf, array ? BLOBMSG_TYPE_ARRAY : BLOBMSG_TYPE_TABLE, name, 0, &cookie))
		return NULL;
	return cookie;
}
