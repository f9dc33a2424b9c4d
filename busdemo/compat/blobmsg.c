/* Named attributes: checking, parsing against a policy, adding. */
#include <string.h>
#include <libubox/blobmsg.h>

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

	if (blob_len(attr) < sizeof(struct blobmsg_hdr))
		return false;

	hdr = blob_data(attr);
	hdrlen = blobmsg_hdrlen(hdr->namelen);
	if (hdrlen > blob_len(attr) || hdr->name[hdr->namelen] != '\0')
		return false;
	if (name && hdr->namelen == 0)
		return false;
	if (strlen((const char *)hdr->name) != hdr->namelen)
		return false;

	return blobmsg_check_value(blobmsg_type(attr), blobmsg_data(attr), blobmsg_data_len(attr));
}

static bool blobmsg_policy_matches(const struct blobmsg_policy *p, const struct blob_attr *attr)
{
	if (!p->name || strcmp(p->name, blobmsg_name(attr)) != 0)
		return false;
	return p->type == BLOBMSG_TYPE_UNSPEC || (int)p->type == blobmsg_type(attr);
}

int blobmsg_parse(const struct blobmsg_policy *policy, int policy_len, struct blob_attr **tb, void *data,
		  unsigned int len)
{
	struct blob_attr *attr = data;
	size_t rem = len;

	if (policy_len > 0)
		memset(tb, 0, (size_t)policy_len * sizeof(*tb));

	while (rem > 0) {
		if (!blob_fits(attr, rem) || !blobmsg_check_attr(attr, true))
			return -1;
		for (int i = 0; i < policy_len; i++)
			if (!tb[i] && blobmsg_policy_matches(&policy[i], attr))
				tb[i] = attr;
		rem -= blob_step(attr, rem);
		attr = blob_next(attr);
	}
	return 0;
}

int blobmsg_add_field(struct blob_buf *buf, int type, const char *name, const void *data, unsigned int len)
{
	size_t namelen = name ? strlen(name) : 0;
	struct blobmsg_hdr *hdr;
	struct blob_attr *attr;

	if (namelen > UINT16_MAX)
		return -1;

	attr = blob_new(buf, type, blobmsg_hdrlen(namelen) + len);
	if (!attr)
		return -1;

	hdr = blob_data(attr);
	hdr->namelen = (uint16_t)namelen;
	if (namelen)
		memcpy(hdr->name, name, namelen);
	if (len)
		memcpy(blobmsg_data(attr), data, len);
	return 0;
}
