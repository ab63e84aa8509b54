/* The USB network link: settings, the interface "EX", its leases and DHCP server, mDNS, iperf, and the
 * frame paths between the IP stack and the device stack. */
#include "usb_network.h"

#include <cjson/cJSON.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "dhcp_server.h"
#include "json_limit.h"
#include "kelo_check.h"
#include "kelo_hal_version.h"
#include "kelo_log.h"
#include "kelo_record.h"
#include "lwip/apps/lwiperf.h"
#include "lwip/apps/mdns.h"
#include "lwip/etharp.h"
#include "lwip/igmp.h"
#include "lwip/netif.h"
#include "lwip/pbuf.h"
#include "lwip/priv/tcp_priv.h"
#include "lwip/tcpip.h"
#include "lwip/timeouts.h"
#include "network.h"
#include "storage.h"
#include "strint.h"
#include "tusb.h"

#define TAG "UsbNet"
#define TAG_CONFIG "UsbNetCfg"
#define TAG_STACK "tUSB"

/* With the 14-byte Ethernet header this makes the 1514-byte segment announced in the USB
   configuration. */
#define USB_NETWORK_MTU 1500
#define USB_NETWORK_DHCP_RETRY_MS 100
#define USB_NETWORK_HTTP_PORT 80

/* The interface, the DHCP configuration and the retry timer all keep pointers into this structure,
   so it must stay in place while they are in use. netif points to netif_data once
   usb_network_set_up has published it. */
struct UsbNetwork {
    struct netif netif_data;
    struct netif* netif;
    DhcpServerConfig dhcp_config;
    DhcpServerEntry dhcp_entries[USB_NETWORK_LEASE_COUNT];
    bool dhcp_warned;
    uint32_t send_refused;
};

/* Written during usb_network_init before the set-up callback is queued, and only read after that,
   so the getters take no lock. */
static UsbNetworkSettings usb_network_settings;
/* Published with release order and read with acquire order in tud_network_recv_cb, which runs on
   the device stack's side. */
static UsbNetwork* usb_network_instance = NULL;

/* ---- settings ---- */

static const UsbNetworkAddress usb_network_default_address = {
    .ip = {10, 0, 4, 20},
    .netmask = {255, 255, 255, 0},
    .gateway = {0, 0, 0, 0},
};

/* Must run before usb_network_settings_apply, which replaces only the values it accepts. */
void usb_network_settings_defaults(UsbNetworkSettings* settings) {
    memset(settings, 0, sizeof(*settings));
    strcpy(settings->hostname, "davodav");
    settings->address = usb_network_default_address;
}

static uint32_t usb_network_ip_u32(UsbNetworkIp ip) {
    return ((uint32_t)ip.a << 24) | ((uint32_t)ip.b << 16) | ((uint32_t)ip.c << 8) | ip.d;
}

static UsbNetworkIp usb_network_ip_from_u32(uint32_t value) {
    return (UsbNetworkIp){(uint8_t)(value >> 24), (uint8_t)(value >> 16), (uint8_t)(value >> 8), (uint8_t)value};
}

/* Writes the output only on success, so callers must not read it after false. */
static bool usb_network_parse_ip(const char* text, UsbNetworkIp* ip) {
    uint8_t bytes[4];
    if(!strint_to_ipv4(text, bytes)) return false;
    *ip = (UsbNetworkIp){bytes[0], bytes[1], bytes[2], bytes[3]};
    return true;
}

/* A contiguous mask that leaves at least four host addresses (the device and three leases). */
static bool usb_network_mask_usable(UsbNetworkIp netmask) {
    uint32_t mask = usb_network_ip_u32(netmask);
    uint32_t hosts = ~mask;
    return (hosts & (hosts + 1)) == 0 && hosts + 1 >= 8 && mask != 0;
}

static bool usb_network_ip_is_host(UsbNetworkIp ip, UsbNetworkIp netmask) {
    uint32_t value = usb_network_ip_u32(ip), mask = usb_network_ip_u32(netmask);
    uint32_t host = value & ~mask;
    return host != 0 && host != ~mask;
}

static const cJSON* usb_network_member(const cJSON* root, const char* name) {
    /* A missing key gives NULL, which cJSON_IsString reports as false, so the caller needs no
       separate test. */
    return cJSON_GetObjectItem(root, name); /* case-insensitive */
}

/* Lays the file's values over those already in settings. NULL data means that there is no file:
   nothing is parsed and no warning is logged. A bad value leaves its earlier setting in place
   without discarding the other keys. */
void usb_network_settings_apply(UsbNetworkSettings* settings, const char* data, size_t size, bool read_ok) {
    if(data != NULL) {
        cJSON* root = NULL;
        if(size == 0) {
            kelo_log_print_format(KeloLogLevelWarn, TAG_CONFIG, "Settings file size is 0");
        } else if(!read_ok) {
            kelo_log_print_format(KeloLogLevelWarn, TAG_CONFIG, "Failed to read settings file");
        } else if((root = json_limit_parse(data, size)) == NULL || !cJSON_IsObject(root)) {
            kelo_log_print_format(KeloLogLevelWarn, TAG_CONFIG, "Failed to parse settings file");
        } else {
            const cJSON* hostname = usb_network_member(root, "hostname");
            if(cJSON_IsString(hostname)) {
                size_t length = strlen(hostname->valuestring);
                if(length > 0 && length <= USB_NETWORK_HOSTNAME_MAX) {
                    /* The extra byte copies the terminator, so the hostname buffer must hold
                       USB_NETWORK_HOSTNAME_MAX + 1 bytes. */
                    memcpy(settings->hostname, hostname->valuestring, length + 1);
                } else {
                    kelo_log_print_format(KeloLogLevelWarn, TAG_CONFIG, "Hostname must have 1 to %d characters",
                                          USB_NETWORK_HOSTNAME_MAX);
                }
            }
            /* Work on a copy, so that address and mask reach settings together, after they have
               been checked as a pair. */
            UsbNetworkAddress address = settings->address;
            const cJSON* ip = usb_network_member(root, "ip");
            const cJSON* netmask = usb_network_member(root, "netmask");
            UsbNetworkIp value;
            /* The mask comes first because the address below is tested against whichever mask is
               in force, the file's or the earlier one. */
            if(cJSON_IsString(netmask) && usb_network_parse_ip(netmask->valuestring, &value) &&
               usb_network_mask_usable(value))
                address.netmask = value;
            if(cJSON_IsString(ip) && usb_network_parse_ip(ip->valuestring, &value) &&
               usb_network_ip_is_host(value, address.netmask))
                address.ip = value;
            /* The default address must still be a host of a mask given without an address. */
            if(!usb_network_ip_is_host(address.ip, address.netmask)) address.netmask = settings->address.netmask;
            settings->address = address;
        }
        /* root is still NULL when parsing was not reached, and cJSON_Delete accepts that. */
        cJSON_Delete(root);
    }
    const UsbNetworkIp* ip = &settings->address.ip;
    const UsbNetworkIp* mask = &settings->address.netmask;
    kelo_log_print_format(KeloLogLevelDebug, TAG_CONFIG, "Hostname: %s", settings->hostname);
    kelo_log_print_format(KeloLogLevelDebug, TAG_CONFIG, "IP: %d.%d.%d.%d", ip->a, ip->b, ip->c, ip->d);
    kelo_log_print_format(KeloLogLevelDebug, TAG_CONFIG, "Netmask: %d.%d.%d.%d", mask->a, mask->b, mask->c, mask->d);
}

static void usb_network_settings_load(UsbNetworkSettings* settings) {
    usb_network_settings_defaults(settings);
    Storage* storage = kelo_record_open(RECORD_STORAGE);
    File* file = storage_file_alloc(storage);
    if(!storage_file_open(file, USB_NETWORK_SETTINGS_PATH, FSAM_READ, FSOM_OPEN_EXISTING)) {
        usb_network_settings_apply(settings, NULL, 0, false);
    } else {
        uint64_t size = storage_file_size(file);
        /* A settings file larger than this is no settings file. */
        size_t wanted = size > 4096 ? 4096 : (size_t)size;
        /* The extra byte keeps the request above zero for an empty file, so its data is not
           mistaken for the NULL that stands for a missing file. */
        char* data = malloc(wanted + 1);
        size_t got = wanted ? storage_file_read(file, data, wanted) : 0;
        /* A file of 5000 bytes has 4096 read, fails the size comparison and is reported as a
           failed read, so the defaults stay. */
        usb_network_settings_apply(settings, data, wanted, got == wanted && size == wanted);
        free(data);
    }
    storage_file_close(file);
    storage_file_free(file);
    kelo_record_close(RECORD_STORAGE);
}

/* ---- leases ---- */

void usb_network_leases_compute(const UsbNetworkAddress* address, UsbNetworkIp leases[USB_NETWORK_LEASE_COUNT]) {
    /* Picks distinct host addresses upwards from the device's own, wrapping round inside the
       subnet. The mask must leave at least four hosts, or the loop would repeat addresses or never
       end; usb_network_mask_usable ensures this for masks from the file. */
    uint32_t mask = usb_network_ip_u32(address->netmask);
    uint32_t own = usb_network_ip_u32(address->ip);
    uint32_t network = own & mask, broadcast = network | ~mask;
    uint32_t counter = own;
    for(size_t i = 0; i < USB_NETWORK_LEASE_COUNT; i++) {
        while(counter == own || counter <= network || counter >= broadcast)
            counter = counter + 1 > network && counter + 1 < broadcast ? counter + 1 : network + 1;
        leases[i] = usb_network_ip_from_u32(counter);
        counter++;
    }
}

/* Tells whether the address belongs to the lease pool, not whether a computer holds it now. The
   octets are in written order, first one first. */
bool usb_network_is_dhcp_addr(UsbNetwork* usb_network, const uint8_t addr[4]) {
    kelo_check(usb_network);
    for(size_t i = 0; i < USB_NETWORK_LEASE_COUNT; i++) {
        const ip4_addr_t* lease = &usb_network->dhcp_entries[i].addr;
        if(ip4_addr1(lease) == addr[0] && ip4_addr2(lease) == addr[1] && ip4_addr3(lease) == addr[2] &&
           ip4_addr4(lease) == addr[3])
            return true;
    }
    return false;
}

const char* usb_network_settings_get_hostname(void) {
    return usb_network_settings.hostname;
}

/* This is the computer's address on the link; the device's own interface uses it with the lowest
   bit of the last byte flipped. */
const uint8_t* usb_network_settings_get_mac_address(void) {
    return kelo_hal_version_get_usb_mac();
}

UsbNetworkAddress usb_network_settings_get_address(void) {
    return usb_network_settings.address;
}

uint32_t usb_network_get_send_refused(UsbNetwork* usb_network) {
    kelo_check(usb_network);
    /* Relaxed order is enough, since the count guards no other data. */
    return __atomic_load_n(&usb_network->send_refused, __ATOMIC_RELAXED);
}

/* ---- frames ---- */

static err_t usb_network_linkoutput(struct netif* netif, struct pbuf* p) {
    UsbNetwork* usb_network = netif->state;
    /* Drops lwIP's alignment padding, so that the frame on USB starts with the destination MAC. */
    pbuf_remove_header(p, ETH_PAD_SIZE);
    err_t result = ERR_USE;
    /* The lock spans both the test and the transmission, so the room that was found is still there
       when the frame is written. */
    tusb_os_stack_lock();
    if(tud_mounted() && !tud_suspended() && tud_network_can_xmit(p->tot_len)) {
        /* Copies the frame at once through tud_network_xmit_cb, so the pbuf is not needed after
           this call. */
        tud_network_xmit(p, 0);
        result = ERR_OK;
    }
    tusb_os_stack_unlock();
    /* lwIP still owns the pbuf and may send it again, for instance for a TCP retransmission, so
       its header is put back on both outcomes. */
    pbuf_add_header(p, ETH_PAD_SIZE);
    /* A refused frame is not queued here: lwIP gets ERR_USE, and the counter records it. */
    if(result != ERR_OK) __atomic_add_fetch(&usb_network->send_refused, 1, __ATOMIC_RELAXED);
    return result;
}

uint16_t tud_network_xmit_cb(uint8_t* dst, void* ref, uint16_t arg) {
    (void)arg;
    struct pbuf* p = ref;
    /* The pbuf may be a chain, so its total length is copied, not just the first part. */
    return pbuf_copy_partial(p, dst, p->tot_len, 0);
}

/* Returns true even for a dropped frame, which tells TinyUSB that the buffer has been dealt with
   and need not be offered again. */
bool tud_network_recv_cb(const uint8_t* src, uint16_t size) {
    UsbNetwork* usb_network = __atomic_load_n(&usb_network_instance, __ATOMIC_ACQUIRE);
    struct netif* netif = usb_network ? __atomic_load_n(&usb_network->netif, __ATOMIC_ACQUIRE) : NULL;
    if(size > 0) {
        if(netif == NULL) {
            kelo_log_print_format(KeloLogLevelError, TAG, "usb_network->netif is NULL in recv_cb");
        } else {
            /* Leaves room for the padding that lwIP expects in front of the Ethernet header; the
               frame is copied in behind it. */
            struct pbuf* p = pbuf_alloc(PBUF_RAW, (u16_t)(size + ETH_PAD_SIZE), PBUF_POOL);
            if(p == NULL) {
                kelo_log_print_format(KeloLogLevelTrace, TAG, "cannot receive frame, pbuf_alloc failed");
            } else {
                pbuf_take_at(p, src, size, ETH_PAD_SIZE);
                /* This is tcpip_input, which passes the frame to the IP stack's thread. On success
                   the pbuf belongs to lwIP; on failure it is still ours and must be freed. */
                err_t err = netif->input(p, netif);
                if(err != ERR_OK) {
                    kelo_log_print_format(KeloLogLevelWarn, TAG, "netif->input failed with error: %d", err);
                    pbuf_free(p);
                }
            }
        }
    }
    /* Reached on every path, because without it the device stack would not deliver the next frame. */
    tud_network_recv_renew();
    return true;
}

/* ---- the interface and its services, on the IP stack's thread ---- */

static err_t usb_network_netif_init(struct netif* netif) {
    netif->mtu = USB_NETWORK_MTU;
    /* IGMP is needed for the multicast groups of mDNS. The up and link-up flags are set later, in
       usb_network_set_up. */
    netif->flags = NETIF_FLAG_BROADCAST | NETIF_FLAG_ETHARP | NETIF_FLAG_IGMP;
    netif->name[0] = 'E';
    netif->name[1] = 'X';
    netif->output = etharp_output;
    netif->linkoutput = usb_network_linkoutput;
    netif->hwaddr_len = 6;
    memcpy(netif->hwaddr, kelo_hal_version_get_usb_mac(), 6);
    /* Both ends of the link need different addresses. The XOR ensures that for any last byte: 0x10
       becomes 0x11, and 0x11 becomes 0x10. */
    netif->hwaddr[5] ^= 0x01; /* the computer's side keeps the MAC itself */
    return ERR_OK;
}

/* Schedules itself again until the server starts, and warns only on the first failure. It must run
   on the IP stack's thread, where sys_timeout calls it back. */
static void usb_network_dhcp_start(void* context) {
    UsbNetwork* usb_network = context;
    err_t err = dhcp_server_start(&usb_network->dhcp_config);
    if(err == ERR_OK) return;
    if(!usb_network->dhcp_warned) {
        usb_network->dhcp_warned = true;
        kelo_log_print_format(KeloLogLevelWarn, TAG, "DHCP server did not start (%d), retrying", err);
    }
    sys_timeout(USB_NETWORK_DHCP_RETRY_MS, usb_network_dhcp_start, usb_network);
}

static void usb_network_http_txt(struct mdns_service* service, void* context) {
    (void)context;
    /* 6 is the length of "path=/" without the terminator. */
    if(mdns_resp_add_service_txtitem(service, "path=/", 6) != ERR_OK)
        kelo_log_print_format(KeloLogLevelError, TAG, "mdns add service txt failed");
}

/* The iperf server listens on "EX" only: lwIP takes a packet for any of its addresses on any interface. */
static void usb_network_iperf_start(struct netif* netif) {
    /* The returned session is not the listening socket, but lwiperf stores it as that socket's
       callback argument, which is how the loop below finds it. */
    void* session = lwiperf_start_tcp_server_default(NULL, NULL);
    if(session == NULL) {
        kelo_log_print_format(KeloLogLevelError, TAG, "iperf server did not start");
        return;
    }
    for(struct tcp_pcb_listen* pcb = tcp_listen_pcbs.listen_pcbs; pcb != NULL; pcb = pcb->next) {
        if(pcb->callback_arg == session) tcp_bind_netif((struct tcp_pcb*)pcb, netif);
    }
}

/* Runs on the IP stack's thread, as the lwIP calls here and the walk over the listening sockets
   require. */
static void usb_network_set_up(void* context) {
    UsbNetwork* usb_network = context;
    const UsbNetworkAddress* settings = &usb_network_settings.address;
    ip4_addr_t ip, mask, gateway;
    IP4_ADDR(&ip, settings->ip.a, settings->ip.b, settings->ip.c, settings->ip.d);
    IP4_ADDR(&mask, settings->netmask.a, settings->netmask.b, settings->netmask.c, settings->netmask.d);
    IP4_ADDR(&gateway, settings->gateway.a, settings->gateway.b, settings->gateway.c, settings->gateway.d);
    struct netif* netif =
        netif_add(&usb_network->netif_data, &ip, &mask, &gateway, usb_network, usb_network_netif_init, tcpip_input);
    kelo_check(netif);
    netif_set_up(netif);
    netif_set_link_up(netif);
    kelo_check(netif_is_up(netif) && netif_is_link_up(netif));
    /* Published only after the interface is up, so the receive callback never passes a frame to a
       half-built one. */
    __atomic_store_n(&usb_network->netif, netif, __ATOMIC_RELEASE);

    UsbNetworkIp leases[USB_NETWORK_LEASE_COUNT];
    /* Gives the same addresses that usb_network_init stored, since the settings have not changed
       in between. */
    usb_network_leases_compute(settings, leases);
    for(size_t i = 0; i < USB_NETWORK_LEASE_COUNT; i++) {
        IP4_ADDR(&usb_network->dhcp_entries[i].addr, leases[i].a, leases[i].b, leases[i].c, leases[i].d);
        usb_network->dhcp_entries[i].lease = USB_NETWORK_LEASE_SECONDS;
    }
    /* The structure keeps pointers to the interface and the entries, and the retry timer uses it
       after this function has returned, so it cannot be a local. */
    usb_network->dhcp_config = (DhcpServerConfig){
        .netif = netif,
        .port = DHCP_SERVER_PORT,
        .domain = "usb",
        .num_entry = USB_NETWORK_LEASE_COUNT,
        .entries = usb_network->dhcp_entries,
    };
    ip4_addr_set_any(&usb_network->dhcp_config.router);
    ip4_addr_set_any(&usb_network->dhcp_config.dns);
    usb_network_dhcp_start(usb_network);

    /* Makes the hostname resolvable under .local, which the address from usb_network_webusb_url
       relies on. */
    if(mdns_resp_add_netif(netif, usb_network_settings.hostname) != ERR_OK) {
        kelo_log_print_format(KeloLogLevelError, TAG, "mdns add netif failed");
    } else {
        if(mdns_resp_add_service(netif, "httpd", "_http", DNSSD_PROTO_TCP, USB_NETWORK_HTTP_PORT, usb_network_http_txt,
                                 NULL) < 0)
            kelo_log_print_format(KeloLogLevelError, TAG, "mdns add service failed");
        /* Comes after the service is added, so that the announcement can include it. If adding the
           service fails, the hostname is still announced. */
        mdns_resp_announce(netif);
    }
    usb_network_iperf_start(netif);
}

void usb_network_init(void) {
    usb_network_settings_load(&usb_network_settings);
    kelo_record_open(RECORD_NETWORK);
    UsbNetwork* usb_network = malloc(sizeof(UsbNetwork));
    /* The leases are known before the interface exists, so the HTTP API can ask at once. */
    UsbNetworkIp leases[USB_NETWORK_LEASE_COUNT];
    usb_network_leases_compute(&usb_network_settings.address, leases);
    for(size_t i = 0; i < USB_NETWORK_LEASE_COUNT; i++)
        IP4_ADDR(&usb_network->dhcp_entries[i].addr, leases[i].a, leases[i].b, leases[i].c, leases[i].d);
    /* The release store comes after the lease addresses are written, so a reader that sees the
       pointer also sees them. */
    __atomic_store_n(&usb_network_instance, usb_network, __ATOMIC_RELEASE);
    kelo_check(tcpip_callback(usb_network_set_up, usb_network) == ERR_OK);
    /* The set-up callback is only queued at this point, so whoever opens the record may find the
       interface not yet up. */
    kelo_record_create(RECORD_USB_NETWORK, usb_network);
}

/* ---- the device stack's diagnostics ---- */

int usb_network_tusb_printf(const char* format, ...) {
    char line[160];
    va_list args;
    va_start(args, format);
    int length = vsnprintf(line, sizeof(line), format, args);
    va_end(args);
    /* Measured again because vsnprintf returns the untruncated length: a 200-character message
       leaves 159 in the buffer. */
    size_t end = strlen(line);
    while(end > 0 && (line[end - 1] == '\r' || line[end - 1] == '\n')) line[--end] = '\0';
    size_t start = 0;
    while(line[start] == '\r' || line[start] == '\n') start++;
    /* Passed as an argument to "%s", so a percent sign in the message is not formatted a second
       time. */
    if(line[start]) kelo_log_print_format(KeloLogLevelDebug, TAG_STACK, "%s", line + start);
    return length;
}
