/*
 * The side of the event loop that subscribable kernel objects see.
 *
 * Every subscribable object carries a KeloEventLoopLink (managed only by the event loop) and offers a
 * constant KeloEventLoopContract. Whenever it becomes readable (In) or writable (Out) it calls
 * kelo_event_loop_link_notify, from whatever context made the change (threads and interrupts alike).
 */
#pragma once

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* A subscribed kernel object, untyped. */
typedef void KeloEventLoopObject;

typedef enum {
    KeloEventLoopEventIn = 0x00000001U,       /* something to take */
    KeloEventLoopEventOut = 0x00000002U,      /* room to put */
    KeloEventLoopEventMask = 0x00000003U,     /* the direction bits */
    KeloEventLoopEventFlagEdge = 0x00000004U, /* once per notification, not while ready */
    KeloEventLoopEventFlagOnce = 0x00000008U, /* the subscription ends with its first processing */
    KeloEventLoopEventFlagMask = 0xFFFFFFFCU,
    KeloEventLoopEventReserved = 0xFFFFFFFFU,
} KeloEventLoopEvent;

typedef struct KeloEventLoopItem KeloEventLoopItem;

/* The items subscribed to an object's two directions; both NULL when nobody listens. */
typedef struct {
    KeloEventLoopItem* item_in;
    KeloEventLoopItem* item_out;
} KeloEventLoopLink;

typedef KeloEventLoopLink* (*KeloEventLoopContractGetLink)(KeloEventLoopObject* object);
/* Whether the object is ready in the direction; event is exactly In or Out. */
typedef bool (*KeloEventLoopContractGetLevel)(KeloEventLoopObject* object, KeloEventLoopEvent event);

typedef struct {
    const KeloEventLoopContractGetLink get_link;
    const KeloEventLoopContractGetLevel get_level;
} KeloEventLoopContract;

/* Tells the subscriber of the direction (if any) that the object changed. Any thread or interrupt. */
void kelo_event_loop_link_notify(KeloEventLoopLink* link, KeloEventLoopEvent event);

#ifdef __cplusplus
}
#endif
