/*
 * Mutexes, plain or recursive, with priority inheritance. Thread use only, except the owner query.
 */
#pragma once

#include "kelo_base.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
    KeloMutexTypeNormal = 0,
    KeloMutexTypeRecursive = 1,
} KeloMutexType;

typedef struct KeloMutex KeloMutex;

KeloMutex* kelo_mutex_alloc(KeloMutexType type);
void kelo_mutex_free(KeloMutex* mutex);

/* Ok; ErrorResource (timeout 0) or ErrorTimeout when not taken; ErrorISR in an interrupt. A recursive
 * mutex may be taken again by its holder and is free after as many releases. */
KeloStatus kelo_mutex_acquire(KeloMutex* mutex, uint32_t timeout);
/* Ok; ErrorResource when the caller does not hold it; ErrorISR in an interrupt. */
KeloStatus kelo_mutex_release(KeloMutex* mutex);
/* The holder, NULL when free. Any context. */
KeloThreadId kelo_mutex_get_owner(KeloMutex* mutex);

#ifdef __cplusplus
}
#endif
