/*
 * Record registry: services publish their instance under a fixed name, and any thread opens it by
 * name. Opening waits until the record has been created, so start order needs no other
 * synchronisation. The registry counts holders so that a withdrawn record is destroyed only when
 * nobody holds it. Thread use only.
 */
#pragma once

#include <stdbool.h>
#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct KeloRecord KeloRecord;

/* The registry, NULL until kelo_record_init. */
extern KeloRecord* kelo_record;

/* Once at start-up, before any other thread runs. */
void kelo_record_init(void);

/* Publishes data under name and releases every thread waiting to open it. The name must not be
 * created already. */
void kelo_record_create(const char* name, void* data);
/* Counts one holder and waits without limit until the record is created; returns its instance. */
void* kelo_record_open(const char* name);
/* Drops one holder; the name must have a holder. */
void kelo_record_close(const char* name);
/* False (nothing changed) while the record has holders; otherwise removes it. Never waits. */
bool kelo_record_destroy(const char* name);
/* True when the record is created. */
bool kelo_record_exists(const char* name);
/* How many opens of the name are not closed yet (0 for a name never opened). */
size_t kelo_record_get_holders_count(const char* name);
/* How many names have a holder but are not created (threads wait for them); the first such name goes
 * into name (cut to size, "" when there is none). */
size_t kelo_record_awaited(char* name, size_t size);

#ifdef __cplusplus
}
#endif
