/*
 * The TLS set-up of the MQTT connection (tag "MqttTls"): a TLS 1.3 client session whose own key is
 * either the device key held by the co-processor (through the TLS crypto service) or, for the Custom
 * broker profile, a certificate chain and key read from the MQTT application's assets.
 *
 * - mqtt_tls_init (MQTT service thread; from the connection's connect handler) builds the session:
 *   TLS 1.3 only, ALPN "mqtt", the server verified against the CA bundle (PEM text, else DER; a
 *   missing or empty bundle, or one that starts with "*", loads none) and its name (required; an IPv4
 *   literal must match an IP address entry of the certificate), the own chain Device then
 *   Intermediate from the service, or for Custom "/assets/device.crt", "/assets/signing-ca.crt" and
 *   "/assets/device.key" (an unencrypted key). False when anything fails: the session is freed, and the
 *   failures of mbed TLS's set-up are reported on the connection.
 * - mqtt_tls_free_ca frees the parsed CA chain once the handshake is done. A connection without a
 *   session is a broken contract.
 */
#pragma once

#include <stdbool.h>

#include "mg_net.h"

#ifdef __cplusplus
extern "C" {
#endif

#define MQTT_TLS_TAG "MqttTls"

#define MQTT_TLS_CUSTOM_CERT_PATH "/assets/device.crt"
#define MQTT_TLS_CUSTOM_CA_PATH "/assets/signing-ca.crt"
#define MQTT_TLS_CUSTOM_KEY_PATH "/assets/device.key"

bool mqtt_tls_init(struct mg_connection* c, struct mg_str server_name, struct mg_str ca, bool custom_certs);
void mqtt_tls_free_ca(struct mg_connection* c);

/* The library's debug output, as log lines "ID LEVEL MESSAGE" (context: the connection). */
void tls_debug_cb(void* context, int level, const char* file, int line, const char* message);

#ifdef __cplusplus
}
#endif
