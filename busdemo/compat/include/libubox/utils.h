// SPDX-License-Identifier: ISC
/* Small helpers shared by the compat bus layer and its users. */
#ifndef BUSDEMO_COMPAT_UTILS_H
#define BUSDEMO_COMPAT_UTILS_H

#include <stddef.h>

#ifndef ARRAY_SIZE
#define ARRAY_SIZE(arr) (sizeof(arr) / sizeof((arr)[0]))
#endif

#ifndef container_of
#define container_of(ptr, type, member) ((type *)((char *)(ptr)-offsetof(type, member)))
#endif

#endif
