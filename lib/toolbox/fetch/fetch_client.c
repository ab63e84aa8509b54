/* One GET on a worker thread over the networking library. */
#include "fetch_client.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "kelo_check.h"
#include "kelo_hal_cortex.h"
#include "kelo_kernel.h"
#include "kelo_record.h"
#include "kelo_semaphore.h"
#include "kelo_string.h"
#include "kelo_thread.h"
#include "mg_net.h"
#include "net_glue.h"
#include "network.h"

#define FETCH_CLIENT_STACK_SIZE 8192
#define FETCH_CLIENT_INACTIVITY_US 5000000u
#define FETCH_CLIENT_POLL_MS 1000
#define FETCH_CLIENT_SPEED_CHUNKS 96u

static const char* const fetch_client_user_agent =
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/138.0.0.0 "
    "Safari/537.36";

struct FetchClient {
    KeloThread* thread;
    Network* network;
    struct mg_mgr mgr;
    KeloSemaphore* done_poll_semaphore;
    KeloSemaphore* is_processing_semaphore;
    KeloString* url;
    FetchClientStatus status;
    uint32_t started_raw_ticks;
    uint32_t started_download_ticks;
    size_t delta_received_bytes;
    uint32_t count_receive_packets;
    KeloHalCortexTimer activity_timer;
    volatile bool exit;
    bool length_announced;
    bool error_reported; /* one failure is reported once, not again by the close that follows */
    FetchClientRawDataCallback callback_raw_data;
    FetchClientHeaderCallback callback_header;
    FetchClientErrorCallback callback_error;
    FetchClientStatusCallback callback_status;
    void* context;
};

/* Kept in the connection's user-data area: the body and close handlers, set once the head arrived. */
typedef struct {
    void (*on_body)(struct mg_connection* c, FetchClient* client);
    void (*on_close)(struct mg_connection* c, FetchClient* client);
    FetchClient* client;
} FetchClientConnData;

_Static_assert(sizeof(FetchClientConnData) <= MG_DATA_SIZE, "the user-data area holds the handlers");

static FetchClientConnData* fetch_client_conn_data(struct mg_connection* c) {
    return (FetchClientConnData*)(void*)c->data;
}

static void fetch_client_report_error(FetchClient* client, const char* message) {
    if(client->error_reported) return;
    client->error_reported = true;
    if(client->callback_error) client->callback_error(message, client->context);
}

static void fetch_client_report_status(FetchClient* client) {
    if(client->callback_status) client->callback_status(client->status, client->context);
}

/* Bytes per second over ticks; single precision, as the figure is only shown. */
static uint32_t fetch_client_speed(size_t bytes, uint32_t ticks) {
    float seconds = (float)ticks / (float)kelo_kernel_get_tick_frequency();
    if(seconds <= 0.0f) return 0;
    return (uint32_t)((float)bytes / seconds);
}

static void fetch_client_on_body(struct mg_connection* c, FetchClient* client) {
    client->activity_timer = kelo_hal_cortex_timer_get(FETCH_CLIENT_INACTIVITY_US);
    size_t size = c->recv.len;
    client->status.received_download_size += size;
    client->delta_received_bytes += size;
    client->count_receive_packets++;
    if(client->count_receive_packets % FETCH_CLIENT_SPEED_CHUNKS == 0) {
        uint32_t now = kelo_get_tick();
        client->status.speed_bytes_per_sec =
            fetch_client_speed(client->delta_received_bytes, now - client->started_raw_ticks + 1);
        client->started_raw_ticks = now;
        fetch_client_report_status(client);
        client->delta_received_bytes = 0;
    }
    if(client->callback_raw_data) client->callback_raw_data(c->recv.buf, size, client->context);
    c->recv.len = 0;
}

static void fetch_client_on_close(struct mg_connection* c, FetchClient* client) {
    uint32_t now = kelo_get_tick();
    client->status.speed_bytes_per_sec =
        fetch_client_speed(client->status.received_download_size, now - client->started_download_ticks + 1);
    fetch_client_report_status(client);
    if(client->length_announced && client->status.received_download_size < client->status.total_download_size) {
        char message[96];
        snprintf(message, sizeof(message), "Connection closed after %zu of %zu bytes",
                 client->status.received_download_size, client->status.total_download_size);
        fetch_client_report_error(client, message);
    }
    FetchClientConnData* data = fetch_client_conn_data(c);
    data->on_body = NULL;
    data->on_close = NULL;
}

static void fetch_client_on_connect(struct mg_connection* c, FetchClient* client) {
    const char* url = kelo_string_get_cstr(client->url);
    struct mg_str host = mg_url_host(url);
    if(mg_url_is_ssl(url)) {
        struct mg_str ca = mg_file_read(http_fs_get(), FETCH_CLIENT_CA_BUNDLE_PATH);
        if(ca.len == 0) {
            free((void*)ca.buf);
            fetch_client_report_error(client, "Failed to read CA certificate bundle");
            c->is_closing = true;
            return;
        }
        struct mg_tls_opts opts = {.ca = ca, .name = host};
        mg_tls_init(c, &opts);
        free((void*)ca.buf);
    }
    struct mg_str uri = mg_url_uri(url);
    mg_printf(c, "GET %.*s HTTP/1.0\r\nHost: %.*s\r\nUser-Agent: %s\r\nAccept: */*\r\n\r\n", (int)uri.len, uri.buf,
              (int)host.len, host.buf, fetch_client_user_agent);
}

static void fetch_client_on_head(struct mg_connection* c, FetchClient* client, struct mg_http_message* hm) {
    if(client->callback_header) client->callback_header((uint8_t*)hm->head.buf, hm->head.len, client->context);
    FetchClientConnData* data = fetch_client_conn_data(c);
    data->client = client;
    uint32_t now = kelo_get_tick();
    client->started_raw_ticks = now;
    client->started_download_ticks = now;
    long long length = mg_http_content_length(hm);
    client->length_announced = length >= 0;
    if(length >= 0) client->status.total_download_size = (size_t)length;
    data->on_body = fetch_client_on_body;
    data->on_close = fetch_client_on_close;
    mg_iobuf_del(&c->recv, 0, hm->head.len);
    mg_http_detach(c);
}

static void fetch_client_handler(struct mg_connection* c, int ev, void* ev_data) {
    FetchClient* client = c->fn_data;
    FetchClientConnData* data = fetch_client_conn_data(c);
    switch(ev) {
    case MG_EV_CONNECT:
        fetch_client_on_connect(c, client);
        break;
    case MG_EV_HTTP_HDRS:
        fetch_client_on_head(c, client, ev_data);
        break;
    case MG_EV_READ:
        if(data->on_body && c->recv.len > 0) data->on_body(c, client);
        break;
    case MG_EV_CLOSE:
        if(data->on_close) {
            data->on_close(c, client);
        } else {
            fetch_client_report_error(client, "Connection closed before the response header");
        }
        kelo_semaphore_release(client->done_poll_semaphore);
        break;
    case MG_EV_ERROR:
        fetch_client_report_error(client, ev_data);
        kelo_semaphore_release(client->done_poll_semaphore);
        break;
    default:
        break;
    }
}

static int32_t fetch_client_worker(void* context) {
    FetchClient* client = context;
    kelo_check(kelo_semaphore_acquire(client->done_poll_semaphore, 0) == KeloStatusOk);
    client->network = kelo_record_open(RECORD_NETWORK);
    network_init_current_thread(client->network);
    mg_mgr_init(&client->mgr);
    struct mg_connection* c =
        mg_http_connect(&client->mgr, kelo_string_get_cstr(client->url), fetch_client_handler, client);
    if(!c) {
        fetch_client_report_error(client, "Invalid URL");
    } else {
        client->activity_timer = kelo_hal_cortex_timer_get(FETCH_CLIENT_INACTIVITY_US);
        for(;;) {
            if(kelo_semaphore_acquire(client->done_poll_semaphore, 0) == KeloStatusOk) break;
            if(kelo_hal_cortex_timer_is_expired(client->activity_timer)) {
                fetch_client_report_error(client, "Inactivity timeout");
                c->is_draining = true;
                break;
            }
            if(client->exit) c->is_draining = true;
            mg_mgr_poll(&client->mgr, FETCH_CLIENT_POLL_MS);
            kelo_thread_yield();
        }
    }
    mg_mgr_free(&client->mgr);
    network_deinit_current_thread(client->network);
    kelo_record_close(RECORD_NETWORK);
    client->network = NULL;
    /* A close during the free gave the semaphore back; it is free again for the next run. */
    kelo_semaphore_acquire(client->done_poll_semaphore, 0);
    kelo_semaphore_release(client->done_poll_semaphore);
    return 0;
}

static void fetch_client_thread_state(KeloThread* thread, KeloThreadState state, void* context) {
    if(state != KeloThreadStateStopped) return;
    FetchClient* client = context;
    kelo_thread_free(thread);
    client->thread = NULL;
    kelo_check(kelo_semaphore_release(client->is_processing_semaphore) == KeloStatusOk);
}

FetchClient* fetch_client_alloc(void) {
    FetchClient* client = calloc(1, sizeof(FetchClient));
    client->done_poll_semaphore = kelo_semaphore_alloc(1, 1);
    client->is_processing_semaphore = kelo_semaphore_alloc(1, 1);
    client->url = kelo_string_alloc();
    return client;
}

void fetch_client_free(FetchClient* client) {
    kelo_check(client);
    kelo_check(fetch_client_is_processing_done(client));
    kelo_semaphore_free(client->done_poll_semaphore);
    kelo_semaphore_free(client->is_processing_semaphore);
    kelo_string_free(client->url);
    free(client);
}

void fetch_client_set_context(FetchClient* client, void* context) {
    kelo_check(client);
    client->context = context;
}

void fetch_client_set_callback_raw_data(FetchClient* client, FetchClientRawDataCallback callback) {
    kelo_check(client);
    client->callback_raw_data = callback;
}

void fetch_client_set_callback_header(FetchClient* client, FetchClientHeaderCallback callback) {
    kelo_check(client);
    client->callback_header = callback;
}

void fetch_client_set_callback_error(FetchClient* client, FetchClientErrorCallback callback) {
    kelo_check(client);
    client->callback_error = callback;
}

void fetch_client_set_callback_status(FetchClient* client, FetchClientStatusCallback callback) {
    kelo_check(client);
    client->callback_status = callback;
}

void fetch_client_run(FetchClient* client, const char* url) {
    kelo_check(client);
    kelo_check(url);
    kelo_check(kelo_semaphore_acquire(client->is_processing_semaphore, 0) == KeloStatusOk);
    kelo_string_set_str(client->url, url);
    memset(&client->status, 0, sizeof(client->status));
    client->delta_received_bytes = 0;
    client->count_receive_packets = 0;
    client->length_announced = false;
    client->error_reported = false;
    client->exit = false;
    client->thread = kelo_thread_alloc_ex("FetchClient", FETCH_CLIENT_STACK_SIZE, fetch_client_worker, client);
    kelo_thread_set_state_callback(client->thread, fetch_client_thread_state);
    kelo_thread_set_state_context(client->thread, client);
    kelo_thread_start(client->thread);
}

bool fetch_client_is_processing_done(FetchClient* client) {
    kelo_check(client);
    return kelo_semaphore_get_count(client->is_processing_semaphore) == 1;
}

void fetch_client_forced_done(FetchClient* client) {
    kelo_check(client);
    client->exit = true;
}
