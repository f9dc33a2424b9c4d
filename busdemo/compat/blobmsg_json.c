// SPDX-License-Identifier: ISC
/* JSON to blobmsg and back. */
#include <inttypes.h>
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <libubox/blobmsg_json.h>

/* Deeper containers are refused rather than recursed into without end. */
#define BLOBMSG_JSON_MAX_DEPTH 128

// Converts json-c objects into blobmsg attributes and prints attributes as JSON text. On the way
// in, blobmsg_add_json_element picks an attribute type for each value and recurses through the
// object and array helpers for containers. On the way out, text_value and text_members call each
// other in the same manner and append to one growing json_text, whose failed flag is looked at
// once, at the end. The target buffer must have been through blob_buf_init first, or nothing can
// be added.
bool blobmsg_add_object(struct blob_buf *b, json_object *obj)
{
	json_object_object_foreach (obj, key, val) {
		if (!blobmsg_add_json_element(b, key, val))
			return false;
	}
	return true;
}

static bool blobmsg_add_array(struct blob_buf *b, json_object *arr)
{
	size_t n = json_object_array_length(arr);

	for (size_t i = 0; i < n; i++)
		if (!blobmsg_add_json_element(b, NULL, json_object_array_get_idx(arr, i)))
			return false;
	return true;
}

bool blobmsg_add_json_element(struct blob_buf *b, const char *name, json_object *obj)
{
	void *cookie;
	bool ok;

	switch (json_object_get_type(obj)) {
	case json_type_null:
		// An UNSPEC attribute without a value stands for null; text_value prints it as null again
		// through its default case.
		return blobmsg_add_field(b, BLOBMSG_TYPE_UNSPEC, name, NULL, 0) == 0;
	case json_type_object:
		cookie = blobmsg_open_table(b, name);
		if (!cookie)
			return false;
		ok = blobmsg_add_object(b, obj);
		// Closed even when a member failed, so that later additions do not land inside this table.
		// What was added before the failure stays in the buffer.
		blobmsg_close_table(b, cookie);
		return ok;
	case json_type_array:
		cookie = blobmsg_open_array(b, name);
		if (!cookie)
			return false;
		ok = blobmsg_add_array(b, obj);
		blobmsg_close_array(b, cookie);
		return ok;
	case json_type_string:
		return blobmsg_add_string(b, name, json_object_get_string(obj)) == 0;
	case json_type_boolean:
		// Booleans travel as INT8, and text_value prints every INT8 as true or false, never as a
		// number.
		return blobmsg_add_u8(b, name, json_object_get_boolean(obj) ? 1 : 0) == 0;
	case json_type_int: {
		int64_t val = json_object_get_int64(obj);

		// The smallest fitting type of the two is used: 2147483647 goes out as INT32, 2147483648
		// as INT64.
		if (val >= INT32_MIN && val <= INT32_MAX)
			return blobmsg_add_u32(b, name, (uint32_t)(int32_t)val) == 0;
		return blobmsg_add_u64(b, name, (uint64_t)val) == 0;
	}
	case json_type_double:
		return blobmsg_add_double(b, name, json_object_get_double(obj)) == 0;
	}
	return false;
}

// Only an object is accepted at the top; "[1,2]" gives false. json_object_put takes NULL, so a
// failed parse needs no path of its own.
bool blobmsg_add_json_from_string(struct blob_buf *b, const char *str)
{
	json_object *obj = json_tokener_parse(str);
	bool ok = false;

	if (obj && json_object_is_type(obj, json_type_object))
		ok = blobmsg_add_object(b, obj);
	json_object_put(obj);
	return ok;
}

// Output state of one formatting run. buf stays NULL until the first text arrives, and len leaves
// out the terminator. Once failed is set, text_put ignores everything, so callers need not check
// after each piece.
struct json_text {
	char *buf;
	size_t len;
	size_t size;
	bool failed;
	bool pretty;
	int level;
	blobmsg_json_format_t cb;
	void *priv;
};

static void text_put(struct json_text *t, const char *s, size_t n)
{
	char *bigger;
	size_t size;

	if (t->failed)
		return;
	// The extra byte is for the terminator. With 250 bytes held in 256, adding 10 needs 261, so
	// the size doubles to 512.
	if (t->len + n + 1 > t->size) {
		size = t->size ? t->size : 256;
		while (t->len + n + 1 > size)
			size *= 2;
		bigger = realloc(t->buf, size);
		// The old block is still valid and stays in t->buf, to be freed by
		// blobmsg_format_json_with_cb.
		if (!bigger) {
			t->failed = true;
			return;
		}
		t->buf = bigger;
		t->size = size;
	}
	memcpy(t->buf + t->len, s, n);
	t->len += n;
	t->buf[t->len] = '\0';
}

static void text_puts(struct json_text *t, const char *s)
{
	text_put(t, s, strlen(s));
}

/* Line break and indentation between members, in the indented form only. */
static void text_separator(struct json_text *t)
{
	if (!t->pretty)
		return;
	text_put(t, "\n", 1);
	for (int i = 0; i < t->level; i++)
		text_put(t, "\t", 1);
}

static void text_string(struct json_text *t, const char *s)
{
	text_put(t, "\"", 1);
	for (; *s; s++) {
		unsigned char c = (unsigned char)*s;
		char esc[8];

		switch (c) {
		case '"':
			text_puts(t, "\\\"");
			break;
		case '\\':
			text_puts(t, "\\\\");
			break;
		case '\b':
			text_puts(t, "\\b");
			break;
		case '\f':
			text_puts(t, "\\f");
			break;
		case '\n':
			text_puts(t, "\\n");
			break;
		case '\r':
			text_puts(t, "\\r");
			break;
		case '\t':
			text_puts(t, "\\t");
			break;
		default:
			if (c < 0x20) {
				snprintf(esc, sizeof(esc), "\\u%04x", c);
				text_puts(t, esc);
			} else {
				text_put(t, (const char *)&c, 1);
			}
		}
	}
	text_put(t, "\"", 1);
}

static void text_members(struct json_text *t, const void *data, size_t len, bool array, int depth);

static void text_value(struct json_text *t, struct blob_attr *attr, int depth)
{
	// Text from the callback replaces the whole value, containers included, and goes out without
	// quotes or escapes; NULL leaves the value to the code below.
	const char *custom = t->cb ? t->cb(t->priv, attr) : NULL;
	char num[40];

	if (custom) {
		text_puts(t, custom);
		return;
	}
	switch (blobmsg_type(attr)) {
	case BLOBMSG_TYPE_TABLE:
	case BLOBMSG_TYPE_ARRAY:
		text_members(t, blobmsg_data(attr), blobmsg_data_len(attr), blobmsg_type(attr) == BLOBMSG_TYPE_ARRAY,
			     depth + 1);
		return;
	case BLOBMSG_TYPE_STRING:
		text_string(t, blobmsg_get_string(attr));
		return;
	case BLOBMSG_TYPE_INT64:
		snprintf(num, sizeof(num), "%" PRId64, (int64_t)blobmsg_get_u64(attr));
		break;
	case BLOBMSG_TYPE_INT32:
		// Printed as signed, matching the cast made when adding: 0xffffffff reads -1.
		snprintf(num, sizeof(num), "%" PRId32, (int32_t)blobmsg_get_u32(attr));
		break;
	case BLOBMSG_TYPE_INT16:
		snprintf(num, sizeof(num), "%d", (int)(int16_t)blobmsg_get_u16(attr));
		break;
	case BLOBMSG_TYPE_INT8:
		snprintf(num, sizeof(num), "%s", blobmsg_get_u8(attr) ? "true" : "false");
		break;
	case BLOBMSG_TYPE_DOUBLE: {
		double val = blobmsg_get_double(attr);

		/* JSON has no text for NaN and the infinities; an integral value still reads as a double */
		if (!isfinite(val))
			snprintf(num, sizeof(num), "null");
		else if (snprintf(num, sizeof(num), "%.17g", val) > 0 && !strpbrk(num, ".eE"))
			strcat(num, ".0");
		break;
	}
	default:
		snprintf(num, sizeof(num), "null");
		break;
	}
	text_puts(t, num);
}

static void text_member(struct json_text *t, struct blob_attr *attr, bool named, int depth)
{
	if (named) {
		text_string(t, blobmsg_name(attr));
		text_puts(t, t->pretty ? ": " : ":");
	}
	text_value(t, attr, depth);
}

static void text_members(struct json_text *t, const void *data, size_t len, bool array, int depth)
{
	struct blob_attr *pos;
	bool first = true;
	size_t rem;

	// Setting failed turns all further output into nothing, so the recursion unwinds and the
	// caller gets NULL instead of cut-off text.
	if (depth > BLOBMSG_JSON_MAX_DEPTH) {
		t->failed = true;
		return;
	}
	text_puts(t, array ? "[" : "{");
	t->level++;
	text_separator(t);
	__blob_for_each_attr (pos, data, len, rem) {
		// Malformed members are left out. As first changes only after a member was written, a
		// skipped one leaves no stray comma.
		if (!blobmsg_check_attr(pos, false))
			continue;
		if (!first) {
			text_put(t, ",", 1);
			text_separator(t);
		}
		text_member(t, pos, !array, depth);
		first = false;
	}
	t->level--;
	text_separator(t);
	text_puts(t, array ? "]" : "}");
}

// Returns a string the caller must free, or NULL on failure. With list set, attr itself is not
// checked and its content is printed as members, in braces unless it is an array with a header. A
// negative indent gives the compact form; otherwise it is the starting level, so 1 puts members
// behind two tabs and the closing bracket behind one.
char *blobmsg_format_json_with_cb(struct blob_attr *attr, bool list, blobmsg_json_format_t cb, void *priv, int indent)
{
	struct json_text t = { .pretty = indent >= 0, .level = indent >= 0 ? indent : 0, .cb = cb, .priv = priv };

	if (!attr)
		return NULL;
	if (list) {
		bool array = blob_is_extended(attr) && blobmsg_type(attr) == BLOBMSG_TYPE_ARRAY;

		text_members(&t, blobmsg_data(attr), blobmsg_data_len(attr), array, 0);
	} else if (blobmsg_check_attr(attr, false)) {
		text_member(&t, attr, blob_is_extended(attr), 0);
	} else {
		t.failed = true;
	}
	if (t.failed) {
		free(t.buf);
		return NULL;
	}
	return t.buf;
}
