// SPDX-License-Identifier: ISC
/* Circular doubly linked list with an embedded head node. */
#ifndef BUSDEMO_COMPAT_LIST_H
#define BUSDEMO_COMPAT_LIST_H

#include <stdbool.h>
#include "utils.h"

struct list_head {
	struct list_head *next;
	struct list_head *prev;
};

#define LIST_HEAD_INIT(name) \
	{ \
		&(name), &(name) \
	}
#define LIST_HEAD(name) struct list_head name = LIST_HEAD_INIT(name)

static inline void INIT_LIST_HEAD(struct list_head *list)
{
	list->next = list;
	list->prev = list;
}

static inline bool list_empty(const struct list_head *head)
{
	return head->next == head;
}

static inline void list_insert_between(struct list_head *entry, struct list_head *prev, struct list_head *next)
{
	entry->prev = prev;
	entry->next = next;
	prev->next = entry;
	next->prev = entry;
}

/* Inserts entry right after pos. */
static inline void list_add(struct list_head *entry, struct list_head *pos)
{
	list_insert_between(entry, pos, pos->next);
}

/* Inserts entry right before pos (at the end when pos is the head). */
static inline void list_add_tail(struct list_head *entry, struct list_head *pos)
{
	list_insert_between(entry, pos->prev, pos);
}

static inline void list_del(struct list_head *entry)
{
	entry->prev->next = entry->next;
	entry->next->prev = entry->prev;
	/* Leaves entry as a ring of its own, so deleting it again changes no other list. */
	INIT_LIST_HEAD(entry);
}

#define list_entry(ptr, type, member) container_of(ptr, type, member)
#define list_first_entry(head, type, member) list_entry((head)->next, type, member)

/* pos->next is read after the body, so the body must not list_del pos: it would then point to
   itself and the loop would never reach head. */
#define list_for_each(pos, head) for ((pos) = (head)->next; (pos) != (head); (pos) = (pos)->next)

#endif
