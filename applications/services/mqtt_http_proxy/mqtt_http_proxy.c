/* HTTP over MQTT: the service, the hand-over from the MQTT thread and the replay to the web server. */
#include "mqtt_http_proxy.h"

#include <stdlib.h>
#include <string.h>

#include "kelo_check.h"
#include "kelo_kernel.h"
#include "kelo_log.h"
#include "kelo_record.h"
#include "mqtt.h"
#include "mqtt_http_proxy_i.h"
#include "network.h"

/* Takes HTTP requests from an MQTT topic, replays them to the local web server and publishes the
   responses. The message callback copies a message into a heap request and sends its pointer
   through a wake-up to the proxy's manager, where the request is checked and given a connection of
   its own. Ownership moves along with the pointer: a refused request is freed at once, a connected
   one when its connection closes. The manager is polled by the service thread alone, so the
   callback reaches it through the wake-up and nothing else. */
#define TAG MQTT_HTTP_PROXY_TAG

typedef struct {
    Mqtt* mqtt;
    struct mg_mgr mgr;
    unsigned long api_connection_id; /* the pseudo-connection the MQTT thread wakes */
} MqttHttpProxySrv;

/* One carried request, owned by the proxy from its arrival to its refusal or its connection's close. */
typedef struct {
    Mqtt* mqtt;
    KeloString* response_topic;
    KeloString* correlation_data;
    uint8_t* data;
    size_t data_size;
    /* Taken on the MQTT thread at arrival, so time spent waiting for the hand-over counts towards
       the timeout. */
    uint32_t start_tick;
    /* Set by a response and by a timeout alike; after that, nothing more is published for this
       request. */
    bool answered;
} MqttHttpProxyRequest;

static void mqtt_http_proxy_request_free(MqttHttpProxyRequest* request) {
    kelo_string_free(request->response_topic);
    kelo_string_free(request->correlation_data);
    free(request->data);
    free(request);
}

static void mqtt_http_proxy_publish(MqttHttpProxyRequest* request, const void* data, size_t data_size) {
    if(!mqtt_http_proxy_request_requires_response(request->response_topic, request->correlation_data)) return;
    const MqttProperty correlation = {
        .type = MqttPropertyTypeCorrelationData,
        .value.string = kelo_string_get_cstr(request->correlation_data),
    };
    mqtt_publish_ex(request->mqtt, MqttQosAtLeastOnce, kelo_string_get_cstr(request->response_topic), data, data_size,
                    &correlation, 1);
}

static void mqtt_http_proxy_respond_error(MqttHttpProxyRequest* request) {
    /* The size leaves out the terminating zero of the literal, which is not part of the HTTP
       answer. */
    mqtt_http_proxy_publish(request, MQTT_HTTP_PROXY_REFUSAL, sizeof(MQTT_HTTP_PROXY_REFUSAL) - 1);
}

/* The replayed request's connection to the web server. */
static void mqtt_api_http_handler(struct mg_connection* c, int ev, void* ev_data) {
    MqttHttpProxyRequest* request = c->fn_data;
    /* The close event clears fn_data after freeing the request, so a later event finds NULL and
       stops here. */
    if(!request) return;
    switch(ev) {
    case MG_EV_CONNECT:
        mg_send(c, request->data, request->data_size);
        break;
    case MG_EV_POLL:
        /* Checked when the manager polls, and a poll may wait up to 1000 ms, so on an idle
           connection the 5000 ms limit can be noticed about a second late. */
        if(!request->answered && kelo_get_tick() - request->start_tick >= kelo_ms_to_ticks(MQTT_HTTP_PROXY_TIMEOUT_MS)) {
            kelo_log_print_format(KeloLogLevelWarn, TAG, "HTTP timeout");
            /* Marks the request as finished without publishing; a response that still comes in
               while the connection drains is then ignored. */
            request->answered = true;
            c->is_draining = true;
        }
        break;
    case MG_EV_HTTP_MSG: {
        if(request->answered) break;
        struct mg_http_message* hm = ev_data;
        kelo_log_print_format(KeloLogLevelTrace, TAG, "HTTP resp: %.*s", (int)hm->message.len, hm->message.buf);
        request->answered = true;
        mqtt_http_proxy_publish(request, hm->message.buf, hm->message.len);
        /* Draining lets the manager close the connection itself, which leads to the close event
           that frees the request. Freeing it here would leave fn_data dangling. */
        c->is_draining = true;
        break;
    }
    case MG_EV_CLOSE:
        kelo_log_print_format(KeloLogLevelTrace, TAG, "HTTP connection closed");
        mqtt_http_proxy_request_free(request);
        c->fn_data = NULL;
        break;
    default:
        break;
    }
}

/* Once the connection exists it owns the request, hence the early return. Both failure branches
   fall through to the shared refusal and free. */
static void mqtt_http_proxy_process(MqttHttpProxySrv* proxy, MqttHttpProxyRequest* request) {
    if(!mqtt_http_proxy_request_is_valid(request->data, request->data_size)) {
        kelo_log_print_format(KeloLogLevelWarn, TAG, "Bad request");
    } else if(!mg_http_connect(&proxy->mgr, MQTT_HTTP_PROXY_URL, mqtt_api_http_handler, request)) {
        kelo_log_print_format(KeloLogLevelError, TAG, "Failed to process request");
    } else {
        return;
    }
    mqtt_http_proxy_respond_error(request);
    mqtt_http_proxy_request_free(request);
}

/* Proxy thread: the pseudo-connection takes only the requests the MQTT thread hands over. */
static void mqtt_http_proxy_api_handler(struct mg_connection* c, int ev, void* ev_data) {
    if(ev != MG_EV_WAKEUP) return;
    const struct mg_str* data = ev_data;
    /* The wake-up carries the pointer's own bytes, not the request, so the length must be that of
       a pointer. They are copied out because the buffer need not be aligned for one. */
    kelo_check(data->len == sizeof(MqttHttpProxyRequest*));
    MqttHttpProxyRequest* request;
    memcpy(&request, data->buf, sizeof(request));
    mqtt_http_proxy_process(c->fn_data, request);
}

/* MQTT thread: copy what the message holds and hand it over. */
static void mqtt_http_proxy_message_callback(const MqttMessage* message, void* context) {
    MqttHttpProxySrv* proxy = context;
    MqttHttpProxyRequest* request = calloc(1, sizeof(MqttHttpProxyRequest));
    kelo_check(request);
    request->mqtt = proxy->mqtt;
    size_t size = 0;
    const uint8_t* data = mqtt_message_get_data(message, &size);
    /* The extra byte keeps an empty payload from becoming malloc(0), which may return NULL and
       would trip the check below. The empty request is then refused like other invalid ones. */
    request->data = malloc(size + 1);
    kelo_check(request->data);
    if(size) memcpy(request->data, data, size);
    request->data_size = size;
    request->response_topic = kelo_string_alloc();
    request->correlation_data = kelo_string_alloc();
    mqtt_message_get_string_property(message, MqttPropertyTypeResponseTopic, request->response_topic);
    mqtt_message_get_string_property(message, MqttPropertyTypeCorrelationData, request->correlation_data);
    request->start_tick = kelo_get_tick();
    /* From here the proxy thread owns the request and may already have freed it, so it must not be
       touched after this call. */
    mg_wakeup(&proxy->mgr, proxy->api_connection_id, &request, sizeof(request));
}

static MqttHttpProxySrv* mqtt_http_proxy_alloc(void) {
    MqttHttpProxySrv* proxy = calloc(1, sizeof(MqttHttpProxySrv));
    kelo_check(proxy);
    proxy->mqtt = kelo_record_open(RECORD_MQTT);
    network_init_current_thread(kelo_record_open(RECORD_NETWORK));
    mg_mgr_init(&proxy->mgr);
    mg_wakeup_init(&proxy->mgr);
    /* The id has to be stored before the subscription below, since the message callback can run on
       the MQTT thread as soon as that is made and needs it for its wake-up. */
    proxy->api_connection_id = mg_wakeup_conn(&proxy->mgr, mqtt_http_proxy_api_handler, proxy)->id;
    mqtt_subscribe(proxy->mqtt, MqttQosExactlyOnce, MQTT_HTTP_PROXY_TOPIC, mqtt_http_proxy_message_callback, proxy);
    return proxy;
}

int32_t mqtt_http_proxy_srv(void* context) {
    (void)context;
    MqttHttpProxySrv* proxy = mqtt_http_proxy_alloc();
    for(;;) mg_mgr_poll(&proxy->mgr, MQTT_HTTP_PROXY_POLL_MS);
}
