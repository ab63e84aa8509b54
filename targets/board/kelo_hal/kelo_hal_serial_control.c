/*
 * Runs every request about port ownership and the log port on one thread, so the in_use flags and
 * the log attachment need no lock of their own. A public call puts pointers to its input and
 * result in a message, queues it and sleeps on an event flag; the thread looks up the handler by
 * message type, runs it and sets the flag. The log gives way to port owners: acquiring its port
 * detaches it, and releasing that port attaches it again with the stored baud rate.
 * kelo_hal_serial_control_init must come before acquire, release and busy calls.
 */
#include "kelo_hal_serial_control.h"

#include <stdlib.h>

#include "kelo_base.h"
#include "kelo_check.h"
#include "kelo_event_flag.h"
#include "kelo_log.h"
#include "kelo_message_queue.h"
#include "kelo_thread.h"

#define KELO_HAL_SERIAL_CONTROL_QUEUE_LENGTH 8U
#define KELO_HAL_SERIAL_CONTROL_STACK_SIZE 768U
#define KELO_HAL_SERIAL_CONTROL_LOG_BAUD 230400UL
#define KELO_HAL_SERIAL_CONTROL_LOG_BAUD_MIN 9600UL
#define KELO_HAL_SERIAL_CONTROL_LOG_BAUD_MAX 4000000UL
#define KELO_HAL_SERIAL_CONTROL_DONE 1U

/* The values index kelo_hal_serial_control_handlers, so a new type needs its handler at the same
   position there, and Count must stay last as table size and range check. */
typedef enum {
    KeloHalSerialControlMessageTypeStop = 0,
    KeloHalSerialControlMessageTypeAcquire = 1,
    KeloHalSerialControlMessageTypeRelease = 2,
    KeloHalSerialControlMessageTypeIsBusy = 3,
    KeloHalSerialControlMessageTypeLogging = 4,
    KeloHalSerialControlMessageTypeCount,
} KeloHalSerialControlMessageType;

typedef KeloEventFlag* KeloApiLock;

typedef struct {
    KeloHalSerialControlMessageType type;
    KeloApiLock api_lock;
    /* Both pointers may refer to the caller's stack, which stays valid because the caller sleeps
       until the request is served. A release passes the handle itself as input. */
    const void* input;
    void* output;
} KeloHalSerialControlMessage;

typedef struct {
    KeloHalSerialId id;
    uint32_t baud_rate;
} KeloHalSerialControlMessageInputLogging;

typedef struct {
    KeloHalSerialHandle handles[KeloHalSerialIdMax];
    KeloMessageQueue* queue;
    KeloThread* thread;
    /* KeloHalSerialIdMax means no log port: the handles carry ids 0 to 5, so none matches it. */
    KeloHalSerialId log_config_serial_id;
    uint32_t log_config_serial_baud_rate;
    KeloLogHandler log_handler;
    /* Set exactly while log_handler is registered; NULL when the log has no port. */
    KeloHalSerialHandle* log_serial;
} KeloHalSerialControl;

static KeloHalSerialControl* kelo_hal_serial_control = NULL;

/* ---- the log through a port ---- */

static void kelo_hal_serial_control_log_callback(const uint8_t* data, size_t size, void* context) {
    if(size == 0) return;
    kelo_hal_serial_tx(context, data, size, KeloWaitForever);
}

/* Moves the log to handle, or only detaches it when handle is NULL. The handler is removed before
   its port is shut down and added after the new port is initialised, so the log does not write to
   a port that is not set up. The baud rate comes from the stored configuration, which must be
   updated first. */
static void kelo_hal_serial_control_log_set_handle(KeloHalSerialHandle* handle) {
    KeloHalSerialControl* control = kelo_hal_serial_control;
    if(control->log_serial) {
        kelo_log_remove_handler(control->log_handler);
        kelo_hal_serial_deinit(control->log_serial);
        control->log_serial = NULL;
    }
    if(handle) {
        control->log_serial = handle;
        kelo_hal_serial_init(handle, control->log_config_serial_baud_rate);
        control->log_handler.callback = kelo_hal_serial_control_log_callback;
        control->log_handler.context = handle;
        kelo_log_add_handler(control->log_handler);
    }
}

static bool kelo_hal_serial_control_is_log_port(const KeloHalSerialHandle* handle) {
    return handle->id == kelo_hal_serial_control->log_config_serial_id;
}

/* ---- handlers: each returns whether the thread goes on ---- */

static bool kelo_hal_serial_control_stop(const void* input, void* output) {
    (void)input;
    (void)output;
    return false;
}

/* Answers at once: a taken port gives NULL rather than a wait. If the log uses the port, it is
   detached first, so the new owner gets a port that is already de-initialised. */
static bool kelo_hal_serial_control_handle_acquire(const void* input, void* output) {
    KeloHalSerialId id = *(const KeloHalSerialId*)input;
    KeloHalSerialHandle* handle = &kelo_hal_serial_control->handles[id];
    KeloHalSerialHandle** result = output;
    if(handle->in_use) {
        *result = NULL;
        return true;
    }
    if(kelo_hal_serial_control_is_log_port(handle)) kelo_hal_serial_control_log_set_handle(NULL);
    handle->in_use = true;
    *result = handle;
    return true;
}

/* The port is shut down before the log may initialise it again at its own rate. This is also where
   logging begins on a port that was chosen for the log while someone held it. */
static bool kelo_hal_serial_control_handle_release(const void* input, void* output) {
    (void)output;
    KeloHalSerialHandle* handle = (KeloHalSerialHandle*)input;
    kelo_check(handle->in_use);
    kelo_hal_serial_deinit(handle);
    handle->in_use = false;
    if(kelo_hal_serial_control_is_log_port(handle)) kelo_hal_serial_control_log_set_handle(handle);
    return true;
}

static bool kelo_hal_serial_control_handle_is_busy(const void* input, void* output) {
    KeloHalSerialId id = *(const KeloHalSerialId*)input;
    *(bool*)output = kelo_hal_serial_control->handles[id].in_use;
    return true;
}

/* The choice is stored even if the port is taken. With id 5 in use, handle stays NULL and the log
   only detaches; the later release of port 5 attaches it at the new rate. Id 6 fails the range
   test, so handles[6] is not read and console logging ends. */
static bool kelo_hal_serial_control_handle_logging(const void* input, void* output) {
    (void)output;
    const KeloHalSerialControlMessageInputLogging* logging = input;
    KeloHalSerialControl* control = kelo_hal_serial_control;
    control->log_config_serial_id = logging->id;
    control->log_config_serial_baud_rate = logging->baud_rate;
    KeloHalSerialHandle* handle = NULL;
    if(logging->id < KeloHalSerialIdMax && !control->handles[logging->id].in_use) {
        handle = &control->handles[logging->id];
    }
    kelo_hal_serial_control_log_set_handle(handle);
    return true;
}

typedef bool (*KeloHalSerialControlHandler)(const void* input, void* output);

static const KeloHalSerialControlHandler kelo_hal_serial_control_handlers[KeloHalSerialControlMessageTypeCount] = {
    kelo_hal_serial_control_stop,           kelo_hal_serial_control_handle_acquire,
    kelo_hal_serial_control_handle_release, kelo_hal_serial_control_handle_is_busy,
    kelo_hal_serial_control_handle_logging,
};

/* A normal thread, not a service thread: after a Stop it may end. */
static int32_t kelo_hal_serial_control_thread(void* context) {
    KeloHalSerialControl* control = context;
    bool running = true;
    /* After a Stop the loop still serves what is queued, since each waiting caller sleeps until
       its flag is set. */
    while(running || kelo_message_queue_get_count(control->queue) > 0) {
        KeloHalSerialControlMessage message;
        kelo_check(kelo_message_queue_get(control->queue, &message, KeloWaitForever) == KeloStatusOk);
        kelo_check(message.type < KeloHalSerialControlMessageTypeCount);
        if(!kelo_hal_serial_control_handlers[message.type](message.input, message.output)) running = false;
        /* Must follow the handler: once the flag is set the caller may return, and the memory
           behind input and output is gone. */
        if(message.api_lock) kelo_event_flag_set(message.api_lock, KELO_HAL_SERIAL_CONTROL_DONE);
    }
    return 0;
}

/* Must not run on the owner thread: it would sleep on a flag that only the same thread can set. A
   full queue makes the caller wait for room. */
static void kelo_hal_serial_control_call(KeloHalSerialControlMessageType type, const void* input, void* output) {
    KeloHalSerialControlMessage message = {
        .type = type,
        .api_lock = kelo_event_flag_alloc(),
        .input = input,
        .output = output,
    };
    kelo_check(kelo_message_queue_put(kelo_hal_serial_control->queue, &message, KeloWaitForever) == KeloStatusOk);
    kelo_event_flag_wait(message.api_lock, KELO_HAL_SERIAL_CONTROL_DONE, KeloFlagWaitAny, KeloWaitForever);
    kelo_event_flag_free(message.api_lock);
}

void kelo_hal_serial_control_init(void) {
    kelo_check(kelo_hal_serial_control == NULL);
    KeloHalSerialControl* control = calloc(1, sizeof(KeloHalSerialControl));
    kelo_check(control);
    for(uint8_t i = 0; i < KeloHalSerialIdMax; i++) {
        control->handles[i].id = i;
        control->handles[i].in_use = false;
    }
    control->queue =
        kelo_message_queue_alloc(KELO_HAL_SERIAL_CONTROL_QUEUE_LENGTH, sizeof(KeloHalSerialControlMessage));
    /* The zero left by calloc would mean USART1, so "no log port" has to be set explicitly. */
    control->log_config_serial_id = KeloHalSerialIdMax;
    control->thread = kelo_thread_alloc_ex("SerialControlDriver", KELO_HAL_SERIAL_CONTROL_STACK_SIZE,
                                           kelo_hal_serial_control_thread, control);
    kelo_thread_set_priority(control->thread, KeloThreadPriorityHighest);
    /* Published before the thread starts because the handlers reach the state through this
       pointer, and the logging call below returns without effect while it is NULL. */
    kelo_hal_serial_control = control;
    kelo_thread_start(control->thread);
    kelo_hal_serial_control_set_logging_config(KeloHalSerialIdUsart6, KELO_HAL_SERIAL_CONTROL_LOG_BAUD);
}

KeloHalSerialHandle* kelo_hal_serial_control_acquire(KeloHalSerialId serial_id) {
    kelo_check(kelo_hal_serial_control);
    kelo_check(serial_id < KeloHalSerialIdMax);
    KeloHalSerialHandle* handle = NULL;
    kelo_hal_serial_control_call(KeloHalSerialControlMessageTypeAcquire, &serial_id, &handle);
    return handle;
}

void kelo_hal_serial_control_release(KeloHalSerialHandle* handle) {
    kelo_check(kelo_hal_serial_control);
    kelo_check(handle);
    kelo_hal_serial_control_call(KeloHalSerialControlMessageTypeRelease, handle, NULL);
}

bool kelo_hal_serial_control_is_busy(KeloHalSerialId serial_id) {
    kelo_check(kelo_hal_serial_control);
    kelo_check(serial_id < KeloHalSerialIdMax);
    bool busy = false;
    kelo_hal_serial_control_call(KeloHalSerialControlMessageTypeIsBusy, &serial_id, &busy);
    return busy;
}

void kelo_hal_serial_control_set_logging_config(KeloHalSerialId serial_id, uint32_t baud_rate) {
    /* Unlike acquire, this admits KeloHalSerialIdMax, the value for no log port. Both range checks
       apply even before the owner exists. */
    kelo_check(serial_id <= KeloHalSerialIdMax);
    kelo_check(baud_rate >= KELO_HAL_SERIAL_CONTROL_LOG_BAUD_MIN && baud_rate <= KELO_HAL_SERIAL_CONTROL_LOG_BAUD_MAX);
    if(kelo_hal_serial_control == NULL) return;
    KeloHalSerialControlMessageInputLogging input = {.id = serial_id, .baud_rate = baud_rate};
    kelo_hal_serial_control_call(KeloHalSerialControlMessageTypeLogging, &input, NULL);
}
