/*
 * Runs two console actions against the live lwIP stack on the calling thread, taking the core lock
 * around the stack calls. Both look up the "EX" interface by name first. The send action pushes
 * one UDP broadcast out through it. The syn action builds a TCP segment by hand and feeds it
 * straight into IP input, so the stack's reply is produced before that call returns. On "T2" the
 * reply ends in a static variable instead of on a wire, which is read right afterwards; on "EX"
 * only the connection list is consulted.
 */
#include "usb_network_probe.h"

#include <stdio.h>
#include <string.h>

#include "kelo_record.h"
#include "lwip/inet_chksum.h"
#include "lwip/ip.h"
#include "lwip/ip4.h"
#include "lwip/netif.h"
#include "lwip/priv/tcp_priv.h"
#include "lwip/prot/ip4.h"
#include "lwip/prot/tcp.h"
#include "lwip/tcpip.h"
#include "lwip/udp.h"
#include "usb_network.h"

#define PROBE_IPERF_PORT 5001

/* The second test interface: what the device sends on it is kept (TCP flags of the last segment). */
static struct netif probe_t2;
static bool probe_t2_added;
/* -1 means no TCP segment since the last reset; a captured flags byte is 0 to 255, so the two
   can't collide. */
static int probe_t2_flags = -1;

static err_t probe_t2_output(struct netif* netif, struct pbuf* p, const ip4_addr_t* to) {
    (void)netif;
    (void)to;
    uint8_t header[IP_HLEN + TCP_HLEN];
    /* Byte 9 of an IPv4 header is the protocol and byte 13 of a TCP header the flags, so with no
       IP options the flags are at 20 + 13 = 33. Packets shorter than both headers are ignored. */
    if(pbuf_copy_partial(p, header, sizeof(header), 0) == sizeof(header) && header[9] == IP_PROTO_TCP)
        probe_t2_flags = header[IP_HLEN + 13];
    return ERR_OK;
}

static err_t probe_t2_init(struct netif* netif) {
    netif->name[0] = 'T';
    netif->name[1] = '2';
    netif->output = probe_t2_output;
    netif->mtu = 1500;
    return ERR_OK;
}

/* Walks lwIP's interface list, so the caller must hold the core lock. */
static struct netif* probe_find_ex(void) {
    struct netif* netif;
    NETIF_FOREACH(netif) {
        if(netif->name[0] == 'E' && netif->name[1] == 'X') return netif;
    }
    return NULL;
}

static void probe_send(void) {
    LOCK_TCPIP_CORE();
    struct netif* ex = probe_find_ex();
    err_t err = ERR_IF;
    if(ex != NULL) {
        struct udp_pcb* pcb = udp_new();
        ip_set_option(pcb, SOF_BROADCAST);
        struct pbuf* p = pbuf_alloc(PBUF_TRANSPORT, 4, PBUF_RAM);
        memcpy(p->payload, "ping", 4);
        ip_addr_t to;
        ip_addr_set_ip4_u32(&to, ip4_addr_get_u32(netif_ip4_addr(ex)) | ~ip4_addr_get_u32(netif_ip4_netmask(ex)));
        err = udp_sendto_if(pcb, p, &to, 9, ex);
        /* Sending leaves the pbuf with the caller, whatever the result. */
        pbuf_free(p);
        udp_remove(pcb);
    }
    UNLOCK_TCPIP_CORE();
    UsbNetwork* usb_network = kelo_record_open(RECORD_USB_NETWORK);
    printf("send %d refused %lu\r\n", (int)err, (unsigned long)usb_network_get_send_refused(usb_network));
    kelo_record_close(RECORD_USB_NETWORK);
}

/* A SYN from SOURCE:PORT to the device's "EX" address and the iperf port, as it would arrive on NETIF.
 * Called with the core lock held. */
static void probe_inject_syn(struct netif* netif, const ip4_addr_t* source, uint16_t port, const ip4_addr_t* to) {
    struct pbuf* p = pbuf_alloc(PBUF_RAW, IP_HLEN + TCP_HLEN, PBUF_RAM);
    struct ip_hdr* ip = p->payload;
    memset(p->payload, 0, IP_HLEN + TCP_HLEN);
    IPH_VHL_SET(ip, 4, IP_HLEN / 4);
    IPH_LEN_SET(ip, lwip_htons(IP_HLEN + TCP_HLEN));
    IPH_TTL_SET(ip, 64);
    IPH_PROTO_SET(ip, IP_PROTO_TCP);
    ip4_addr_copy(ip->src, *source);
    ip4_addr_copy(ip->dest, *to);
    IPH_CHKSUM_SET(ip, inet_chksum(ip, IP_HLEN));
    struct tcp_hdr* tcp = (struct tcp_hdr*)((uint8_t*)p->payload + IP_HLEN);
    tcp->src = lwip_htons(port);
    tcp->dest = lwip_htons(PROBE_IPERF_PORT);
    tcp->seqno = lwip_htonl(1000);
    TCPH_HDRLEN_FLAGS_SET(tcp, TCP_HLEN / 4, TCP_SYN);
    tcp->wnd = lwip_htons(8192);
    /* The TCP checksum must cover only the segment, so the IP header is hidden while it is summed
       and then restored. */
    pbuf_remove_header(p, IP_HLEN);
    tcp->chksum = ip_chksum_pseudo(p, IP_PROTO_TCP, TCP_HLEN, (const ip_addr_t*)source, (const ip_addr_t*)to);
    pbuf_add_header(p, IP_HLEN);
    if(ip4_input(p, netif) != ERR_OK) pbuf_free(p);
}

static const char* probe_flags_text(int flags) {
    /* Must come first: -1 has every bit set and would read as "rst". */
    if(flags < 0) return "nothing";
    if(flags & TCP_RST) return "rst";
    if((flags & (TCP_SYN | TCP_ACK)) == (TCP_SYN | TCP_ACK)) return "syn-ack";
    return "other";
}

/* Listening pcbs are on another lwIP list, so a match is a connection the SYN created, not the
   listener. */
static bool probe_half_open(uint16_t remote_port) {
    for(struct tcp_pcb* pcb = tcp_active_pcbs; pcb != NULL; pcb = pcb->next) {
        if(pcb->local_port == PROBE_IPERF_PORT && pcb->remote_port == remote_port) return true;
    }
    return false;
}

static void probe_syn(void) {
    LOCK_TCPIP_CORE();
    struct netif* ex = probe_find_ex();
    if(ex == NULL) {
        UNLOCK_TCPIP_CORE();
        printf("no EX\r\n");
        return;
    }
    ip4_addr_t t2_address, t2_peer, mask, none;
    IP4_ADDR(&t2_address, 192, 168, 9, 1);
    IP4_ADDR(&t2_peer, 192, 168, 9, 2);
    IP4_ADDR(&mask, 255, 255, 255, 0);
    ip4_addr_set_zero(&none);
    /* The static interface stays in lwIP's list after the command ends, so a second run must not
       add it again. */
    if(!probe_t2_added) {
        netif_add(&probe_t2, &t2_address, &mask, &none, NULL, probe_t2_init, ip4_input);
        netif_set_up(&probe_t2);
        netif_set_link_up(&probe_t2);
        probe_t2_added = true;
    }
    probe_t2_flags = -1;
    probe_inject_syn(&probe_t2, &t2_peer, 40001, netif_ip4_addr(ex));
    printf("T2 %s%s\r\n", probe_flags_text(probe_t2_flags), probe_half_open(40001) ? " accepted" : "");
    /* The same SYN from a lease address on "EX": the answer goes to the computer, which resets it. */
    ip4_addr_t ex_peer;
    IP4_ADDR(&ex_peer, ip4_addr1(netif_ip4_addr(ex)), ip4_addr2(netif_ip4_addr(ex)), ip4_addr3(netif_ip4_addr(ex)),
             (uint8_t)(ip4_addr4(netif_ip4_addr(ex)) + 1));
    /* The lock is still held through the check below, so the computer's reset can't be processed
       and remove the connection first. */
    probe_inject_syn(ex, &ex_peer, 40002, netif_ip4_addr(ex));
    printf("EX %s\r\n", probe_half_open(40002) ? "accepted" : "refused");
    UNLOCK_TCPIP_CORE();
}

void usb_network_probe_command(PipeSide* pipe, KeloString* args, void* context) {
    (void)pipe;
    (void)context;
    const char* action = kelo_string_get_cstr(args);
    if(strcmp(action, "send") == 0) {
        probe_send();
    } else if(strcmp(action, "syn") == 0) {
        probe_syn();
    } else {
        printf("usage: usb_network_probe send|syn\r\n");
    }
}
