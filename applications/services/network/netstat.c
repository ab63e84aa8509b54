/* "netstat": the stack's TCP and UDP control blocks, or its buffer pools, from a copy made under the
 * core lock (printing to a slow pipe must not hold the stack). */
#include <stdio.h>

#include "cli.h"
#include "kelo_kernel.h"
#include "kelo_record.h"
#include "lwip/ip_addr.h"
#include "lwip/memp.h"
#include "lwip/priv/tcp_priv.h"
#include "lwip/stats.h"
#include "lwip/tcpip.h"
#include "lwip/udp.h"
#include "network.h"

/* Answers a shell command with a table of lwIP's connections or memory pools. Options are parsed
   first, then the network record is opened and held until the command ends. For each view the row
   helpers append to one string while netstat_print_view holds the core lock, and the string is
   printed after the lock is released. The helpers take no lock themselves, so they must be called
   with it held. Nothing is kept between refreshes: each frame reads the stack afresh. */
#define NETSTAT_REFRESH_MS 1000U
/* Room for the longest IPv4 endpoint: 15 characters of address, a colon, 5 digits of port and the
   terminator make 22 bytes. */
#define NETSTAT_ENDPOINT_SIZE 32U

/* Ties a pool's index in lwIP's statistics to its label. lwIP defines a MEMP_ constant only when
   the matching feature is built in, so each row of the table depends on that build option. */
typedef struct {
    memp_t pool;
    const char* name;
} NetstatPool;

/* By name: the build has more pools (netdb, fragments...) than the view shows. */
static const NetstatPool netstat_pools[] = {
    {MEMP_RAW_PCB, "RAW_PCB"},
    {MEMP_UDP_PCB, "UDP_PCB"},
    {MEMP_TCP_PCB, "TCP_PCB"},
    {MEMP_TCP_PCB_LISTEN, "TCP_PCB_LISTEN"},
    {MEMP_TCP_SEG, "TCP_SEG"},
    {MEMP_REASSDATA, "REASSDATA"},
    {MEMP_NETBUF, "NETBUF"},
    {MEMP_NETCONN, "NETCONN"},
    {MEMP_TCPIP_MSG_API, "TCPIP_MSG_API"},
    {MEMP_TCPIP_MSG_INPKT, "TCPIP_MSG_INPKT"},
    {MEMP_ARP_QUEUE, "ARP_QUEUE"},
    {MEMP_IGMP_GROUP, "IGMP_GROUP"},
    {MEMP_SYS_TIMEOUT, "SYS_TIMEOUT"},
    {MEMP_PBUF, "PBUF_REF/ROM"},
    {MEMP_PBUF_POOL, "PBUF_POOL"},
};

/* Indexed by lwIP's enum tcp_state, from CLOSED at 0 to TIME_WAIT at 10, so the order must follow
   the enum. */
static const char* const netstat_tcp_states[] = {
    "CLOSED",     "LISTEN",     "SYN-SENT", "SYN-RECEIVED", "ESTABLISHED", "FIN-WAIT-1",
    "FIN-WAIT-2", "CLOSE-WAIT", "CLOSING",  "LAST-ACK",     "TIME-WAIT",
};

static void netstat_print_usage(void) {
    printf("Usage: netstat [options]\r\n");
    printf("Print network stack state.\r\n");
    printf("Options:\r\n");
    printf("  -c, --continuous    Continuous output mode (refresh every 1s)\r\n");
    printf("  -s, --stats         Show lwIP buffer statistics\r\n");
    printf("  -h, --help          Show this help message\r\n");
}

/* Each row ends by erasing to the end of the line, so a shorter row leaves no remains of the
   previous frame in continuous mode. */
static void netstat_pool_view(KeloString* out) {
    kelo_string_cat_printf(out, "%-20s %6s %6s %9s %6s %6s\x1b[0K\r\n", "Pool", "Used", "Total", "Watermark", "Errors",
                           "%Util");
    for(size_t i = 0; i < sizeof(netstat_pools) / sizeof(netstat_pools[0]); i++) {
        const struct stats_mem* stats = lwip_stats.memp[netstat_pools[i].pool];
        /* Whole percent, rounded down: 5 used of 16 gives 500 / 16 = 31. A pool with no elements
           shows 0 instead of dividing by zero. */
        unsigned long util = stats->avail ? (unsigned long)(stats->used * 100U / stats->avail) : 0UL;
        kelo_string_cat_printf(out, "%-20s %6u %6u %9u %6hu %6lu\x1b[0K\r\n", netstat_pools[i].name,
                               (unsigned)stats->used, (unsigned)stats->avail, (unsigned)stats->max,
                               (unsigned short)stats->err, util);
    }
}

/* Returns the caller's buffer so that the call can stand directly among printf arguments. The
   buffer must hold NETSTAT_ENDPOINT_SIZE bytes, and two endpoints in one row need two buffers. Any
   address with port 80 gives "*:80"; with port 0 it gives "*:*". */
static const char* netstat_endpoint(char* buffer, const ip_addr_t* address, u16_t port) {
    char text[IP4ADDR_STRLEN_MAX];
    const char* host = ip_addr_isany(address) ? "*" : ipaddr_ntoa_r(address, text, sizeof(text));
    if(port == 0) {
        snprintf(buffer, NETSTAT_ENDPOINT_SIZE, "%s:*", host);
    } else {
        snprintf(buffer, NETSTAT_ENDPOINT_SIZE, "%s:%hu", host, port);
    }
    return buffer;
}

static unsigned long netstat_segments_length(const struct tcp_seg* segment) {
    unsigned long length = 0;
    /* TCP_TCPLEN counts sequence numbers, not just payload: a segment with 100 bytes and a FIN
       adds 101. An empty list gives 0. */
    for(; segment != NULL; segment = segment->next) length += TCP_TCPLEN(segment);
    return length;
}

static const char* netstat_state_name(enum tcp_state state) {
    /* The cast turns a negative value into a large one, so a single comparison covers both ends of
       the table. */
    return (unsigned)state < sizeof(netstat_tcp_states) / sizeof(netstat_tcp_states[0]) ? netstat_tcp_states[state]
                                                                                        : "UNKNOWN";
}

/* With listening set, pcb really points to the smaller tcp_pcb_listen, so only the fields common
   to both types, such as the local address, port and state, may be read through it. */
static void netstat_tcp_line(KeloString* out, const struct tcp_pcb* pcb, bool listening) {
    char local[NETSTAT_ENDPOINT_SIZE];
    char foreign[NETSTAT_ENDPOINT_SIZE];
    unsigned long receive_queue = 0;
    unsigned long send_queue = 0;
    netstat_endpoint(local, &pcb->local_ip, pcb->local_port);
    /* These states have no peer to show. Testing the flag and the state first also keeps the
       full-size fields below away from listening blocks. */
    if(listening || pcb->state == CLOSED || pcb->state == LISTEN) {
        snprintf(foreign, sizeof(foreign), "*:*");
        /* For a listener this column counts connections waiting to be accepted, not bytes. */
        if(listening) receive_queue = ((const struct tcp_pcb_listen*)pcb)->accepts_pending;
    } else {
        netstat_endpoint(foreign, &pcb->remote_ip, pcb->remote_port);
        /* Counts segments that arrived out of order, plus data the application's receive callback
           refused and the stack still holds. Data already handed over is not included. */
        receive_queue = netstat_segments_length(pcb->ooseq);
        if(pcb->refused_data != NULL) receive_queue += pcb->refused_data->tot_len;
        /* Data not yet sent plus data sent but not acknowledged: 200 and 300 show as 500. */
        send_queue = netstat_segments_length(pcb->unsent) + netstat_segments_length(pcb->unacked);
    }
    kelo_string_cat_printf(out, "TCP    %-6lu %-6lu %-22s %-22s %s\x1b[0K\r\n", receive_queue, send_queue, local,
                           foreign, netstat_state_name(pcb->state));
}

static void netstat_connection_view(KeloString* out) {
    kelo_string_cat_printf(out, "%-6s %-6s %-6s %-22s %-22s %s\x1b[0K\r\n", "Proto", "Recv-Q", "Send-Q",
                           "Local Address", "Foreign Address", "State");
    /* Listeners have their own loop because their list holds a different type. */
    for(const struct tcp_pcb_listen* pcb = tcp_listen_pcbs.listen_pcbs; pcb != NULL; pcb = pcb->next) {
        netstat_tcp_line(out, (const struct tcp_pcb*)pcb, true);
    }
    /* Bound, active and time-wait connections share one type, so one loop serves all three lists. */
    struct tcp_pcb* const lists[] = {tcp_bound_pcbs, tcp_active_pcbs, tcp_tw_pcbs};
    for(size_t i = 0; i < sizeof(lists) / sizeof(lists[0]); i++) {
        for(const struct tcp_pcb* pcb = lists[i]; pcb != NULL; pcb = pcb->next) netstat_tcp_line(out, pcb, false);
    }
    for(const struct udp_pcb* pcb = udp_pcbs; pcb != NULL; pcb = pcb->next) {
        char local[NETSTAT_ENDPOINT_SIZE];
        char foreign[NETSTAT_ENDPOINT_SIZE];
        /* Both queue columns are a fixed 0 for UDP, and there is no state to print. */
        kelo_string_cat_printf(out, "UDP    %-6lu %-6lu %-22s %-22s\x1b[0K\r\n", 0UL, 0UL,
                               netstat_endpoint(local, &pcb->local_ip, pcb->local_port),
                               netstat_endpoint(foreign, &pcb->remote_ip, pcb->remote_port));
    }
}

static void netstat_print_view(bool pools) {
    KeloString* out = kelo_string_alloc();
    LOCK_TCPIP_CORE();
    if(pools) {
        netstat_pool_view(out);
    } else {
        netstat_connection_view(out);
    }
    UNLOCK_TCPIP_CORE();
    /* Passing the text as an argument keeps any percent sign in it from being read as a format. */
    printf("%s", kelo_string_get_cstr(out));
    kelo_string_free(out);
}

void netstat_cli_command(PipeSide* pipe, KeloString* args, void* context) {
    (void)context;
    bool continuous = false;
    bool pools = false;
    KeloString* word = kelo_string_alloc();
    /* Options combine in any order. Help or an unknown word ends the command at once, before the
       record is opened, so only the word needs freeing there. */
    while(args_read_string_and_trim(args, word)) {
        if(kelo_string_equal_str(word, "-c") || kelo_string_equal_str(word, "--continuous")) {
            continuous = true;
        } else if(kelo_string_equal_str(word, "-s") || kelo_string_equal_str(word, "--stats")) {
            pools = true;
        } else if(kelo_string_equal_str(word, "-h") || kelo_string_equal_str(word, "--help")) {
            netstat_print_usage();
            kelo_string_free(word);
            return;
        } else {
            printf("Unknown argument: %s\r\n", kelo_string_get_cstr(word));
            netstat_print_usage();
            kelo_string_free(word);
            return;
        }
    }
    kelo_string_free(word);

    kelo_record_open(RECORD_NETWORK); /* waits while the stack is still starting */
    if(!continuous) {
        netstat_print_view(pools);
    } else {
        /* Tested once per frame, so Ctrl-C or a closed pipe takes effect after the current delay,
           up to a second later. */
        while(!cli_is_pipe_broken_or_is_etx_next_char(pipe)) {
            /* Moves the cursor home without clearing, so the new frame overwrites the old one. The
               erase after the view then removes rows left below when the table has shrunk. */
            printf("\x1b[1;1H");
            netstat_print_view(pools);
            printf("\x1b[0J");
            /* Without the flush, the end of the frame could stay in the output buffer during the
               delay. */
            fflush(stdout);
            kelo_delay_ms(NETSTAT_REFRESH_MS);
        }
    }
    kelo_record_close(RECORD_NETWORK);
}
