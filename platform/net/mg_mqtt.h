/*
 * The networking library's MQTT 5 client: the packet codec, the client protocol handler, the property
 * iterator and the topic matcher.
 *
 * Contract
 * - mg_mqtt_connect opens a TCP connection (mg_connect) with the MQTT protocol handler. The CONNECT
 *   packet built from the options goes out at the first poll after the TCP connect (for TLS, after the
 *   handshake), unless the connection is draining or closing by then: a connection given up at its
 *   connect handler (a TLS set-up that failed) never sends the credentials in the clear.
 * - Received packets: CONNACK gives MG_EV_MQTT_OPEN (ev_data: struct mg_mqtt_message*, ack the reason
 *   code, its properties readable with mg_mqtt_next_prop); a non-zero reason closes the connection.
 *   PUBLISH gives MG_EV_MQTT_MSG; QoS 1 is answered with PUBACK, QoS 2 with PUBREC and, at the PUBREL,
 *   PUBCOMP; a QoS 2 message sent again before its PUBREL (same packet id) is not delivered twice.
 *   PUBREC of our own QoS 2 publish is answered with PUBREL. Every other packet (SUBACK, PINGREQ,
 *   PINGRESP, PUBACK, PUBCOMP, DISCONNECT...) gives MG_EV_MQTT_CMD; a DISCONNECT from the broker then
 *   closes the connection. A malformed packet, or one longer than MG_MQTT_MAX_PACKET, is an error
 *   ("Malformed MQTT packet") and closes the connection.
 * - Senders (manager thread, on an MQTT connection): mg_mqtt_pub returns the packet id (0 for QoS 0),
 *   mg_mqtt_sub sends a SUBSCRIBE of one topic, mg_mqtt_ping, mg_mqtt_pong and mg_mqtt_disconnect
 *   send PINGREQ, PINGRESP and DISCONNECT. Every string and property is given as (pointer, length).
 * - mg_mqtt_parse decodes one packet of a byte buffer; mg_mqtt_encode_* write the packets the client
 *   sends into an iobuf (what the senders use, and what a test peer can use).
 */
#pragma once

#include "mg_net.h"

#ifdef __cplusplus
extern "C" {
#endif

enum {
    MQTT_CMD_CONNECT = 1,
    MQTT_CMD_CONNACK = 2,
    MQTT_CMD_PUBLISH = 3,
    MQTT_CMD_PUBACK = 4,
    MQTT_CMD_PUBREC = 5,
    MQTT_CMD_PUBREL = 6,
    MQTT_CMD_PUBCOMP = 7,
    MQTT_CMD_SUBSCRIBE = 8,
    MQTT_CMD_SUBACK = 9,
    MQTT_CMD_UNSUBSCRIBE = 10,
    MQTT_CMD_UNSUBACK = 11,
    MQTT_CMD_PINGREQ = 12,
    MQTT_CMD_PINGRESP = 13,
    MQTT_CMD_DISCONNECT = 14,
    MQTT_CMD_AUTH = 15,
};

/* The property identifiers the system uses by name. */
enum {
    MQTT_PROP_MESSAGE_EXPIRY_INTERVAL = 0x02,
    MQTT_PROP_RESPONSE_TOPIC = 0x08,
    MQTT_PROP_CORRELATION_DATA = 0x09,
    MQTT_PROP_SERVER_KEEP_ALIVE = 0x13,
    MQTT_PROP_WILL_DELAY_INTERVAL = 0x18,
    MQTT_PROP_USER_PROPERTY = 0x26,
};

/* How a property's value is carried on the wire. */
enum {
    MQTT_PROP_TYPE_BYTE,
    MQTT_PROP_TYPE_SHORT,
    MQTT_PROP_TYPE_INT,
    MQTT_PROP_TYPE_VARINT,
    MQTT_PROP_TYPE_STRING,
    MQTT_PROP_TYPE_BINARY,
    MQTT_PROP_TYPE_STRING_PAIR
};

/* The wire type of a property id, or -1 for an id MQTT 5 does not define. */
int mg_mqtt_prop_type(uint8_t id);

/* A property: integers in iv, strings and binary data in val (a string pair: key and val). */
struct mg_mqtt_prop {
    uint8_t id;
    uint32_t iv;
    struct mg_str key;
    struct mg_str val;
};

/* What a connection, a publish or a subscribe is made with. */
struct mg_mqtt_opts {
    struct mg_str user;
    struct mg_str pass;
    struct mg_str client_id;
    struct mg_str topic;   /* the will topic (connect), the topic (publish, subscribe) */
    struct mg_str message; /* the will payload (connect), the payload (publish) */
    uint8_t qos;           /* the will's, the publish's, the subscription's */
    uint16_t keepalive;    /* seconds */
    bool retain;
    bool clean;
    const struct mg_mqtt_prop* props; /* of the CONNECT, the PUBLISH */
    size_t num_props;
    const struct mg_mqtt_prop* will_props;
    size_t num_will_props;
};

/* A received packet. The strings point into the connection's receive buffer (into buf for
 * mg_mqtt_parse) and hold only during the event. */
struct mg_mqtt_message {
    struct mg_str topic; /* PUBLISH */
    struct mg_str data;  /* PUBLISH: the payload; other packets: what follows the fixed header */
    struct mg_str dgram; /* the whole packet */
    uint16_t id;         /* the packet id, 0 when the type has none */
    uint8_t cmd;
    uint8_t qos;
    uint8_t ack;        /* CONNACK: the reason code */
    size_t props_start; /* the offset of the properties (their length field excluded) in dgram; 0: none */
    size_t props_size;
};

/* Packets of at most this many bytes (fixed header included) are taken. */
#define MG_MQTT_MAX_PACKET (MG_MAX_RECV_SIZE - 8u)

enum { MQTT_OK, MQTT_INCOMPLETE, MQTT_MALFORMED };

/* Decodes the packet at the start of buf: MQTT_OK with *m filled, MQTT_INCOMPLETE when more bytes are
 * needed, MQTT_MALFORMED when it cannot be an MQTT 5 packet a broker sends or answers with. */
int mg_mqtt_parse(const uint8_t* buf, size_t len, struct mg_mqtt_message* m);

/* The property after offset ofs of the message's properties (0: the first): the next offset, or 0 when
 * there is none or the property is malformed. */
size_t mg_mqtt_next_prop(const struct mg_mqtt_message* m, struct mg_mqtt_prop* prop, size_t ofs);

/* Packet writers: append one packet to io. */
void mg_mqtt_encode_connect(struct mg_iobuf* io, const struct mg_mqtt_opts* opts);
void mg_mqtt_encode_publish(struct mg_iobuf* io, const struct mg_mqtt_opts* opts, uint16_t id);
void mg_mqtt_encode_subscribe(struct mg_iobuf* io, const struct mg_mqtt_opts* opts, uint16_t id);
/* PUBACK, PUBREC, PUBREL, PUBCOMP with reason 0 (success, no properties). */
void mg_mqtt_encode_ack(struct mg_iobuf* io, uint8_t cmd, uint16_t id);
/* PINGREQ, PINGRESP: the bare two bytes. */
void mg_mqtt_encode_empty(struct mg_iobuf* io, uint8_t cmd);
void mg_mqtt_encode_disconnect(struct mg_iobuf* io, uint8_t reason);

struct mg_connection* mg_mqtt_connect(struct mg_mgr* mgr, const char* url, const struct mg_mqtt_opts* opts,
                                      mg_event_handler_t fn, void* fn_data);
uint16_t mg_mqtt_pub(struct mg_connection* c, const struct mg_mqtt_opts* opts);
void mg_mqtt_sub(struct mg_connection* c, const struct mg_mqtt_opts* opts);
void mg_mqtt_ping(struct mg_connection* c);
void mg_mqtt_pong(struct mg_connection* c);
void mg_mqtt_disconnect(struct mg_connection* c, uint8_t reason);

/* Topic matcher: the whole topic against the pattern, where "*" matches a run of characters without
 * "/", "#" matches the rest (the last "#" of the pattern gives *rest when rest is not NULL) and
 * everything else matches itself. */
bool mg_mqtt_match(struct mg_str topic, struct mg_str pattern, struct mg_str* rest);

#ifdef __cplusplus
}
#endif
