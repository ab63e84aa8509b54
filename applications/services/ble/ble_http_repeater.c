/* HTTP over BLE: the phone's bytes to the web server and the server's bytes back, with the session count. */
#include "ble_http_repeater.h"

#include <mg_net.h>
#include <stdatomic.h>
#include <stdlib.h>
#include <string.h>

#include "kelo_check.h"
#include "kelo_kernel.h"
#include "kelo_log.h"
#include "kelo_mutex.h"
#include "kelo_record.h"
#include "kelo_semaphore.h"
#include "kelo_thread.h"
#include "network.h"

#define TAG "BleHttp"
#define BLE_HTTP_URL "http://127.0.0.1:80"
#define BLE_HTTP_STACK_SIZE 8192
#define BLE_HTTP_LOCK_TIMEOUT_MS 100
#define BLE_HTTP_POLL_MS 1000
#define BLE_HTTP_TX_TIMEOUT_MS 4000
#define BLE_HTTP_RETRY_MS 1000u
#define BLE_HTTP_RX_BUFFER_SIZE (16u * 1024u)

typedef struct {
    struct mg_mgr mgr;
    struct mg_connection* conn; /* the current connection to the web server, NULL between two */
    KeloThread* thread;
    KeloSemaphore* wait; /* given when the co-processor confirmed a Tx value */
    Ble* ble;
    Network* network;
    atomic_bool exit;

    KeloMutex* session_lock; /* the two counters */
    uint32_t current_request_num;
    uint32_t previous_request_num;
    atomic_bool reset; /* the current connection is to be drained and closed */

    KeloMutex* rx_lock; /* the phone's bytes not yet sent, and the wake-up address */
    uint8_t* rx_buffer;
    size_t rx_length;
    unsigned long wakeup_id; /* 0 while the thread's manager cannot take wake-ups */

    /* The repeater thread's own. */
    bool connected;      /* conn has connected */
    bool carried;        /* conn got bytes from the phone */
    bool reset_close;    /* conn is closing for a reset */
    uint32_t retry_tick; /* when a refused connection is tried again */
} BleHttpRepeater;

static KeloMutex* ble_http_init_mutex;
static BleHttpRepeater* ble_http_repeater;

/* Any thread: the repeater thread looks at the buffer and the reset flag now. */
static void ble_http_wake(BleHttpRepeater* r) {
    kelo_check(kelo_mutex_acquire(r->rx_lock, KeloWaitForever) == KeloStatusOk);
    if(r->wakeup_id) mg_wakeup(&r->mgr, r->wakeup_id, NULL, 0);
    kelo_mutex_release(r->rx_lock);
}

/* ---- session numbering ---- */

static void ble_http_session_open(BleHttpRepeater* r) {
    kelo_check(kelo_mutex_acquire(r->session_lock, KeloWaitForever) == KeloStatusOk);
    if(r->previous_request_num == r->current_request_num) r->current_request_num++;
    kelo_log_print_format(KeloLogLevelDebug, TAG, "Session: %ld", (long)r->current_request_num);
    kelo_mutex_release(r->session_lock);
}

static void ble_http_session_close(BleHttpRepeater* r) {
    kelo_check(kelo_mutex_acquire(r->session_lock, KeloWaitForever) == KeloStatusOk);
    uint32_t number = r->current_request_num;
    r->previous_request_num = number;
    kelo_mutex_release(r->session_lock);
    /* Outside the lock: the write waits for the Nordic service, whose callbacks take the lock. */
    ble_uart_session_set_value(r->ble, number);
}

/* Any thread. The bytes of the abandoned exchange go as well. */
static void ble_http_session_reset(BleHttpRepeater* r) {
    kelo_check(kelo_mutex_acquire(r->session_lock, KeloWaitForever) == KeloStatusOk);
    r->current_request_num = 0;
    r->previous_request_num = 0;
    kelo_mutex_release(r->session_lock);
    kelo_check(kelo_mutex_acquire(r->rx_lock, KeloWaitForever) == KeloStatusOk);
    r->rx_length = 0;
    kelo_mutex_release(r->rx_lock);
    atomic_store(&r->reset, true);
    ble_http_wake(r);
}

/* ---- the BLE thread's callbacks ---- */

static void ble_uart_rx_callback(size_t size, void* data, void* context) {
    BleHttpRepeater* r = context;
    kelo_check(kelo_mutex_acquire(r->rx_lock, KeloWaitForever) == KeloStatusOk);
    bool fits = r->rx_length + size <= BLE_HTTP_RX_BUFFER_SIZE;
    if(fits) {
        memcpy(r->rx_buffer + r->rx_length, data, size);
        r->rx_length += size;
    }
    kelo_mutex_release(r->rx_lock);
    if(!fits) {
        kelo_log_print_format(KeloLogLevelWarn, TAG, "Receive buffer full, session reset");
        ble_http_session_reset(r);
        return;
    }
    ble_http_wake(r);
}

static void ble_uart_tx_done_callback(void* context) {
    BleHttpRepeater* r = context;
    kelo_semaphore_release(r->wait);
}

static void ble_session_callback(size_t size, void* data, void* context) {
    BleHttpRepeater* r = context;
    if(size != sizeof(uint32_t)) {
        kelo_log_print_format(KeloLogLevelWarn, TAG, "Wrong session data size");
        return;
    }
    const uint8_t* bytes = data;
    uint32_t value = (uint32_t)bytes[0] | (uint32_t)bytes[1] << 8 | (uint32_t)bytes[2] << 16 | (uint32_t)bytes[3] << 24;
    if(value != 0) {
        kelo_log_print_format(KeloLogLevelInfo, TAG, "Session not 0, ignore");
        return;
    }
    kelo_log_print_format(KeloLogLevelInfo, TAG, "Session reset from remote");
    ble_http_session_reset(r);
}

/* The session characteristic's callback while no repeater runs (the BLE service wants one). */
static void ble_session_stopped_callback(size_t size, void* data, void* context) {
    (void)size;
    (void)data;
    (void)context;
}

/* ---- the repeater thread ---- */

static void ble_event_handler(struct mg_connection* c, int ev, void* ev_data);

static void ble_http_connect(BleHttpRepeater* r) {
    r->connected = false;
    r->carried = false;
    r->reset_close = false;
    r->conn = mg_connect(&r->mgr, BLE_HTTP_URL, ble_event_handler, r);
    kelo_check(r->conn);
}

/* The phone's bytes go out once the connection is up and no reset closes it. */
static void ble_http_forward(BleHttpRepeater* r) {
    if(atomic_exchange(&r->reset, false) && r->conn && r->connected) {
        r->conn->is_draining = true;
        r->reset_close = true;
    }
    struct mg_connection* c = r->conn;
    if(!c || !r->connected || c->is_draining || c->is_closing) return;
    kelo_check(kelo_mutex_acquire(r->rx_lock, KeloWaitForever) == KeloStatusOk);
    if(r->rx_length) {
        mg_send(c, r->rx_buffer, r->rx_length);
        r->rx_length = 0;
        r->carried = true;
    }
    kelo_mutex_release(r->rx_lock);
}

/* The server's bytes to the phone, one confirmed Tx value at a time. */
static void ble_http_send_to_phone(BleHttpRepeater* r, struct mg_connection* c) {
    for(size_t at = 0; at < c->recv.len && !atomic_load(&r->exit);) {
        size_t chunk = c->recv.len - at < BLE_UART_DATA_MAX ? c->recv.len - at : BLE_UART_DATA_MAX;
        kelo_semaphore_acquire(r->wait, 0); /* a confirmation of an abandoned value */
        ble_uart_tx_data(r->ble, BleUartChannelNordic, c->recv.buf + at, chunk);
        at += chunk;
        if(kelo_semaphore_acquire(r->wait, BLE_HTTP_TX_TIMEOUT_MS) != KeloStatusOk) {
            kelo_log_print_format(KeloLogLevelWarn, TAG, "Session reset by timeout");
            ble_http_session_reset(r);
            break;
        }
    }
    mg_iobuf_del(&c->recv, 0, c->recv.len);
}

static void ble_event_handler(struct mg_connection* c, int ev, void* ev_data) {
    (void)ev_data;
    BleHttpRepeater* r = c->fn_data;
    switch(ev) {
    case MG_EV_CONNECT:
        r->connected = true;
        ble_http_session_open(r);
        ble_http_forward(r);
        break;
    case MG_EV_READ:
        ble_http_send_to_phone(r, c);
        break;
    case MG_EV_CLOSE: {
        if(r->conn != c) break;
        r->conn = NULL;
        if(atomic_load(&r->exit)) break;
        if(!r->connected) {
            /* Nobody listens: try again later rather than spin. */
            r->retry_tick = kelo_get_tick() + kelo_ms_to_ticks(BLE_HTTP_RETRY_MS);
            break;
        }
        /* A connection the server dropped unused ends no exchange the phone knows of. */
        bool ends_exchange = r->carried || r->reset_close;
        ble_http_connect(r);
        if(ends_exchange) ble_http_session_close(r);
        break;
    }
    default:
        break;
    }
}

/* The address of the wake-ups; each one, and each poll, forwards what waits. */
static void ble_http_wakeup_handler(struct mg_connection* c, int ev, void* ev_data) {
    (void)ev_data;
    BleHttpRepeater* r = c->fn_data;
    if(ev != MG_EV_WAKEUP && ev != MG_EV_POLL) return;
    if(!r->conn && !atomic_load(&r->exit) && (int32_t)(kelo_get_tick() - r->retry_tick) >= 0) ble_http_connect(r);
    ble_http_forward(r);
}

static int32_t ble_http_repeater_thread(void* context) {
    BleHttpRepeater* r = context;
    r->network = kelo_record_open(RECORD_NETWORK);
    network_init_current_thread(r->network);
    mg_mgr_init(&r->mgr);
    mg_wakeup_init(&r->mgr);
    unsigned long id = mg_wakeup_conn(&r->mgr, ble_http_wakeup_handler, r)->id;
    kelo_check(kelo_mutex_acquire(r->rx_lock, KeloWaitForever) == KeloStatusOk);
    r->wakeup_id = id;
    kelo_mutex_release(r->rx_lock);
    ble_http_connect(r);
    while(!atomic_load(&r->exit)) mg_mgr_poll(&r->mgr, BLE_HTTP_POLL_MS);
    kelo_log_print_format(KeloLogLevelDebug, TAG, "Ble repeater stopped");
    kelo_check(kelo_mutex_acquire(r->rx_lock, KeloWaitForever) == KeloStatusOk);
    r->wakeup_id = 0;
    kelo_mutex_release(r->rx_lock);
    mg_mgr_free(&r->mgr);
    network_deinit_current_thread(r->network);
    kelo_record_close(RECORD_NETWORK);
    return 0;
}

/* ---- start and stop ---- */

static BleHttpRepeater* ble_http_repeater_alloc(Ble* ble) {
    BleHttpRepeater* r = calloc(1, sizeof(BleHttpRepeater));
    kelo_check(r);
    r->ble = ble;
    r->wait = kelo_semaphore_alloc(1, 0);
    r->rx_lock = kelo_mutex_alloc(KeloMutexTypeNormal);
    r->rx_buffer = malloc(BLE_HTTP_RX_BUFFER_SIZE);
    kelo_check(r->rx_buffer);
    r->session_lock = kelo_mutex_alloc(KeloMutexTypeNormal);
    ble_uart_set_rx_callback(ble, BleUartChannelNordic, ble_uart_rx_callback, r);
    ble_uart_set_tx_done_callback(ble, BleUartChannelNordic, ble_uart_tx_done_callback, r);
    ble_uart_set_session_callback(ble, ble_session_callback, r);
    r->thread = kelo_thread_alloc_ex("BleHttp", BLE_HTTP_STACK_SIZE, ble_http_repeater_thread, r);
    return r;
}

static void ble_http_repeater_free(BleHttpRepeater* r) {
    ble_uart_set_rx_callback(r->ble, BleUartChannelNordic, NULL, NULL);
    ble_uart_set_tx_done_callback(r->ble, BleUartChannelNordic, NULL, NULL);
    ble_uart_set_session_callback(r->ble, ble_session_stopped_callback, &ble_http_init_mutex);
    kelo_thread_free(r->thread);
    kelo_semaphore_free(r->wait);
    kelo_mutex_free(r->session_lock);
    kelo_mutex_free(r->rx_lock);
    free(r->rx_buffer);
    free(r);
}

void ble_http_repeater_init(void) {
    kelo_check(!ble_http_init_mutex);
    /* The BLE thread itself makes no call into the IP stack (it only buffers the phone's bytes and wakes
     * "BleHttp"), so it is not bound to the stack: that would hold the BLE service's start-up until the
     * stack runs, which starts only after every service. */
    ble_http_init_mutex = kelo_mutex_alloc(KeloMutexTypeNormal);
}

void ble_http_repeater_start(Ble* ble) {
    kelo_check(ble && ble_http_init_mutex);
    if(kelo_mutex_acquire(ble_http_init_mutex, BLE_HTTP_LOCK_TIMEOUT_MS) != KeloStatusOk) return;
    if(!ble_http_repeater) {
        kelo_log_print_format(KeloLogLevelDebug, TAG, "Start ble repeater");
        ble_http_repeater = ble_http_repeater_alloc(ble);
        kelo_thread_start(ble_http_repeater->thread);
    }
    kelo_mutex_release(ble_http_init_mutex);
}

void ble_http_repeater_stop(void) {
    kelo_check(ble_http_init_mutex);
    if(kelo_mutex_acquire(ble_http_init_mutex, BLE_HTTP_LOCK_TIMEOUT_MS) != KeloStatusOk) return;
    BleHttpRepeater* r = ble_http_repeater;
    if(r) {
        kelo_log_print_format(KeloLogLevelDebug, TAG, "Stop ble repeater");
        atomic_store(&r->exit, true);
        kelo_semaphore_release(r->wait); /* a wait for a confirmation ends now */
        ble_http_wake(r);
        kelo_thread_join(r->thread);
        ble_http_repeater_free(r);
        ble_http_repeater = NULL;
    }
    kelo_mutex_release(ble_http_init_mutex);
}
