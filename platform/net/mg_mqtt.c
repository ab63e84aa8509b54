/* The MQTT 5 client: packet codec, protocol handler, property iterator and topic matcher. */
#include "mg_mqtt.h"

#include <stdlib.h>
#include <string.h>

#include "kelo_check.h"
#include "mg_net_i.h"

/* --- Codec --------------------------------------------------------------------------------------------- */

int mg_mqtt_prop_type(uint8_t id) {
    /* Sizing, writing and reading a property all take its layout from this one table. An id that
       gets -1 fails the check when sent, and makes the packet malformed when received. */
    switch (id) {
        case 0x01:
        case 0x17:
        case 0x19:
        case 0x24:
        case 0x25:
        case 0x28:
        case 0x29:
        case 0x2A: return MQTT_PROP_TYPE_BYTE;
        case 0x13:
        case 0x21:
        case 0x22:
        case 0x23: return MQTT_PROP_TYPE_SHORT;
        case 0x02:
        case 0x11:
        case 0x18:
        case 0x27: return MQTT_PROP_TYPE_INT;
        case 0x0B: return MQTT_PROP_TYPE_VARINT;
        case 0x03:
        case 0x08:
        case 0x12:
        case 0x15:
        case 0x1A:
        case 0x1C:
        case 0x1F: return MQTT_PROP_TYPE_STRING;
        case 0x09:
        case 0x16: return MQTT_PROP_TYPE_BINARY;
        case 0x26: return MQTT_PROP_TYPE_STRING_PAIR;
        default: return -1;
    }
}

/* Must agree with mg_mqtt_put_varint byte for byte, since packet lengths are computed before
   anything is written: 127 takes one byte, 128 two, 16384 three. */
static size_t mg_mqtt_varint_size(size_t value) {
    size_t n = 1;
    while (value >= 128) {
        value /= 128;
        n++;
    }
    return n;
}

/* Low seven bits first, with the top bit saying that more follow: 321 is 2 * 128 + 65, so it goes
   out as 0xC1 0x02. The loop tests at its end so that zero still writes one byte. */
static void mg_mqtt_put_varint(struct mg_iobuf* io, size_t value) {
    do {
        uint8_t byte = (uint8_t)(value % 128);
        value /= 128;
        if (value) byte |= 0x80;
        mg_iobuf_add(io, io->len, &byte, 1);
    } while (value);
}

/* A variable byte integer at buf[*at]: false when it runs past end or over four bytes. */
static bool mg_mqtt_get_varint(const uint8_t* buf, size_t end, size_t* at, uint32_t* out) {
    uint32_t value = 0;
    for (unsigned i = 0; i < 4; i++) {
        if (*at >= end) return false;
        uint8_t byte = buf[(*at)++];
        /* Each byte adds seven bits above the earlier ones: 0xC1 0x02 gives 65 + (2 << 7) = 321.
           *out is set on success alone, while *at moves past whatever was read. */
        value |= (uint32_t)(byte & 0x7f) << (7 * i);
        if (!(byte & 0x80)) {
            *out = value;
            return true;
        }
    }
    return false;
}

static void mg_mqtt_put_byte(struct mg_iobuf* io, uint8_t value) { mg_iobuf_add(io, io->len, &value, 1); }

/* Integers go out high byte first: 300 becomes 0x01 0x2C. */
static void mg_mqtt_put_u16(struct mg_iobuf* io, uint16_t value) {
    uint8_t bytes[2] = {(uint8_t)(value >> 8), (uint8_t)value};
    mg_iobuf_add(io, io->len, bytes, 2);
}

static void mg_mqtt_put_u32(struct mg_iobuf* io, uint32_t value) {
    uint8_t bytes[4] = {(uint8_t)(value >> 24), (uint8_t)(value >> 16), (uint8_t)(value >> 8), (uint8_t)value};
    mg_iobuf_add(io, io->len, bytes, 4);
}

/* A string or binary field: at most 65535 bytes (longer is a broken contract of the caller). */
static void mg_mqtt_put_str(struct mg_iobuf* io, struct mg_str s) {
    kelo_check(s.len <= 0xffff);
    mg_mqtt_put_u16(io, (uint16_t)s.len);
    if (s.len) mg_iobuf_add(io, io->len, s.buf, s.len);
}

static size_t mg_mqtt_prop_size(const struct mg_mqtt_prop* prop) {
    int type = mg_mqtt_prop_type(prop->id);
    kelo_check(type >= 0);
    /* Each size includes the id byte. A pair adds two 2-byte lengths, so key "abc" with value
       "hello" takes 5 + 3 + 5 = 13 bytes; a string or binary value adds one such length, hence the
       3. These numbers have to change together with mg_mqtt_put_props. */
    switch (type) {
        case MQTT_PROP_TYPE_BYTE: return 2;
        case MQTT_PROP_TYPE_SHORT: return 3;
        case MQTT_PROP_TYPE_INT: return 5;
        case MQTT_PROP_TYPE_VARINT: return 1 + mg_mqtt_varint_size(prop->iv);
        case MQTT_PROP_TYPE_STRING_PAIR: return 5 + prop->key.len + prop->val.len;
        default: return 3 + prop->val.len;
    }
}

static size_t mg_mqtt_props_size(const struct mg_mqtt_prop* props, size_t count) {
    size_t size = 0;
    for (size_t i = 0; i < count; i++) size += mg_mqtt_prop_size(&props[i]);
    return size;
}

/* The length field and the properties. */
static void mg_mqtt_put_props(struct mg_iobuf* io, const struct mg_mqtt_prop* props, size_t count) {
    /* The length comes before the properties and its own width depends on its value, so the sizes
       are summed first instead of being patched in later. */
    mg_mqtt_put_varint(io, mg_mqtt_props_size(props, count));
    for (size_t i = 0; i < count; i++) {
        const struct mg_mqtt_prop* prop = &props[i];
        mg_mqtt_put_byte(io, prop->id);
        switch (mg_mqtt_prop_type(prop->id)) {
            case MQTT_PROP_TYPE_BYTE: mg_mqtt_put_byte(io, (uint8_t)prop->iv); break;
            case MQTT_PROP_TYPE_SHORT: mg_mqtt_put_u16(io, (uint16_t)prop->iv); break;
            case MQTT_PROP_TYPE_INT: mg_mqtt_put_u32(io, prop->iv); break;
            case MQTT_PROP_TYPE_VARINT: mg_mqtt_put_varint(io, prop->iv); break;
            case MQTT_PROP_TYPE_STRING_PAIR:
                mg_mqtt_put_str(io, prop->key);
                mg_mqtt_put_str(io, prop->val);
                break;
            default: mg_mqtt_put_str(io, prop->val); break;
        }
    }
}

/* What mg_mqtt_put_props will write, its length field included. With no properties that is still
   one byte, the zero length. */
static size_t mg_mqtt_props_field_size(const struct mg_mqtt_prop* props, size_t count) {
    size_t size = mg_mqtt_props_size(props, count);
    return mg_mqtt_varint_size(size) + size;
}

static void mg_mqtt_put_header(struct mg_iobuf* io, uint8_t first, size_t remaining) {
    /* 268435455 is 128^4 - 1, the largest value four length bytes can carry and the most the
       reader here accepts. */
    kelo_check(remaining <= 268435455u);
    mg_mqtt_put_byte(io, first);
    mg_mqtt_put_varint(io, remaining);
}

void mg_mqtt_encode_connect(struct mg_iobuf* io, const struct mg_mqtt_opts* opts) {
    kelo_check(io && opts && opts->qos <= 2);
    /* An empty topic means no will; qos, retain, message and will_props are then ignored. */
    bool has_will = opts->topic.len > 0;
    uint8_t flags = (uint8_t)(opts->clean ? 0x02 : 0);
    /* The will's QoS sits in bits 3 and 4. A clean start with a retained QoS 1 will, a user and a
       password gives 0x02 + 0x04 + 0x08 + 0x20 + 0x80 + 0x40 = 0xEE. */
    if (has_will) flags |= (uint8_t)(0x04 | (opts->qos << 3) | (opts->retain ? 0x20 : 0));
    if (opts->user.len) flags |= 0x80;
    if (opts->pass.len) flags |= 0x40;
    /* The 10 is the protocol name with its length (6), the version (1), the flags (1) and the
       keep-alive (2). The 2 further on is the client id's length field, written even for an empty
       id. */
    size_t size = 10 + mg_mqtt_props_field_size(opts->props, opts->num_props) + 2 + opts->client_id.len;
    if (has_will) {
        size +=
            mg_mqtt_props_field_size(opts->will_props, opts->num_will_props) + 4 + opts->topic.len + opts->message.len;
    }
    /* Empty credentials are left out. The tests for the will, the user and the password appear
       three times, for flags, size and payload, and must stay the same, or the announced length no
       longer fits the bytes. */
    if (opts->user.len) size += 2 + opts->user.len;
    if (opts->pass.len) size += 2 + opts->pass.len;
    mg_mqtt_put_header(io, MQTT_CMD_CONNECT << 4, size);
    mg_mqtt_put_str(io, mg_str("MQTT"));
    mg_mqtt_put_byte(io, 5);
    mg_mqtt_put_byte(io, flags);
    mg_mqtt_put_u16(io, opts->keepalive);
    mg_mqtt_put_props(io, opts->props, opts->num_props);
    mg_mqtt_put_str(io, opts->client_id);
    /* The order is fixed by the protocol: client id, will properties, will topic, will payload,
       user, password. The receiver has nothing but the flags to tell which of them are there. */
    if (has_will) {
        mg_mqtt_put_props(io, opts->will_props, opts->num_will_props);
        mg_mqtt_put_str(io, opts->topic);
        mg_mqtt_put_str(io, opts->message);
    }
    if (opts->user.len) mg_mqtt_put_str(io, opts->user);
    if (opts->pass.len) mg_mqtt_put_str(io, opts->pass);
}

void mg_mqtt_encode_publish(struct mg_iobuf* io, const struct mg_mqtt_opts* opts, uint16_t id) {
    /* Packet id 0 is not valid on the wire, so QoS 1 and 2 need a real one; for QoS 0 the id is
       not written at all. */
    kelo_check(io && opts && opts->qos <= 2 && (opts->qos == 0 || id != 0));
    size_t size = 2 + opts->topic.len + (opts->qos ? 2 : 0) + mg_mqtt_props_field_size(opts->props, opts->num_props) +
                  opts->message.len;
    /* The low four bits carry QoS and retain: a retained QoS 1 message starts with 0x33. The
       duplicate bit stays clear. */
    mg_mqtt_put_header(io, (uint8_t)(MQTT_CMD_PUBLISH << 4 | opts->qos << 1 | (opts->retain ? 1 : 0)), size);
    mg_mqtt_put_str(io, opts->topic);
    if (opts->qos) mg_mqtt_put_u16(io, id);
    mg_mqtt_put_props(io, opts->props, opts->num_props);
    /* The payload has no length field of its own: the receiver takes what remains of the packet,
       so a wrong size above would cut it or run into the next packet. */
    if (opts->message.len) mg_iobuf_add(io, io->len, opts->message.buf, opts->message.len);
}

void mg_mqtt_encode_subscribe(struct mg_iobuf* io, const struct mg_mqtt_opts* opts, uint16_t id) {
    kelo_check(io && opts && opts->qos <= 2 && id != 0);
    /* SUBSCRIBE must carry the flag bits 0010. The length counts the packet id, an empty property
       block, the topic with its length field and the options byte: 9 for the topic "a/b".
       Properties in opts are not sent. */
    mg_mqtt_put_header(io, MQTT_CMD_SUBSCRIBE << 4 | 2, 2 + 1 + 2 + opts->topic.len + 1);
    mg_mqtt_put_u16(io, id);
    mg_mqtt_put_byte(io, 0);
    mg_mqtt_put_str(io, opts->topic);
    mg_mqtt_put_byte(io, opts->qos);
}

void mg_mqtt_encode_ack(struct mg_iobuf* io, uint8_t cmd, uint16_t id) {
    kelo_check(cmd >= MQTT_CMD_PUBACK && cmd <= MQTT_CMD_PUBCOMP);
    /* PUBREL is the one acknowledgement with flag bits 0010, so it starts with 0x62 where PUBACK
       starts with 0x40. Stopping after the id stands for success. */
    mg_mqtt_put_header(io, (uint8_t)(cmd << 4 | (cmd == MQTT_CMD_PUBREL ? 2 : 0)), 2);
    mg_mqtt_put_u16(io, id);
}

void mg_mqtt_encode_empty(struct mg_iobuf* io, uint8_t cmd) {
    kelo_check(cmd == MQTT_CMD_PINGREQ || cmd == MQTT_CMD_PINGRESP);
    mg_mqtt_put_header(io, (uint8_t)(cmd << 4), 0);
}

void mg_mqtt_encode_disconnect(struct mg_iobuf* io, uint8_t reason) {
    mg_mqtt_put_header(io, MQTT_CMD_DISCONNECT << 4, 1);
    mg_mqtt_put_byte(io, reason);
}

static bool mg_mqtt_get_u16(const uint8_t* buf, size_t end, size_t* at, uint16_t* out) {
    /* The first test keeps the unsigned subtraction in the second from wrapping round. */
    if (*at > end || end - *at < 2) return false;
    *out = (uint16_t)(buf[*at] << 8 | buf[*at + 1]);
    *at += 2;
    return true;
}

/* The result is a view into buf, not a copy and without a terminator, so it lasts no longer than
   the packet's bytes. */
static bool mg_mqtt_get_str(const uint8_t* buf, size_t end, size_t* at, struct mg_str* out) {
    uint16_t len;
    if (!mg_mqtt_get_u16(buf, end, at, &len) || end - *at < len) return false;
    *out = mg_str_n((const char*)buf + *at, len);
    *at += len;
    return true;
}

/* One property at buf[*at] (before end): false when it is malformed or of an unknown id. */
static bool mg_mqtt_get_prop(const uint8_t* buf, size_t end, size_t* at, struct mg_mqtt_prop* prop) {
    /* Clearing first leaves the fields that this property type does not use empty. */
    memset(prop, 0, sizeof(*prop));
    if (*at >= end) return false;
    prop->id = buf[(*at)++];
    uint16_t u16;
    switch (mg_mqtt_prop_type(prop->id)) {
        case MQTT_PROP_TYPE_BYTE:
            if (*at >= end) return false;
            prop->iv = buf[(*at)++];
            return true;
        case MQTT_PROP_TYPE_SHORT:
            if (!mg_mqtt_get_u16(buf, end, at, &u16)) return false;
            prop->iv = u16;
            return true;
        case MQTT_PROP_TYPE_INT:
            /* The id byte was read below end, so *at is at most end and the subtraction cannot
               wrap. */
            if (end - *at < 4) return false;
            prop->iv =
                (uint32_t)buf[*at] << 24 | (uint32_t)buf[*at + 1] << 16 | (uint32_t)buf[*at + 2] << 8 | buf[*at + 3];
            *at += 4;
            return true;
        case MQTT_PROP_TYPE_VARINT: return mg_mqtt_get_varint(buf, end, at, &prop->iv);
        case MQTT_PROP_TYPE_STRING:
        case MQTT_PROP_TYPE_BINARY: return mg_mqtt_get_str(buf, end, at, &prop->val);
        case MQTT_PROP_TYPE_STRING_PAIR:
            return mg_mqtt_get_str(buf, end, at, &prop->key) && mg_mqtt_get_str(buf, end, at, &prop->val);
        default: return false;
    }
}

/* The property block at buf[*at]: its length field, then properties that fill it exactly. */
static bool mg_mqtt_get_props(const uint8_t* buf, size_t end, size_t* at, struct mg_mqtt_message* m) {
    uint32_t size;
    if (!mg_mqtt_get_varint(buf, end, at, &size) || end - *at < size) return false;
    size_t stop = *at + size;
    /* All properties are walked once here with stop as their bound, so none can reach into the
       payload, and a bad one fails the whole packet before an event is raised. The values are
       dropped; mg_mqtt_next_prop decodes them again on demand. */
    for (size_t i = *at; i < stop;) {
        struct mg_mqtt_prop prop;
        if (!mg_mqtt_get_prop(buf, stop, &i, &prop)) return false;
    }
    m->props_start = *at;
    m->props_size = size;
    *at = stop;
    return true;
}

int mg_mqtt_parse(const uint8_t* buf, size_t len, struct mg_mqtt_message* m) {
    kelo_check(m && (buf || len == 0));
    memset(m, 0, sizeof(*m));
    /* The shortest packet is two bytes, the type and a length of zero. */
    if (len < 2) return MQTT_INCOMPLETE;
    uint8_t cmd = buf[0] >> 4, flags = buf[0] & 0x0f;
    size_t at = 1;
    uint32_t remaining;
    if (!mg_mqtt_get_varint(buf, len, &at, &remaining)) {
        /* Four length bytes all with the continuation bit, or fewer bytes than that so far. */
        return len - 1 >= 4 ? MQTT_MALFORMED : MQTT_INCOMPLETE;
    }
    /* The size is judged before completeness. The receive buffer stops filling at
       MG_MAX_RECV_SIZE, so an oversized packet reported as incomplete would be waited for without
       end. */
    if (cmd == 0 || at + remaining > MG_MQTT_MAX_PACKET) return MQTT_MALFORMED;
    if (len - at < remaining) return MQTT_INCOMPLETE;
    size_t end = at + remaining;
    m->cmd = cmd;
    /* dgram ends where this packet ends, even when buf holds more; the client removes exactly that
       many bytes after handling it. */
    m->dgram = mg_str_n((const char*)buf, end);
    m->data = mg_str_n((const char*)buf + at, remaining);
    bool needs_two = cmd == MQTT_CMD_PUBREL || cmd == MQTT_CMD_SUBSCRIBE || cmd == MQTT_CMD_UNSUBSCRIBE;
    /* Outside PUBLISH the low four bits are fixed: 2 for the three types named above, 0 for the
       others. */
    if (cmd != MQTT_CMD_PUBLISH && flags != (needs_two ? 2 : 0)) return MQTT_MALFORMED;
    switch (cmd) {
        case MQTT_CMD_CONNECT: {
            struct mg_str name;
            if (!mg_mqtt_get_str(buf, end, &at, &name) || name.len != 4 || memcmp(name.buf, "MQTT", 4) != 0) {
                return MQTT_MALFORMED;
            }
            /* Four bytes must remain for the level, the flags and the two of the keep-alive; level
               5 is the one version taken. */
            if (end - at < 4 || buf[at] != 5) return MQTT_MALFORMED;
            at += 4; /* level, flags, keep-alive */
            if (!mg_mqtt_get_props(buf, end, &at, m)) return MQTT_MALFORMED;
            /* The client id, will and credentials are left undecoded in data. */
            m->data = mg_str_n((const char*)buf + at, end - at);
            return MQTT_OK;
        }
        case MQTT_CMD_CONNACK:
            /* Bit 0 of the first byte is the session-present flag; the other bits are reserved and
               have to be zero. */
            if (end - at < 2 || (buf[at] & 0xfe)) return MQTT_MALFORMED;
            m->ack = buf[at + 1];
            at += 2;
            if (at < end && !mg_mqtt_get_props(buf, end, &at, m)) return MQTT_MALFORMED;
            return at == end ? MQTT_OK : MQTT_MALFORMED;
        case MQTT_CMD_PUBLISH:
            m->qos = (flags >> 1) & 3;
            if (m->qos == 3) return MQTT_MALFORMED;
            if (!mg_mqtt_get_str(buf, end, &at, &m->topic)) return MQTT_MALFORMED;
            if (m->qos && (!mg_mqtt_get_u16(buf, end, &at, &m->id) || m->id == 0)) return MQTT_MALFORMED;
            if (!mg_mqtt_get_props(buf, end, &at, m)) return MQTT_MALFORMED;
            m->data = mg_str_n((const char*)buf + at, end - at);
            return MQTT_OK;
        case MQTT_CMD_PUBACK:
        case MQTT_CMD_PUBREC:
        case MQTT_CMD_PUBREL:
        case MQTT_CMD_PUBCOMP:
            if (!mg_mqtt_get_u16(buf, end, &at, &m->id) || m->id == 0) return MQTT_MALFORMED;
            /* The reason and the properties may be left off the end. A missing reason leaves ack
               at the 0 set by memset, which means success. */
            if (at < end) m->ack = buf[at++];
            if (at < end && !mg_mqtt_get_props(buf, end, &at, m)) return MQTT_MALFORMED;
            return at == end ? MQTT_OK : MQTT_MALFORMED;
        case MQTT_CMD_SUBSCRIBE:
        case MQTT_CMD_UNSUBSCRIBE:
        case MQTT_CMD_SUBACK:
        case MQTT_CMD_UNSUBACK:
            if (!mg_mqtt_get_u16(buf, end, &at, &m->id) || m->id == 0) return MQTT_MALFORMED;
            /* These four types must have something after the properties, the topic filters or the
               reason codes, which data then holds. */
            if (!mg_mqtt_get_props(buf, end, &at, m) || at == end) return MQTT_MALFORMED;
            m->data = mg_str_n((const char*)buf + at, end - at);
            return MQTT_OK;
        case MQTT_CMD_PINGREQ:
        case MQTT_CMD_PINGRESP: return remaining == 0 ? MQTT_OK : MQTT_MALFORMED;
        case MQTT_CMD_DISCONNECT:
        case MQTT_CMD_AUTH:
            if (at < end) m->ack = buf[at++];
            if (at < end && !mg_mqtt_get_props(buf, end, &at, m)) return MQTT_MALFORMED;
            return at == end ? MQTT_OK : MQTT_MALFORMED;
        default: return MQTT_MALFORMED;
    }
}

size_t mg_mqtt_next_prop(const struct mg_mqtt_message* m, struct mg_mqtt_prop* prop, size_t ofs) {
    kelo_check(m && prop);
    /* Offset 0 of a packet is its type byte, so props_start 0 can serve as "no properties". After
       the last property ofs equals props_size, which ends the caller's loop: a single 5-byte
       property gives 5 for ofs 0, then 0 for ofs 5. */
    if (m->props_start == 0 || ofs >= m->props_size) return 0;
    const uint8_t* buf = (const uint8_t*)m->dgram.buf;
    size_t at = m->props_start + ofs;
    if (!mg_mqtt_get_prop(buf, m->props_start + m->props_size, &at, prop)) return 0;
    return at - m->props_start;
}

/* --- Topic matcher ------------------------------------------------------------------------------------- */

static bool mg_mqtt_match_at(struct mg_str t, size_t i, struct mg_str p, size_t j, struct mg_str* rest) {
    while (j < p.len) {
        char pc = p.buf[j];
        if (pc == '*' || pc == '#') {
            /* Try the longest run first; "*" stops at "/". */
            size_t stop = i;
            while (stop < t.len && (pc == '#' || t.buf[stop] != '/')) stop++;
            /* k counts down from stop to i, both included; testing before the decrement lets it
               end properly at i = 0. Each length is tried against the rest of the pattern, so a
               pattern with many wildcards can take many attempts. */
            for (size_t k = stop + 1; k-- > i;) {
                struct mg_str later = {NULL, 0};
                bool later_hash = memchr(p.buf + j + 1, '#', p.len - j - 1) != NULL;
                if (mg_mqtt_match_at(t, k, p, j + 1, &later)) {
                    /* The last "#" decides *rest: "a/x/b" against "#/x/#" gives "b", not "a". A
                       "*" adds nothing of its own. */
                    if (rest) *rest = later_hash ? later : (pc == '#' ? mg_str_n(t.buf + i, k - i) : later);
                    return true;
                }
            }
            return false;
        }
        if (i >= t.len || t.buf[i] != pc) return false;
        i++;
        j++;
    }
    /* The pattern is used up, so the topic has to be as well. "#" may match an empty run, but the
       "/" before it must be there: "a/#" takes "a/" and refuses "a". */
    return i == t.len;
}

bool mg_mqtt_match(struct mg_str topic, struct mg_str pattern, struct mg_str* rest) {
    struct mg_str found = {NULL, 0};
    if (!mg_mqtt_match_at(topic, 0, pattern, 0, &found)) return false;
    /* Written on a match alone; a pattern without "#" gives an empty string with a NULL buffer. */
    if (rest) *rest = found;
    return true;
}

/* --- Client -------------------------------------------------------------------------------------------- */

struct mg_mqtt_state {
    struct mg_iobuf connect; /* the CONNECT packet until it is queued */
    bool is_connected;       /* TCP */
    /* Set once, so that later polls do not send a second CONNECT. */
    bool connect_queued;
    /* The id handed out last, shared by publishes and subscriptions. */
    uint16_t next_id;
    struct mg_iobuf qos2_ids; /* received QoS 2 packet ids awaiting their PUBREL */
};

static struct mg_mqtt_state* mg_mqtt_state(struct mg_connection* c) {
    /* The state exists from mg_mqtt_connect until the close event; publishing or subscribing
       outside that time stops here. */
    kelo_check(c && c->pfn_data);
    return c->pfn_data;
}

static uint16_t mg_mqtt_new_id(struct mg_mqtt_state* s) {
    /* After 65535 the counter wraps to 0, which means "no id", so it moves on to 1. */
    if (++s->next_id == 0) s->next_id = 1;
    return s->next_id;
}

/* mg_send copies the bytes into c->send, so the packet's buffer can be freed at once. On a closing
   connection the packet is dropped. */
static void mg_mqtt_send_io(struct mg_connection* c, struct mg_iobuf* io) {
    mg_send(c, io->buf, io->len);
    mg_iobuf_free(io);
}

static void mg_mqtt_send_ack(struct mg_connection* c, uint8_t cmd, uint16_t id) {
    struct mg_iobuf io = {0};
    mg_mqtt_encode_ack(&io, cmd, id);
    mg_mqtt_send_io(c, &io);
}

/* The index of id among the pending QoS 2 ids, or -1. */
static long mg_mqtt_qos2_find(struct mg_mqtt_state* s, uint16_t id) {
    /* Ids are stored as plain 16-bit values, two bytes each, as the PUBLISH branch of
       mg_mqtt_handle appends them. */
    const uint16_t* ids = (const uint16_t*)s->qos2_ids.buf;
    for (size_t i = 0; i < s->qos2_ids.len / 2; i++) {
        if (ids[i] == id) return (long)i;
    }
    return -1;
}

static void mg_mqtt_handle(struct mg_connection* c, struct mg_mqtt_state* s, struct mg_mqtt_message* m) {
    switch (m->cmd) {
        case MQTT_CMD_CONNACK:
            /* The event comes before the error so that the handler can still read the reason and
               properties of a refusal. */
            if (c->fn) c->fn(c, MG_EV_MQTT_OPEN, m);
            if (m->ack != 0) mg_error(c, "MQTT connection refused, reason 0x%02x", m->ack);
            return;
        case MQTT_CMD_PUBLISH:
            if (m->qos == 2) {
                bool seen = mg_mqtt_qos2_find(s, m->id) >= 0;
                /* A repeated message is acknowledged as well: the sender repeats it when it has
                   not seen the first PUBREC, and would otherwise stay stuck. */
                mg_mqtt_send_ack(c, MQTT_CMD_PUBREC, m->id);
                if (seen) return;
                mg_iobuf_add(&s->qos2_ids, s->qos2_ids.len, &m->id, 2);
            } else if (m->qos == 1) {
                mg_mqtt_send_ack(c, MQTT_CMD_PUBACK, m->id);
            }
            if (c->fn) c->fn(c, MG_EV_MQTT_MSG, m);
            return;
        case MQTT_CMD_PUBREL: {
            long i = mg_mqtt_qos2_find(s, m->id);
            /* From here on the id may be used for a new message. An unknown id still gets its
               PUBCOMP below, since the sender may be repeating a PUBREL. */
            if (i >= 0) mg_iobuf_del(&s->qos2_ids, (size_t)i * 2, 2);
            mg_mqtt_send_ack(c, MQTT_CMD_PUBCOMP, m->id);
            break;
        }
        case MQTT_CMD_PUBREC: mg_mqtt_send_ack(c, MQTT_CMD_PUBREL, m->id); break;
        default: break;
    }
    if (c->fn) c->fn(c, MG_EV_MQTT_CMD, m);
    /* Draining lets output already queued leave before mg_serve marks the connection closing. */
    if (m->cmd == MQTT_CMD_DISCONNECT) c->is_draining = true;
}

static void mg_mqtt_client_handler(struct mg_connection* c, int ev, void* ev_data) {
    (void)ev_data;
    struct mg_mqtt_state* s = mg_mqtt_state(c);
    if (ev == MG_EV_CONNECT) {
        s->is_connected = true;
    } else if (ev == MG_EV_POLL) {
        /* Waiting for the poll after MG_EV_CONNECT gives the user's connect handler time to set up
           TLS or give the connection up first. */
        if (s->is_connected && !s->connect_queued && !c->is_draining && !c->is_closing) {
            s->connect_queued = true;
            mg_mqtt_send_io(c, &s->connect);
        }
    } else if (ev == MG_EV_READ) {
        /* One read may bring several packets, or part of one. Whole packets are handled in turn,
           and an unfinished tail stays in c->recv for the next read event. */
        while (c->recv.len > 0 && !c->is_closing) {
            struct mg_mqtt_message m;
            int rc = mg_mqtt_parse(c->recv.buf, c->recv.len, &m);
            if (rc == MQTT_INCOMPLETE) break;
            if (rc == MQTT_MALFORMED) {
                mg_error(c, "Malformed MQTT packet");
                break;
            }
            mg_mqtt_handle(c, s, &m);
            /* The strings in m point into c->recv, so the packet is removed only after its
               handlers have returned. */
            mg_iobuf_del(&c->recv, 0, m.dgram.len);
        }
    } else if (ev == MG_EV_CLOSE) {
        /* Still holds the packet, credentials included, when the connection closed before CONNECT
           was queued. */
        mg_iobuf_free(&s->connect);
        mg_iobuf_free(&s->qos2_ids);
        free(s);
        /* mg_call runs this handler before the user's, so in the user's close event the MQTT state
           is already gone and mg_mqtt_pub or mg_mqtt_sub would fail their check. */
        c->pfn_data = NULL;
        c->pfn = NULL;
    }
}

struct mg_connection* mg_mqtt_connect(struct mg_mgr* mgr, const char* url, const struct mg_mqtt_opts* opts,
                                      mg_event_handler_t fn, void* fn_data) {
    kelo_check(opts);
    struct mg_mqtt_state* s = calloc(1, sizeof(*s));
    /* Encoding now means the strings in opts need to live no longer than this call. */
    mg_mqtt_encode_connect(&s->connect, opts);
    struct mg_connection* c = mg_connect(mgr, url, fn, fn_data);
    if (!c) {
        /* Without a connection there will be no close event, so the state is freed here. */
        mg_iobuf_free(&s->connect);
        free(s);
        return NULL;
    }
    /* MG_EV_OPEN and a failed look-up may have come already: the handler joins for what follows. */
    c->pfn = mg_mqtt_client_handler;
    c->pfn_data = s;
    return c;
}

uint16_t mg_mqtt_pub(struct mg_connection* c, const struct mg_mqtt_opts* opts) {
    struct mg_mqtt_state* s = mg_mqtt_state(c);
    /* QoS 0 messages use up no id. */
    uint16_t id = opts->qos ? mg_mqtt_new_id(s) : 0;
    struct mg_iobuf io = {0};
    mg_mqtt_encode_publish(&io, opts, id);
    mg_mqtt_send_io(c, &io);
    return id;
}

void mg_mqtt_sub(struct mg_connection* c, const struct mg_mqtt_opts* opts) {
    struct mg_iobuf io = {0};
    /* The id is not returned; it comes back in the SUBACK, which reaches the handler as
       MG_EV_MQTT_CMD. */
    mg_mqtt_encode_subscribe(&io, opts, mg_mqtt_new_id(mg_mqtt_state(c)));
    mg_mqtt_send_io(c, &io);
}

void mg_mqtt_ping(struct mg_connection* c) {
    struct mg_iobuf io = {0};
    mg_mqtt_encode_empty(&io, MQTT_CMD_PINGREQ);
    mg_mqtt_send_io(c, &io);
}

void mg_mqtt_pong(struct mg_connection* c) {
    struct mg_iobuf io = {0};
    mg_mqtt_encode_empty(&io, MQTT_CMD_PINGRESP);
    mg_mqtt_send_io(c, &io);
}

/* Queues the packet and nothing more: the connection is marked neither draining nor closing here. */
void mg_mqtt_disconnect(struct mg_connection* c, uint8_t reason) {
    struct mg_iobuf io = {0};
    mg_mqtt_encode_disconnect(&io, reason);
    mg_mqtt_send_io(c, &io);
}
