/*
 * Hands out IPv4 leases from the fixed table in the caller's DhcpServerConfig, where an entry with
 * an all-zero MAC is free and any other belongs to that client. A received packet is copied out of
 * its pbuf, checked and matched to an entry by dhcp_server_process, answered in a flat buffer by
 * dhcp_server_reply and broadcast on the configured interface. A lease time is sent to the client
 * but not tracked here: an entry becomes free again only through a RELEASE. There is one server at
 * a time, held in dhcp_server_pcb, and the config must stay valid while it runs, because the
 * receive callback keeps a pointer to it.
 */
#include "dhcp_server.h"

#include <stdbool.h>
#include <string.h>

#include "lwip/pbuf.h"
#include "lwip/udp.h"

#define DHCP_OP_REQUEST 1
#define DHCP_OP_REPLY 2
#define DHCP_HTYPE_ETHERNET 1
#define DHCP_FIXED_SIZE 236 /* up to the magic cookie */
#define DHCP_OPTIONS_AT 240
#define DHCP_MIN_REPLY 300 /* BOOTP's minimum message */

#define DHCP_OPT_PAD 0
#define DHCP_OPT_SUBNET_MASK 1
#define DHCP_OPT_ROUTER 3
#define DHCP_OPT_DNS 6
#define DHCP_OPT_DOMAIN 15
#define DHCP_OPT_REQUESTED_IP 50
#define DHCP_OPT_LEASE_TIME 51
#define DHCP_OPT_MESSAGE_TYPE 53
#define DHCP_OPT_SERVER_ID 54
#define DHCP_OPT_END 255

#define DHCP_DISCOVER 1
#define DHCP_OFFER 2
#define DHCP_REQUEST 3
#define DHCP_ACK 5
#define DHCP_NAK 6
#define DHCP_RELEASE 7

static const uint8_t dhcp_magic[4] = {99, 130, 83, 99};
static const uint8_t dhcp_no_mac[6] = {0};

static struct udp_pcb* dhcp_server_pcb = NULL;

typedef struct {
    int message_type; /* -1: none */
    bool has_requested;
    ip4_addr_t requested;
    bool has_server_id;
    ip4_addr_t server_id;
} DhcpServerRequest;

/* Options from offset 240 to the end option; false when one runs past the packet. */
static bool dhcp_server_parse_options(const uint8_t* packet, size_t size, DhcpServerRequest* request) {
    size_t at = DHCP_OPTIONS_AT;
    while (at < size) {
        uint8_t code = packet[at++];
        /* Padding is a single byte without a length, so it must be skipped before a length is
           read. */
        if (code == DHCP_OPT_PAD) continue;
        if (code == DHCP_OPT_END) return true;
        if (at >= size) return false;
        size_t length = packet[at++];
        /* at is no larger than size here, so the subtraction can't wrap. With 3 bytes left, a
           length of 4 rejects the whole packet. */
        if (length > size - at) return false;
        const uint8_t* value = packet + at;
        /* A known option of the wrong length is passed over like an unknown one; if one is
           repeated, the last counts. */
        if (code == DHCP_OPT_MESSAGE_TYPE && length == 1) request->message_type = value[0];
        if (code == DHCP_OPT_REQUESTED_IP && length == 4) {
            request->has_requested = true;
            IP4_ADDR(&request->requested, value[0], value[1], value[2], value[3]);
        }
        if (code == DHCP_OPT_SERVER_ID && length == 4) {
            request->has_server_id = true;
            IP4_ADDR(&request->server_id, value[0], value[1], value[2], value[3]);
        }
        at += length;
    }
    return true; /* no end option: what was there is taken */
}

/* An all-zero MAC would match a free entry, so dhcp_server_process turns such clients away before
   calling this. */
static DhcpServerEntry* dhcp_server_find_mac(DhcpServerConfig* config, const uint8_t* mac) {
    for (int i = 0; i < config->num_entry; i++) {
        if (!memcmp(config->entries[i].mac, mac, 6)) return &config->entries[i];
    }
    return NULL;
}

/* With wanted NULL, takes the first free entry. Otherwise only the free entry with exactly that
   address will do, and the result is NULL if it is taken or not in the table. */
static DhcpServerEntry* dhcp_server_find_free(DhcpServerConfig* config, const ip4_addr_t* wanted) {
    DhcpServerEntry* first_free = NULL;
    for (int i = 0; i < config->num_entry; i++) {
        DhcpServerEntry* entry = &config->entries[i];
        if (memcmp(entry->mac, dhcp_no_mac, 6)) continue;
        if (wanted == NULL || ip4_addr_cmp(&entry->addr, wanted)) return entry;
        if (!first_free) first_free = entry;
    }
    return wanted ? NULL : first_free;
}

typedef struct {
    uint8_t* out;
    size_t at;
    size_t capacity;
} DhcpServerWriter;

static void dhcp_server_put(DhcpServerWriter* writer, uint8_t code, const void* value, size_t length) {
    /* The extra 1 keeps room for the end option. With a capacity of 300, a one-byte option still
       fits at 296 but is left out at 297, without an error. */
    if (writer->at + 2 + length + 1 > writer->capacity || length > 255) return;
    writer->out[writer->at++] = code;
    writer->out[writer->at++] = (uint8_t)length;
    memcpy(writer->out + writer->at, value, length);
    writer->at += length;
}

static void dhcp_server_put_addr(DhcpServerWriter* writer, uint8_t code, const ip4_addr_t* addr) {
    uint8_t bytes[4] = {ip4_addr1(addr), ip4_addr2(addr), ip4_addr3(addr), ip4_addr4(addr)};
    dhcp_server_put(writer, code, bytes, sizeof(bytes));
}

/* Returns the length to send, or 0 if the buffer is below 300 bytes. The request must hold at
   least the fixed header, which the caller has checked. A NAK carries no address, lease or network
   settings. */
static size_t dhcp_server_reply(DhcpServerConfig* config, const ip4_addr_t* server_addr, const uint8_t* request,
                                uint8_t type, const DhcpServerEntry* entry, uint8_t* reply, size_t capacity) {
    if (capacity < DHCP_MIN_REPLY) return 0;
    /* The zeros also serve as padding after the end option when a short reply is stretched to 300
       bytes. */
    memset(reply, 0, capacity < DHCP_SERVER_REPLY_MAX ? capacity : DHCP_SERVER_REPLY_MAX);
    reply[0] = DHCP_OP_REPLY;
    reply[1] = DHCP_HTYPE_ETHERNET;
    reply[2] = 6;
    memcpy(reply + 4, request + 4, 4);    /* xid */
    memcpy(reply + 10, request + 10, 2);  /* flags */
    memcpy(reply + 24, request + 24, 4);  /* giaddr */
    memcpy(reply + 28, request + 28, 16); /* chaddr */
    if (entry && type != DHCP_NAK) {
        uint8_t* yiaddr = reply + 16;
        yiaddr[0] = ip4_addr1(&entry->addr);
        yiaddr[1] = ip4_addr2(&entry->addr);
        yiaddr[2] = ip4_addr3(&entry->addr);
        yiaddr[3] = ip4_addr4(&entry->addr);
    }
    memcpy(reply + DHCP_FIXED_SIZE, dhcp_magic, sizeof(dhcp_magic));
    DhcpServerWriter writer = {reply, DHCP_OPTIONS_AT,
                               capacity < DHCP_SERVER_REPLY_MAX ? capacity : DHCP_SERVER_REPLY_MAX};
    dhcp_server_put(&writer, DHCP_OPT_MESSAGE_TYPE, &type, 1);
    dhcp_server_put_addr(&writer, DHCP_OPT_SERVER_ID, server_addr);
    if (type != DHCP_NAK && entry) {
        /* Most significant byte first: 86400 seconds become 00 01 51 80. */
        uint8_t lease[4] = {(uint8_t)(entry->lease >> 24), (uint8_t)(entry->lease >> 16), (uint8_t)(entry->lease >> 8),
                            (uint8_t)entry->lease};
        dhcp_server_put(&writer, DHCP_OPT_LEASE_TIME, lease, sizeof(lease));
        if (config->netif) dhcp_server_put_addr(&writer, DHCP_OPT_SUBNET_MASK, netif_ip4_netmask(config->netif));
        if (!ip4_addr_isany_val(config->router)) dhcp_server_put_addr(&writer, DHCP_OPT_ROUTER, &config->router);
        if (!ip4_addr_isany_val(config->dns)) dhcp_server_put_addr(&writer, DHCP_OPT_DNS, &config->dns);
        if (config->domain && config->domain[0])
            dhcp_server_put(&writer, DHCP_OPT_DOMAIN, config->domain, strlen(config->domain));
    }
    writer.out[writer.at++] = DHCP_OPT_END;
    /* With lease, mask, router and DNS but no domain the options end at 274, so 300 bytes are
       sent. */
    return writer.at < DHCP_MIN_REPLY ? DHCP_MIN_REPLY : writer.at;
}

/* Returns the length of the reply, or 0 when nothing is to be sent. It does no network I/O itself,
   but claims and frees entries in config. */
size_t dhcp_server_process(DhcpServerConfig* config, const ip4_addr_t* server_addr, const uint8_t* request, size_t size,
                           uint8_t* reply, size_t capacity) {
    if (size < DHCP_OPTIONS_AT || request[0] != DHCP_OP_REQUEST || request[1] != DHCP_HTYPE_ETHERNET ||
        request[2] != 6 || memcmp(request + DHCP_FIXED_SIZE, dhcp_magic, sizeof(dhcp_magic)))
        return 0;
    DhcpServerRequest parsed = {.message_type = -1};
    if (!dhcp_server_parse_options(request, size, &parsed)) return 0;
    const uint8_t* mac = request + 28;
    if (!memcmp(mac, dhcp_no_mac, 6)) return 0;
    DhcpServerEntry* entry = dhcp_server_find_mac(config, mac);
    switch (parsed.message_type) {
        case DHCP_DISCOVER:
            /* An offer reserves nothing; the MAC is entered only on REQUEST. Two clients may be
               offered the same address, and the one that asks second gets a NAK. */
            if (!entry) entry = dhcp_server_find_free(config, NULL);
            if (!entry) return 0; /* every lease is taken: stay silent, another server may answer */
            return dhcp_server_reply(config, server_addr, request, DHCP_OFFER, entry, reply, capacity);
        case DHCP_REQUEST: {
            /* A REQUEST that selects another server's offer is not for us. */
            if (parsed.has_server_id && !ip4_addr_cmp(&parsed.server_id, server_addr)) return 0;
            ip4_addr_t wanted;
            if (parsed.has_requested) {
                wanted = parsed.requested;
            } else {
                IP4_ADDR(&wanted, request[12], request[13], request[14], request[15]); /* ciaddr: renewing */
            }
            /* A client that holds one address and asks for another gets a NAK: its entry is
               dropped here, and the next test finds that it still has one. So no client ends up
               with two entries. */
            if (entry && !ip4_addr_cmp(&entry->addr, &wanted)) entry = NULL;
            if (!entry && !dhcp_server_find_mac(config, mac)) {
                entry = dhcp_server_find_free(config, &wanted);
                if (entry) memcpy(entry->mac, mac, 6);
            }
            if (!entry) return dhcp_server_reply(config, server_addr, request, DHCP_NAK, NULL, reply, capacity);
            memcpy(entry->mac, mac, 6);
            return dhcp_server_reply(config, server_addr, request, DHCP_ACK, entry, reply, capacity);
        }
        case DHCP_RELEASE:
            if (entry) memset(entry->mac, 0, sizeof(entry->mac));
            return 0;
        default: return 0;
    }
}

static void dhcp_server_recv(void* arg, struct udp_pcb* pcb, struct pbuf* p, const ip_addr_t* addr, u16_t port) {
    (void)addr;
    (void)port;
    DhcpServerConfig* config = arg;
    /* The static buffers are shared by all calls, which relies on lwIP running its receive
       callbacks one at a time. */
    static uint8_t request[DHCP_SERVER_REPLY_MAX + 64];
    static uint8_t reply[DHCP_SERVER_REPLY_MAX];
    /* A longer packet is cut here; if that splits an option, the parser rejects it. */
    size_t size = p->tot_len < sizeof(request) ? p->tot_len : sizeof(request);
    pbuf_copy_partial(p, request, (u16_t)size, 0);
    /* The receive callback owns p and must free it on every path; the copy makes that possible
       this early. */
    pbuf_free(p);
    size_t length = dhcp_server_process(config, netif_ip4_addr(config->netif), request, size, reply, sizeof(reply));
    if (length == 0) return;
    struct pbuf* out = pbuf_alloc(PBUF_TRANSPORT, (u16_t)length, PBUF_RAM);
    if (!out) return;
    memcpy(out->payload, reply, length);
    /* Broadcast, since a client without a lease has no address to send to yet. */
    udp_sendto_if(pcb, out, IP_ADDR_BROADCAST, DHCP_CLIENT_PORT, config->netif);
    /* Sending does not take over the pbuf, so it is freed whether or not that worked. */
    pbuf_free(out);
}

err_t dhcp_server_start(DhcpServerConfig* config) {
    if (dhcp_server_pcb) dhcp_server_stop();
    struct udp_pcb* pcb = udp_new();
    if (!pcb) return ERR_MEM;
    ip_set_option(pcb, SOF_BROADCAST);
    udp_bind_netif(pcb, config->netif);
    err_t err = udp_bind(pcb, IP4_ADDR_ANY, config->port);
    if (err != ERR_OK) {
        /* The old server is already stopped by now, so after a failed bind none is running. */
        udp_remove(pcb);
        return err;
    }
    udp_recv(pcb, dhcp_server_recv, config);
    dhcp_server_pcb = pcb;
    return ERR_OK;
}

/* Does nothing if no server runs. The MACs in the config stay, so clients keep their addresses
   when it is started again with the same table. */
void dhcp_server_stop(void) {
    if (!dhcp_server_pcb) return;
    udp_remove(dhcp_server_pcb);
    dhcp_server_pcb = NULL;
}
