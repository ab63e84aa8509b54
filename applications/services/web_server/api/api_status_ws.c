/* The WebSocket state stream: client slots, the enable request, the queue from the publisher's thread
 * and the ping heartbeat. Everything but client_publish_callback runs in the "WebSrv" thread. */
#include "api_status_ws.h"

#include <stdlib.h>
#include <string.h>

#include "kelo_check.h"
#include "kelo_log.h"
#include "kelo_message_queue.h"
#include "kelo_mutex.h"
#include "kelo_record.h"
#include "state_message.h"
#include "state_publisher.h"
#include "web_server.h"

#define TAG "StatusStream"

/* The web server's thread moves a client along: Handshake until the socket opens, then Active,
   RequestingPing and WaitingPong, and back to Active on a pong. Invalid ends only with the close.
   A zeroed slot reads as Handshake, which client_free takes to mean that no queue or timer exists. */
typedef enum {
    ClientStateHandshake = 0,
    ClientStateActive = 1,
    ClientStateRequestingPing = 2,
    ClientStateWaitingPong = 3,
    ClientStateInvalid = 4,
} ClientState;

/* One reference to a shared encoded message. */
typedef struct {
    SharedByteArray_t data;
} DataMessage;

typedef struct StatusStreaming StatusStreaming;

typedef struct {
    bool valid;
    ClientState state;
    struct mg_connection* conn;
    StatusStreaming* parent;
    /* The connection's manager and id: all the publisher's thread may use of it. */
    struct mg_mgr* mgr;
    unsigned long conn_id;
    /* While active. */
    struct mg_timer* heartbeat_timer;
    StatePublisherTransportHandle transport_handle; /* read by the publisher's thread */
    KeloMessageQueue* queue;
} Client;

struct StatusStreaming {
    Client clients[STATUS_STREAM_CLIENTS];
    /* Guards taking and clearing slots, not the state, handle or queue: those are shared between
       the two threads by atomics and by the queue itself. */
    KeloMutex* client_alloc_mutex;
    StatePublisher* state_publisher;
};

/* Called from both threads, so it uses only the manager and the id, not conn, which the web
   server's thread may be closing meanwhile. The wake-up carries no data; client_send_frame learns
   from the state and the queue what to do. */
static void client_wake(Client* client) {
    mg_wakeup(client->mgr, client->conn_id, NULL, 0);
}

/* Acquire pairs with the release in client_set_handle, because the publisher's thread reads the
   handle while the web server's thread changes it. */
static StatePublisherTransportHandle client_handle(Client* client) {
    return __atomic_load_n(&client->transport_handle, __ATOMIC_ACQUIRE);
}

static void client_set_handle(Client* client, StatePublisherTransportHandle handle) {
    __atomic_store_n(&client->transport_handle, handle, __ATOMIC_RELEASE);
}

/* Takes the first free slot, or returns NULL when all four are in use. Queue and timer come later,
   in client_connection_open, so a refused upgrade has only the slot to give back. */
static Client* client_alloc(StatusStreaming* streaming, struct mg_connection* c) {
    kelo_check(kelo_mutex_acquire(streaming->client_alloc_mutex, KeloWaitForever) == KeloStatusOk);
    Client* found = NULL;
    for(size_t i = 0; i < STATUS_STREAM_CLIENTS && !found; i++) {
        Client* client = &streaming->clients[i];
        if(client->valid) continue;
        memset(client, 0, sizeof(*client));
        client->valid = true;
        client->state = ClientStateHandshake;
        client->conn = c;
        client->parent = streaming;
        client->mgr = c->mgr;
        client->conn_id = c->id;
        /* Zero would count as a live handle, since the tests here are for >= 0, so the cleared
           slot needs -1. */
        client->transport_handle = -1;
        found = client;
    }
    kelo_check(kelo_mutex_release(streaming->client_alloc_mutex) == KeloStatusOk);
    return found;
}

/* Under the mutex. */
static void client_free(Client* client) {
    if(!client->valid) return;
    /* A client that never opened has no queue, timer or transport. For an opened one the transport
       goes first, so nothing is put into the queue while it is emptied and freed. */
    if(client->state != ClientStateHandshake) {
        StatePublisherTransportHandle handle = client_handle(client);
        /* Once deleted, the publisher's thread no longer calls in for this client. */
        if(handle >= 0) state_publisher_del_transport(client->parent->state_publisher, handle);
        client_set_handle(client, -1);
        if(client->heartbeat_timer) mg_timer_free(client->mgr, client->heartbeat_timer);
        DataMessage message;
        while(kelo_message_queue_get(client->queue, &message, 0) == KeloStatusOk) {
            shared_byte_array_release(message.data);
        }
        kelo_message_queue_free(client->queue);
    }
    memset(client, 0, sizeof(*client));
}

/* ---- the publisher's thread ---- */

static void client_publish_callback(SharedByteArray_t message, void* context) {
    Client* client = context;
    kelo_check(__atomic_load_n(&client->state, __ATOMIC_ACQUIRE) != ClientStateHandshake);
    /* The queued item needs its own reference. It is released after sending, when the client is
       freed, or below when the put fails. */
    DataMessage item = {.data = shared_byte_array_acquire(message)};
    KeloStatus status = kelo_message_queue_put(client->queue, &item, STATUS_STREAM_PUT_TIMEOUT_MS);
    StatePublisherTransportHandle handle = client_handle(client);
    /* The sixth waiting message pauses the transport, with two of the eight places left. The
       handle can still be -1 if an update arrives before client_set_enabled has stored it; then
       the pause is skipped. */
    if(handle >= 0 && kelo_message_queue_get_count(client->queue) > STATUS_STREAM_PAUSE_ABOVE) {
        state_publisher_set_paused(client->parent->state_publisher, handle, true);
    }
    if(status != KeloStatusOk) {
        kelo_log_print_format(KeloLogLevelError, TAG, "Queue overflow, update skipped (%u)", (unsigned)status);
        shared_byte_array_release(item.data);
    }
    /* Wakes even after a dropped update, so that the web server's thread gets to drain the full
       queue. */
    client_wake(client);
}

/* ---- the web server's thread ---- */

static Client* client_of(struct mg_connection* c) {
    return web_srv_connection_context(c)->context;
}

/* Atomic for the check in client_publish_callback. Only the web server's thread writes the state,
   so that thread may read it plainly. */
static void client_set_state(Client* client, ClientState state) {
    __atomic_store_n(&client->state, state, __ATOMIC_RELEASE);
}

/* Each tick moves one step. An Active client asks for a ping at 10 s; if it is still WaitingPong
   at 20 s, it becomes Invalid and the wake-up closes it. In RequestingPing the ping has not gone
   out yet, so the tick is ignored rather than counted as a missing pong. */
static void client_heartbeat(void* arg) {
    Client* client = arg;
    if(client->state == ClientStateActive) {
        client_set_state(client, ClientStateRequestingPing);
    } else if(client->state == ClientStateWaitingPong) {
        client_set_state(client, ClientStateInvalid);
    } else {
        return;
    }
    client_wake(client);
}

static void client_connection_open(struct mg_connection* c) {
    Client* client = client_of(c);
    kelo_check(client->state == ClientStateHandshake);
    client->queue = kelo_message_queue_alloc(STATUS_STREAM_QUEUE_SIZE, sizeof(DataMessage));
    client->heartbeat_timer =
        mg_timer_add(c->mgr, STATUS_STREAM_HEARTBEAT_MS, MG_TIMER_REPEAT, client_heartbeat, client);
    client_set_handle(client, -1);
    /* Set last: the publisher's callback checks against Handshake, and client_free takes any other
       state to mean that the queue exists. */
    client_set_state(client, ClientStateActive);
}

/* Runs for a connection without a slot, so it must not use client_of. The error is a WebSocket
   frame and can go out only once the socket is open; draining lets it leave before the close. */
static void client_connection_on_open_rejected(struct mg_connection* c) {
    StateByteArray* array = state_byte_array_alloc();
    if(state_publisher_serialize_error_message(array, TVK_Error_Severity_FATAL, TVK_Error_Cause_RESOURCE_LIMIT)) {
        mg_ws_send(c, state_byte_array_get_data(array), state_byte_array_get_size(array), WEBSOCKET_OP_BINARY);
    }
    state_byte_array_free(array);
    c->is_draining = true;
}

/* Repeated requests change nothing, as a transport is added only when there is none. A negative
   result from adding leaves the client disabled, so a later request tries again. */
static void client_set_enabled(Client* client, bool enabled) {
    StatePublisherTransportHandle handle = client_handle(client);
    if(enabled && handle < 0) {
        RateLimiterLimit limit = {.period_ms = STATUS_STREAM_RATE_PERIOD_MS,
                                  .max_packet_count = STATUS_STREAM_RATE_MAX_PACKETS};
        client_set_handle(client, state_publisher_add_transport(client->parent->state_publisher,
                                                                StatePublisherTransportClassWebSocket,
                                                                STATUS_STREAM_FRAME_INTERVAL_MS, limit,
                                                                client_publish_callback, client));
    } else if(!enabled && handle >= 0) {
        /* The handle is hidden before the deletion, so a callback that loads it from now on skips
           the pause call. Messages already queued are still sent at the next wake-up. */
        client_set_handle(client, -1);
        state_publisher_del_transport(client->parent->state_publisher, handle);
    }
}

static void client_on_message(struct mg_connection* c, struct mg_ws_message* message) {
    Client* client = client_of(c);
    if(client->state == ClientStateInvalid) return; /* closing */
    /* Exact opcodes: PINGs and CLOSEs are answered by the networking layer. */
    unsigned op = MG_WS_OPCODE(message->flags);
    if(op == WEBSOCKET_OP_PONG) {
        client_set_state(client, ClientStateActive);
        /* Counts the next interval from the pong. The wake-up then sends what piled up while the
           client was in WaitingPong. */
        mg_timer_restart(client->heartbeat_timer);
        client_wake(client);
    } else if(op == WEBSOCKET_OP_TEXT) {
        bool enabled = false;
        if(mg_json_get_bool(message->data, "$.enable", &enabled)) {
            client_set_enabled(client, enabled);
        } else {
            kelo_log_print_format(KeloLogLevelError, TAG, "bad request");
        }
    }
}

/* Runs on a wake-up and acts on the state. Only Active sends messages; during RequestingPing and
   WaitingPong they stay queued until the pong. */
static void client_send_frame(struct mg_connection* c, const void* data, size_t length) {
    Client* client = client_of(c);
    switch(client->state) {
    case ClientStateActive: {
        DataMessage message;
        while(kelo_message_queue_get(client->queue, &message, 0) == KeloStatusOk) {
            mg_ws_send(c, shared_byte_array_get_data(message.data), shared_byte_array_get_size(message.data),
                       WEBSOCKET_OP_BINARY);
            shared_byte_array_release(message.data);
        }
        StatePublisherTransportHandle handle = client_handle(client);
        /* The loop ran until the queue was empty, but the publisher's thread may have added more
           since. The gap between resuming at 2 and pausing at 6 keeps the transport from switching
           with every message. */
        if(handle >= 0 && kelo_message_queue_get_count(client->queue) <= STATUS_STREAM_RESUME_AT) {
            state_publisher_set_paused(client->parent->state_publisher, handle, false);
        }
        break;
    }
    case ClientStateRequestingPing:
        client_set_state(client, ClientStateWaitingPong);
        mg_ws_send(c, data, length, WEBSOCKET_OP_PING);
        break;
    case ClientStateInvalid:
        c->is_draining = true;
        break;
    case ClientStateWaitingPong:
    case ClientStateHandshake:
        break;
    }
}

static void client_connection_close(struct mg_connection* c) {
    Client* client = client_of(c);
    /* Kept aside because client_free zeroes the slot, parent included, while the mutex still has
       to be released. */
    StatusStreaming* streaming = client->parent;
    kelo_check(kelo_mutex_acquire(streaming->client_alloc_mutex, KeloWaitForever) == KeloStatusOk);
    client_free(client);
    kelo_check(kelo_mutex_release(streaming->client_alloc_mutex) == KeloStatusOk);
    memset(web_srv_connection_context(c), 0, sizeof(ConnectionContext));
}

bool http_api_status_ws_callback(KeloString* rest, HttpMethod method, struct mg_connection* c,
                                 struct mg_http_message* hm, void* context) {
    (void)method;
    StatusStreaming* streaming = context;
    kelo_check(streaming);
    if(!kelo_string_empty(rest)) return false;
    Client* client = client_alloc(streaming, c);
    ConnectionContext* connection = web_srv_connection_context(c);
    memset(connection, 0, sizeof(*connection));
    if(client) {
        connection->ws.on_open = client_connection_open;
        connection->ws.on_message = client_on_message;
        connection->on_close = client_connection_close;
        connection->on_wakeup = client_send_frame;
        connection->context = client;
    } else {
        kelo_log_print_format(KeloLogLevelWarn, TAG, "No available websockets");
        connection->ws.on_open = client_connection_on_open_rejected;
    }
    if(!mg_ws_upgrade(c, hm, NULL)) {
        /* Refused with 400: the connection closes without opening, so its slot goes back now. */
        if(client) {
            kelo_check(kelo_mutex_acquire(streaming->client_alloc_mutex, KeloWaitForever) == KeloStatusOk);
            client_free(client);
            kelo_check(kelo_mutex_release(streaming->client_alloc_mutex) == KeloStatusOk);
        }
        /* Otherwise on_close would still run client_connection_close on a slot already given back
           and zeroed, where parent is NULL. */
        memset(connection, 0, sizeof(*connection));
    }
    return true;
}

void* http_api_status_ws_alloc(void) {
    StatusStreaming* streaming = calloc(1, sizeof(*streaming));
    kelo_check(streaming);
    streaming->client_alloc_mutex = kelo_mutex_alloc(KeloMutexTypeNormal);
    streaming->state_publisher = kelo_record_open(RECORD_STATE_PUBLISHER);
    return streaming;
}

void http_api_status_ws_free(void* context) {
    StatusStreaming* streaming = context;
    kelo_check(streaming);
    kelo_check(kelo_mutex_acquire(streaming->client_alloc_mutex, KeloWaitForever) == KeloStatusOk);
    /* Clients go before the record is closed, because client_free deletes their transports through
       the publisher. */
    for(size_t i = 0; i < STATUS_STREAM_CLIENTS; i++) client_free(&streaming->clients[i]);
    kelo_check(kelo_mutex_release(streaming->client_alloc_mutex) == KeloStatusOk);
    kelo_record_close(RECORD_STATE_PUBLISHER);
    kelo_mutex_free(streaming->client_alloc_mutex);
    free(streaming);
}
