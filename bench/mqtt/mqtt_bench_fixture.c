/*
 * Keeps a window of unacknowledged MQTT publishes full from inside the connection's event handler
 * and times the run to the last PUBACK. The start-up function waits for Wi-Fi, then polls a
 * Mongoose manager; polling is what runs the handler, so both work on one thread and share the
 * counters without a lock. An attempt that closes early is dropped and a new connection starts
 * again from zero.
 */
#include "mqtt_bench_fixture.h"

#include <stdbool.h>
#include <stdio.h>

#include "kelo_kernel.h"
#include "kelo_log.h"
#include "kelo_record.h"
#include "mg_mqtt.h"
#include "network.h"
#include "wifi.h"

#define TAG "MqttBench"
#define MQTT_BENCH_URL "mqtt://broker.test:1883"
#define MQTT_BENCH_COUNT 1000u
#define MQTT_BENCH_IN_FLIGHT 20u
#define MQTT_BENCH_ATTEMPTS 30

typedef struct {
    struct mg_connection* conn;
    uint32_t sent;
    uint32_t acked;
    /* The unsigned difference of the two ticks survives one wrap: start 0xFFFFFFF0 and end 0x10
       give 32. */
    uint32_t start_tick;
    uint32_t end_tick;
    /* Mongoose frees the connection after its close event, so conn must not be used once this is
       set. */
    bool closed;
} MqttBench;

static void mqtt_bench_fill(MqttBench* bench) {
    while (bench->sent < MQTT_BENCH_COUNT && bench->sent - bench->acked < MQTT_BENCH_IN_FLIGHT) {
        char line[32];
        snprintf(line, sizeof(line), "line %lu", (unsigned long)bench->sent);
        struct mg_mqtt_opts opts = {.topic = mg_str("bench/lines"), .message = mg_str(line), .qos = 1};
        mg_mqtt_pub(bench->conn, &opts);
        bench->sent++;
    }
}

static void mqtt_bench_event(struct mg_connection* c, int ev, void* ev_data) {
    MqttBench* bench = c->fn_data;
    const struct mg_mqtt_message* m = ev_data;
    if (ev == MG_EV_MQTT_OPEN && m->ack == 0) {
        bench->start_tick = kelo_get_tick();
        mqtt_bench_fill(bench);
    } else if (ev == MG_EV_MQTT_CMD && m->cmd == MQTT_CMD_PUBACK) {
        bench->acked++;
        if (bench->acked == MQTT_BENCH_COUNT) bench->end_tick = kelo_get_tick();
        mqtt_bench_fill(bench);
    } else if (ev == MG_EV_CLOSE) {
        bench->closed = true;
    }
}

static bool mqtt_bench_wifi_connected(void) {
    WifiInfo info;
    kelo_state_get(wifi_get_state(kelo_record_open(RECORD_WIFI)), &info);
    kelo_record_close(RECORD_WIFI);
    return info.state == WifiStateConnected;
}

void mqtt_bench_startup(void) {
    while (!mqtt_bench_wifi_connected()) kelo_delay_ms(100);
    network_init_current_thread(kelo_record_open(RECORD_NETWORK));
    struct mg_mgr mgr;
    mg_mgr_init(&mgr);
    /* The address may come a little after the association: a refused connect is tried again. */
    for (int attempt = 0; attempt < MQTT_BENCH_ATTEMPTS; attempt++) {
        MqttBench bench = {0};
        struct mg_mqtt_opts opts = {.client_id = mg_str("davodav-bench"), .keepalive = 60, .clean = true};
        /* The handler keeps a pointer to this iteration's bench, so the connection must be closed
           before the iteration ends. */
        bench.conn = mg_mqtt_connect(&mgr, MQTT_BENCH_URL, &opts, mqtt_bench_event, &bench);
        while (bench.conn && !bench.closed && bench.acked < MQTT_BENCH_COUNT) mg_mgr_poll(&mgr, 100);
        if (bench.acked == MQTT_BENCH_COUNT) {
            /* The tick is 1 ms. */
            kelo_log_print_format(KeloLogLevelInfo, TAG, "Bench: %lu PUBACKs in %lu ms",
                                  (unsigned long)MQTT_BENCH_COUNT, (unsigned long)(bench.end_tick - bench.start_tick));
            mg_mqtt_disconnect(bench.conn, 0);
            /* Draining sends what is still buffered, the DISCONNECT included, before Mongoose
               closes the connection. */
            bench.conn->is_draining = true;
            while (!bench.closed) mg_mgr_poll(&mgr, 100);
            break;
        }
        if (bench.conn && !bench.closed) {
            bench.conn->is_draining = true;
            while (!bench.closed) mg_mgr_poll(&mgr, 100);
        }
        kelo_delay_ms(1000);
    }
    mg_mgr_free(&mgr);
    network_deinit_current_thread(kelo_record_open(RECORD_NETWORK));
}
