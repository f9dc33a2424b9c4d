// SPDX-License-Identifier: ISC
/* JSON text and json-c values to blobmsg attributes and back. */
#ifndef BUSDEMO_COMPAT_BLOBMSG_JSON_H
#define BUSDEMO_COMPAT_BLOBMSG_JSON_H

#include <stdbool.h>
#include <json-c/json.h>
#include "blobmsg.h"

/*
 * One JSON value as a member: object -> table, array -> array, string,
 * boolean -> int8, integer -> int32 when it fits, else int64, double, null
 * -> an unspecified attribute without value. False when there is no room.
 */
bool blobmsg_add_json_element(struct blob_buf *b, const char *name, json_object *obj);
/* The members of a JSON object. */
bool blobmsg_add_object(struct blob_buf *b, json_object *obj);
/* False unless str is JSON whose value is an object. */
bool blobmsg_add_json_from_string(struct blob_buf *b, const char *str);

/* May give the text of an attribute's value in place of the usual one; NULL for the usual. */
typedef const char *(*blobmsg_json_format_t)(void *priv, struct blob_attr *attr);

/*
 * JSON text of attr (malloc'ed, NULL when out of memory or nested too deep).
 * list: attr is a container and the text is its members as an object (an
 * array for an array); otherwise the text is attr as a member, "name":value.
 * indent < 0: one line; otherwise one member per line, indented by tabs
 * starting at that level. Members that fail their check are left out.
 */
char *blobmsg_format_json_with_cb(struct blob_attr *attr, bool list, blobmsg_json_format_t cb, void *priv, int indent);

static inline char *blobmsg_format_json(struct blob_attr *attr, bool list)
{
	return blobmsg_format_json_with_cb(attr, list, NULL, NULL, -1);
}

static inline char *blobmsg_format_json_indent(struct blob_attr *attr, bool list, int indent)
{
	return blobmsg_format_json_with_cb(attr, list, NULL, NULL, indent);
}

#endif
