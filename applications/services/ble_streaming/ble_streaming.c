/* The BLE state stream: the stream thread, its transport and the chunked send on HM10. */
#include "ble_streaming.h"

#include <stdatomic.h>
#include <stdlib.h>

#include "kelo_check.h"
#include "kelo_event_loop.h"
#include "kelo_log.h"
#include "kelo_mutex.h"
#include "kelo_record.h"
#include "kelo_semaphore.h"
#include "kelo_thread.h"

#define TAG "BleStream"
#define BLE_STREAM_THREAD_NAME "BleStream"
#define BLE_STREAM_STACK_SIZE 1024u
#define BLE_STREAM_CHUNK_SIZE BLE_UART_DATA_MAX
#define BLE_STREAM_TX_WAIT_MS 250u
#define BLE_STREAM_LOCK_WAIT_MS 100u
#define BLE_STREAM_FRAME_INTERVAL_MS 1000u

/* Separate bits, so one callback may carry both; the send is then handled before the exit. */
enum {
    BleStreamEventSend = 1u << 0,
    BleStreamEventExit = 1u << 1,
};

struct BleStreaming {
    /* Cleared before the lock is taken, so that a stop cuts a running send short. */
    atomic_bool run;
    KeloMutex* lock; /* the pending message, the loop pointer */
    /* Counts to one at most: the confirmation of the chunk in flight. */
    KeloSemaphore* wait_tx;
    KeloSemaphore* loop_ready; /* the thread's loop exists */
    StatePublisherTransportHandle handle;
    KeloEventLoop* event_loop;
    KeloThread* thread;
    SharedByteArray_t data;
    Ble* ble;
};

/* The release result is ignored on purpose of the limit of one: a confirmation that finds the
   semaphore already full adds nothing. */
static void ble_streaming_tx_done_callback(void* context) {
    BleStreaming* instance = context;
    kelo_semaphore_release(instance->wait_tx);
}

/* Hands the message to the stream thread and returns without sending. The new reference replaces
   an older unsent one, which is released. If the lock stays taken for 100 ms, this message is
   skipped and the pending one remains. */
void ble_stream_state_publisher_callback(SharedByteArray_t message, void* context) {
    BleStreaming* instance = context;
    if(kelo_mutex_acquire(instance->lock, BLE_STREAM_LOCK_WAIT_MS) != KeloStatusOk) return;
    if(instance->data) shared_byte_array_release(instance->data);
    instance->data = shared_byte_array_acquire(message);
    kelo_event_loop_set_custom_event(instance->event_loop, BleStreamEventSend);
    kelo_check(kelo_mutex_release(instance->lock) == KeloStatusOk);
}

static void ble_streaming_send_pending(BleStreaming* instance) {
    if(kelo_mutex_acquire(instance->lock, BLE_STREAM_LOCK_WAIT_MS) != KeloStatusOk) return;
    /* Taking the pointer and clearing the field moves the reference to this function. The lock is
       not held during the send, so the publisher can store the next message meanwhile. Two
       publishes may share one event; an event that finds no message returns. */
    SharedByteArray_t message = instance->data;
    instance->data = NULL;
    kelo_check(kelo_mutex_release(instance->lock) == KeloStatusOk);
    if(!message) return;
    /* A confirmation that came after its chunk was given up must not pass for this message's. */
    while(kelo_semaphore_acquire(instance->wait_tx, 0) == KeloStatusOk) {
    }
    const uint8_t* data = shared_byte_array_get_data(message);
    size_t size = shared_byte_array_get_size(message);
    for(size_t at = 0; at < size && atomic_load(&instance->run);) {
        /* A message of 500 bytes goes out as chunks of 237, 237 and 26. */
        size_t chunk = size - at < BLE_STREAM_CHUNK_SIZE ? size - at : BLE_STREAM_CHUNK_SIZE;
        ble_uart_tx_data(instance->ble, BleUartChannelHM10, data + at, chunk);
        at += chunk;
        /* Waiting after every chunk keeps one write in flight at a time. It also bounds a stop:
           run is tested again once this wait ends, after 250 ms at the latest. */
        if(kelo_semaphore_acquire(instance->wait_tx, BLE_STREAM_TX_WAIT_MS) != KeloStatusOk) break;
    }
    /* Reached on completion, on a missing confirmation and on a stop, so the reference taken over
       above is released exactly once. */
    shared_byte_array_release(message);
}

static void ble_streaming_custom_callback(uint32_t events, void* context) {
    BleStreaming* instance = context;
    if(events & BleStreamEventSend) ble_streaming_send_pending(instance);
    if(events & BleStreamEventExit) {
        /* A message still pending at the exit is dropped, not sent. Its reference has to be given
           back here, before the loop ends. */
        kelo_check(kelo_mutex_acquire(instance->lock, KeloWaitForever) == KeloStatusOk);
        if(instance->data) shared_byte_array_release(instance->data);
        instance->data = NULL;
        kelo_check(kelo_mutex_release(instance->lock) == KeloStatusOk);
        kelo_event_loop_stop(instance->event_loop);
    }
}

/* Setup and teardown mirror each other. The transmit-done callback and the loop come before the
   transport, since its first message needs both; on the way out the transport goes first, so that
   no publish meets a cleared loop pointer. */
static int32_t ble_streaming_thread(void* context) {
    BleStreaming* instance = context;
    StatePublisher* publisher = kelo_record_open(RECORD_STATE_PUBLISHER);
    ble_uart_set_tx_done_callback(instance->ble, BleUartChannelHM10, ble_streaming_tx_done_callback, instance);
    /* The loop exists before the transport, whose callback raises the loop's events. */
    KeloEventLoop* loop = kelo_event_loop_alloc();
    kelo_event_loop_set_custom_event_callback(loop, ble_streaming_custom_callback, instance);
    kelo_check(kelo_mutex_acquire(instance->lock, KeloWaitForever) == KeloStatusOk);
    instance->event_loop = loop;
    kelo_check(kelo_mutex_release(instance->lock) == KeloStatusOk);
    instance->handle =
        state_publisher_add_transport(publisher, StatePublisherTransportClassBLE, BLE_STREAM_FRAME_INTERVAL_MS,
                                      (RateLimiterLimit){1000, 1}, ble_stream_state_publisher_callback, instance);
    /* Given once per thread run and taken once by the stop that ends it, so the count is back at 0
       for the next start. */
    kelo_check(kelo_semaphore_release(instance->loop_ready) == KeloStatusOk);

    kelo_event_loop_run(loop);

    /* Must precede clearing event_loop, which the publish callback uses without a NULL test. */
    state_publisher_del_transport(publisher, instance->handle);
    instance->handle = -1;
    ble_uart_set_tx_done_callback(instance->ble, BleUartChannelHM10, NULL, NULL);
    kelo_check(kelo_mutex_acquire(instance->lock, KeloWaitForever) == KeloStatusOk);
    instance->event_loop = NULL;
    kelo_check(kelo_mutex_release(instance->lock) == KeloStatusOk);
    kelo_event_loop_free(loop);
    kelo_record_close(RECORD_STATE_PUBLISHER);
    return 0;
}

BleStreaming* ble_streaming_alloc(Ble* ble) {
    kelo_check(ble);
    BleStreaming* instance = calloc(1, sizeof(BleStreaming));
    kelo_check(instance);
    atomic_init(&instance->run, false);
    instance->lock = kelo_mutex_alloc(KeloMutexTypeNormal);
    instance->wait_tx = kelo_semaphore_alloc(1, 0);
    instance->loop_ready = kelo_semaphore_alloc(1, 0);
    /* A handle of -1 stands for no registered transport. */
    instance->handle = -1;
    instance->ble = ble;
    instance->thread =
        kelo_thread_alloc_ex(BLE_STREAM_THREAD_NAME, BLE_STREAM_STACK_SIZE, ble_streaming_thread, instance);
    return instance;
}

void ble_streaming_start(BleStreaming* instance) {
    kelo_check(instance);
    kelo_check(kelo_mutex_acquire(instance->lock, KeloWaitForever) == KeloStatusOk);
    if(!atomic_load(&instance->run)) {
        kelo_log_print_format(KeloLogLevelDebug, TAG, "Stream start");
        /* Set before the thread starts, because the send loop gives up as soon as it reads false.
           A start while already running changes nothing. */
        atomic_store(&instance->run, true);
        kelo_thread_start(instance->thread);
    }
    kelo_check(kelo_mutex_release(instance->lock) == KeloStatusOk);
}

void ble_streaming_stop(BleStreaming* instance) {
    kelo_check(instance);
    /* The exchange makes a repeated stop, or one without a start, return at once. It also clears
       run without the lock, which lets a send in progress end early. */
    if(!atomic_exchange(&instance->run, false)) return;
    /* A stop right after a start waits for the thread's loop before asking it to end. */
    kelo_check(kelo_semaphore_acquire(instance->loop_ready, KeloWaitForever) == KeloStatusOk);
    kelo_check(kelo_mutex_acquire(instance->lock, KeloWaitForever) == KeloStatusOk);
    kelo_event_loop_set_custom_event(instance->event_loop, BleStreamEventExit);
    /* Released before the join: the thread takes this lock to handle the exit, and holding it here
       would block both sides. */
    kelo_check(kelo_mutex_release(instance->lock) == KeloStatusOk);
    kelo_check(kelo_thread_join(instance->thread));
    kelo_log_print_format(KeloLogLevelDebug, TAG, "Stream stopped");
}

/* Repeated reports of the same status are harmless, since start and stop each test run first. */
void ble_streaming_update(BleStreaming* instance, BleServiceStatus status) {
    kelo_check(instance && status < BleServiceStatusCount);
    if(status == BleServiceStatusConnected) {
        ble_streaming_start(instance);
    } else {
        ble_streaming_stop(instance);
    }
}
