/* A start-up hook of the MQTT benchmark's device program only. */
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

/* Once Wi-Fi is connected: the networking library's client connects to "mqtt://broker.test:1883" and
 * sends 1000 QoS 1 publishes with at most 20 waiting for their PUBACK (as mosquitto_pub keeps them),
 * logged as "Bench: 1000 PUBACKs in <ms> ms" from the first PUBLISH to the last PUBACK. */
void mqtt_bench_startup(void);

#ifdef __cplusplus
}
#endif
