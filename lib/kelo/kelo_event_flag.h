/*
 * Event flags: a group of 24 bits (0 to 23). Subscribable by an event loop: In while any bit is set,
 * Out while not all bits are set.
 *
 * Set and clear from an interrupt are carried out later by the kernel's timer task; the bits (and the
 * event-loop notification) appear when that task runs.
 */
#pragma once

#include "kelo_base.h"
#include "kelo_event_loop_link.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct KeloEventFlag KeloEventFlag;

extern const KeloEventLoopContract kelo_event_flag_event_loop_contract;

KeloEventFlag* kelo_event_flag_alloc(void);
void kelo_event_flag_free(KeloEventFlag* flag);

/* ORs flags in. In a thread: the bits after the set (less those woken waiters cleared). In an
 * interrupt: flags, or KeloFlagErrorResource when the deferred set could not be queued. */
uint32_t kelo_event_flag_set(KeloEventFlag* flag, uint32_t flags);
/* Clears flags; returns the bits before (or KeloFlagErrorResource from an interrupt). */
uint32_t kelo_event_flag_clear(KeloEventFlag* flag, uint32_t flags);
uint32_t kelo_event_flag_get(KeloEventFlag* flag);
/* Waits for any (KeloFlagWaitAny) or all (KeloFlagWaitAll) of flags; clears them on success unless
 * KeloFlagNoClear. Returns the bits when the condition was met, or KeloFlagErrorResource (timeout 0)
 * / KeloFlagErrorTimeout. Thread only. */
uint32_t kelo_event_flag_wait(KeloEventFlag* flag, uint32_t flags, uint32_t options, uint32_t timeout);

#ifdef __cplusplus
}
#endif
