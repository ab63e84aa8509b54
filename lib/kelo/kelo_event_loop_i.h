/* Event-loop internals shared by the loop and its timers. Not for other modules. */
#pragma once

#include <stddef.h>

#include "kelo_event_loop.h"
#include "kelo_event_loop_timer.h"

#ifdef __cplusplus
extern "C" {
#endif

#define KELO_EVENT_LOOP_NOTIFY_SLOT 2U

/* Intrusive doubly linked list. */
typedef struct KeloEventLoopListNode {
    struct KeloEventLoopListNode* prev;
    struct KeloEventLoopListNode* next;
} KeloEventLoopListNode;

/* Head and tail are both NULL in an empty list. The list only links nodes embedded in other
   structs, so it allocates and frees nothing. */
typedef struct {
    KeloEventLoopListNode* head;
    KeloEventLoopListNode* tail;
} KeloEventLoopList;

/* Steps back from an embedded node to the struct around it. The member must be the one linked in
   the list at hand: a KeloEventLoopTimer has two nodes, and naming queue_node for an entry of
   timer_list yields a wrong address that the casts hide. */
#define KELO_EVENT_LOOP_CONTAINER_OF(node, type, member) ((type*)((char*)(node)-offsetof(type, member)))

static inline bool kelo_event_loop_list_empty(const KeloEventLoopList* list) {
    return list->head == NULL;
}

/* Inserts node after position, or at the head when position is NULL. */
static inline void kelo_event_loop_list_insert_after(KeloEventLoopList* list, KeloEventLoopListNode* position,
                                                     KeloEventLoopListNode* node) {
    /* The node must not be linked yet, and position must belong to this list. With 1 and 3 linked,
       inserting 2 after 1 sets 2's neighbours first, then 3's prev and 1's next. At either end the
       list's own tail or head is updated in place of the absent neighbour. */
    node->prev = position;
    node->next = position ? position->next : list->head;
    if(node->next) {
        node->next->prev = node;
    } else {
        list->tail = node;
    }
    if(position) {
        position->next = node;
    } else {
        list->head = node;
    }
}

static inline void kelo_event_loop_list_push_back(KeloEventLoopList* list, KeloEventLoopListNode* node) {
    /* In an empty list tail is NULL, which means insertion at the head, so the first node needs no
       case of its own. */
    kelo_event_loop_list_insert_after(list, list->tail, node);
}

/* The node must be in this list. One that is linked nowhere has two NULL neighbours, so it would
   pass for the sole entry and the list would lose its head and tail. */
static inline void kelo_event_loop_list_remove(KeloEventLoopList* list, KeloEventLoopListNode* node) {
    if(node->prev) {
        node->prev->next = node->next;
    } else {
        list->head = node->next;
    }
    if(node->next) {
        node->next->prev = node->prev;
    } else {
        list->tail = node->prev;
    }
    node->prev = NULL;
    node->next = NULL;
}

static inline KeloEventLoopListNode* kelo_event_loop_list_pop_front(KeloEventLoopList* list) {
    KeloEventLoopListNode* node = list->head;
    if(node) {
        kelo_event_loop_list_remove(list, node);
    }
    return node;
}

/* Each flag is a bit of its own, so several can be set together. KeloEventLoopFlagAll is their
   sum, 1 + 2 + 4 + 8 + 16 = 0x1F, and has to grow with a new flag. */
typedef enum {
    KeloEventLoopFlagEvent = (1U << 0),
    KeloEventLoopFlagStop = (1U << 1),
    KeloEventLoopFlagTimer = (1U << 2),
    KeloEventLoopFlagPending = (1U << 3),
    KeloEventLoopFlagCustom = (1U << 4),
    KeloEventLoopFlagAll = 0x1FU,
} KeloEventLoopFlag;

typedef enum {
    KeloEventLoopStateStopped = 0,
    KeloEventLoopStateRunning = 1,
} KeloEventLoopState;

typedef enum {
    KeloEventLoopProcessStatusComplete = 0,
    KeloEventLoopProcessStatusIncomplete = 1, /* queue the item again */
    KeloEventLoopProcessStatusFreeLater = 2,  /* release the item now */
} KeloEventLoopProcessStatus;

struct KeloEventLoopItem {
    KeloEventLoop* owner; /* NULL once unsubscribed during its own callback */
    KeloEventLoopEvent event;
    KeloEventLoopObject* object;
    const KeloEventLoopContract* contract;
    KeloEventLoopEventCallback callback;
    void* callback_context;
    KeloEventLoopListNode waiting_node;
    bool waiting;
    KeloEventLoopListNode map_node;
};

typedef struct {
    KeloEventLoopPendingCallback callback;
    void* context;
    KeloEventLoopListNode node;
} KeloEventLoopPendingQueueItem;

typedef struct {
    uint32_t interval;
    uint32_t prev_time;
    KeloEventLoopTickCallback callback;
    void* callback_context;
} KeloEventLoopTick;

typedef struct {
    uint32_t events;
    KeloEventLoopCustomCallback callback;
    void* context;
} KeloEventLoopCustom;

typedef enum {
    KeloEventLoopTimerRequestNone = 0,
    KeloEventLoopTimerRequestStart = 1,
    KeloEventLoopTimerRequestStop = 2,
    KeloEventLoopTimerRequestFree = 3,
} KeloEventLoopTimerRequestValue;
/* Holds a request value in one byte instead of the enum's own size, so the values must stay below
   256. */
typedef uint8_t KeloEventLoopTimerRequest;

struct KeloEventLoopTimer {
    KeloEventLoop* owner;
    KeloEventLoopTimerCallback callback;
    void* context;
    uint32_t interval;
    uint32_t start_time;
    /* Interval of a start not yet applied. It is kept apart from interval because the order of
       timer_list depends on the value in effect. */
    uint32_t next_interval;
    KeloEventLoopListNode list_node;  /* in timer_list while active */
    KeloEventLoopListNode queue_node; /* in timer_queue while a request is pending */
    KeloEventLoopTimerRequest request;
    /* Tells whether list_node is linked, and so whether it has to be removed from timer_list
       before a request is applied. */
    bool active;
    bool periodic;
};

struct KeloEventLoop {
    KeloThreadId thread_id;
    volatile KeloEventLoopState state;
    KeloEventLoopItem* volatile current_item;
    KeloEventLoopList tree; /* every subscribed item, found by object */
    KeloEventLoopList waiting_list;
    KeloEventLoopList timer_list;  /* active timers, soonest first */
    KeloEventLoopList timer_queue; /* timers with a request pending, oldest request first */
    KeloEventLoopList pending_queue;
    KeloEventLoopTick tick;
    KeloEventLoopCustom custom;
};

/* Sets a wake bit of the loop. Any thread or interrupt. */
void kelo_event_loop_notify(KeloEventLoop* loop, KeloEventLoopFlag flag);
bool kelo_event_loop_is_owner_thread(const KeloEventLoop* loop);

uint32_t kelo_event_loop_get_timer_wait_time(const KeloEventLoop* loop);
void kelo_event_loop_process_timer_queue(KeloEventLoop* loop);
/* Runs at most one callback per call and returns whether it ran one. */
bool kelo_event_loop_process_expired_timers(KeloEventLoop* loop);

uint32_t kelo_event_loop_get_tick_wait_time(const KeloEventLoop* loop);
void kelo_event_loop_init_tick(KeloEventLoop* loop);
void kelo_event_loop_process_tick(KeloEventLoop* loop);

#ifdef __cplusplus
}
#endif
