// SPDX-License-Identifier: ISC
/* Internals of the compat blob buffers shared between blob.c and blobmsg.c. */
#ifndef BUSDEMO_COMPAT_BLOBINT_H
#define BUSDEMO_COMPAT_BLOBINT_H

#include <libubox/blob.h>

/*
 * Adds an attribute with room for payload bytes and makes it the head, so
 * that what is added next goes inside it until blob_nest_end with the
 * returned cookie (NULL on failure). *attr, when given, points to it.
 */
void *blob_nest_payload(struct blob_buf *buf, int id, size_t payload, struct blob_attr **attr);

#endif
