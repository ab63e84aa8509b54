/* The IP interface "WL": frames to and from WifiData, the address set-up and DHCP. */
#include <string.h>

#include "kelo_check.h"
#include "kelo_log.h"
#include "kelo_record.h"
#include "lwip/dhcp.h"
#include "lwip/etharp.h"
#include "lwip/pbuf.h"
#include "lwip/tcpip.h"
#include "vantrel_app_tables.h"
#include "wifi_i.h"

#define WIFI_DHCP_TIMEOUT_MS 30000U
#define WIFI_FRAME_TX_TIMEOUT_MS 500U
#define WIFI_USB_NETWORK_RECORD "usb_network"

/* Link receive thread: one Ethernet frame per link payload, copied once into pool buffers. */
static void wifi_frame_receive(const void* data, size_t size, void* context) {
    Wifi* wifi = context;
    if(size == 0) return;
    /* ETH_PAD_SIZE bytes stay free in front of the Ethernet header, as lwIP expects; with a pad of
       2, a 60-byte frame takes 62 bytes. */
    struct pbuf* p = pbuf_alloc(PBUF_RAW, (u16_t)(size + ETH_PAD_SIZE), PBUF_POOL);
    if(!p) {
        kelo_log_print_format(KeloLogLevelError, WIFI_TAG, "cannot receive frame, pbuf_alloc failed");
        return;
    }
    pbuf_take_at(p, data, (u16_t)size, ETH_PAD_SIZE);
    /* input is the tcpip_input given to netif_add, which queues the buffer for the IP stack
       thread. On ERR_OK the stack owns p; on an error it is still ours and has to be freed here. */
    err_t err = wifi->netif.input(p, &wifi->netif);
    if(err != ERR_OK) {
        kelo_log_print_format(KeloLogLevelWarn, WIFI_TAG, "netif->input failed with error: %d", (int)err);
        pbuf_free(p);
    }
}

/* IP stack thread. */
static err_t wifi_link_output(struct netif* netif, struct pbuf* p) {
    Wifi* wifi = netif->state;
    /* tot_len counts the pad, which does not go over the link. A full frame is 14 + 1005 = 1019
       bytes and fits the 1021-byte tx_frame. */
    u16_t size = (u16_t)(p->tot_len - ETH_PAD_SIZE);
    if(size > sizeof(wifi->tx_frame)) size = sizeof(wifi->tx_frame);
    pbuf_copy_partial(p, wifi->tx_frame, size, ETH_PAD_SIZE);
    /* A NULL data_channel counts as 0 bytes sent, so the stack gets ERR_IF. The wait holds up the
       IP stack thread for up to 500 ms. */
    size_t sent =
        wifi->data_channel ? intercom_tx(wifi->data_channel, wifi->tx_frame, size, WIFI_FRAME_TX_TIMEOUT_MS) : 0;
    if(sent != size) {
        kelo_log_print_format(KeloLogLevelWarn, WIFI_TAG, "intercom_tx timeout or incomplete send");
        return ERR_IF;
    }
    return ERR_OK;
}

static err_t wifi_netif_init(struct netif* netif) {
    netif->mtu = WIFI_MTU;
    netif->flags = NETIF_FLAG_BROADCAST | NETIF_FLAG_ETHARP | NETIF_FLAG_IGMP;
    netif->name[0] = 'W';
    netif->name[1] = 'L';
    /* etharp_output finds the hardware address of the next hop, then sends the finished frame
       through linkoutput. */
    netif->output = etharp_output;
    netif->linkoutput = wifi_link_output;
    return ERR_OK;
}

void wifi_net_add(Wifi* wifi, const uint8_t mac[6]) {
    kelo_check(!wifi->netif_added);
    /* The USB network adds its interface first; opening a record no service of this build creates
     * would wait for ever. */
    if(vantrel_service_in_table("usb_srv")) kelo_record_open(WIFI_USB_NETWORK_RECORD);
    LOCK_TCPIP_CORE();
    /* The wifi pointer becomes netif->state, through which the callbacks find the service record.
       The address stays zero until wifi_net_up. */
    netif_add(&wifi->netif, IP4_ADDR_ANY4, IP4_ADDR_ANY4, IP4_ADDR_ANY4, wifi, wifi_netif_init, tcpip_input);
    netif_set_default(&wifi->netif);
    wifi->netif.hwaddr_len = 6;
    memcpy(wifi->netif.hwaddr, mac, 6);
    /* The DHCP option carries only letters, digits and "-"; the full name stays in the log. */
    netif_set_hostname(&wifi->netif, wifi->host_name_option);
    UNLOCK_TCPIP_CORE();
    wifi->netif_added = true;
    /* Opened last: wifi_frame_receive calls netif.input, which is set by netif_add. */
    wifi->data_channel = intercom_channel_open(wifi->intercom, IntercomChannelIdWifiData, wifi_frame_receive, wifi);
}

/* IP stack thread, on every status change of the interface. */
static void wifi_dhcp_status_callback(struct netif* netif) {
    Wifi* wifi = netif->state;
    /* Status also changes without a lease, for example when the interface comes up; such calls
       leave the callback installed. */
    if(!dhcp_supplied_address(netif)) return;
    netif_set_status_callback(netif, NULL);
    kelo_semaphore_release(wifi->dhcp_semaphore);
}

bool wifi_net_up(Wifi* wifi, const WifiIpConfig* ip_config) {
    kelo_check(wifi->netif_added);
    bool dynamic = ip_config->mgmt == WifiIpManagementDynamic;
    LOCK_TCPIP_CORE();
    if(!dynamic) {
        ip4_addr_t address, mask, gateway;
        /* Both sides hold the first octet first, so the bytes are copied without swapping. */
        memcpy(&address.addr, ip_config->ip4.address.bytes, 4);
        memcpy(&mask.addr, ip_config->ip4.mask.bytes, 4);
        memcpy(&gateway.addr, ip_config->ip4.gateway.bytes, 4);
        netif_set_addr(&wifi->netif, &address, &mask, &gateway);
    }
    netif_set_link_up(&wifi->netif);
    netif_set_up(&wifi->netif);
    if(dynamic) {
        /* Drains a release left by an earlier attempt, which would otherwise end this wait before
           the new lease. */
        while(kelo_semaphore_acquire(wifi->dhcp_semaphore, 0) == KeloStatusOk) {
        }
        /* Installed before the client starts, in the same locked section, so an early lease is seen. */
        netif_set_status_callback(&wifi->netif, wifi_dhcp_status_callback);
        kelo_check(dhcp_start(&wifi->netif) == ERR_OK);
        if(dhcp_supplied_address(&wifi->netif)) wifi_dhcp_status_callback(&wifi->netif);
    }
    /* The lock has to be free during the wait, because the IP stack needs it to process the DHCP
       answers. */
    UNLOCK_TCPIP_CORE();
    if(!dynamic) return true;

    kelo_log_print_format(KeloLogLevelInfo, WIFI_TAG, "Waiting for IP configuration");
    if(kelo_semaphore_acquire(wifi->dhcp_semaphore, WIFI_DHCP_TIMEOUT_MS) != KeloStatusOk) {
        LOCK_TCPIP_CORE();
        /* Stops a late lease from releasing the semaphore. The interface stays up and the client
           running until wifi_net_down. */
        netif_set_status_callback(&wifi->netif, NULL);
        UNLOCK_TCPIP_CORE();
        kelo_log_print_format(KeloLogLevelError, WIFI_TAG, "Failed to receive IP configuration");
        return false;
    }
    return true;
}

void wifi_net_down(Wifi* wifi) {
    if(!wifi->netif_added) return;
    LOCK_TCPIP_CORE();
    /* Removed first, since the steps below change the status themselves. The release follows while
       the interface is still up and can send it. */
    netif_set_status_callback(&wifi->netif, NULL);
    dhcp_release_and_stop(&wifi->netif);
    netif_set_down(&wifi->netif);
    netif_set_link_down(&wifi->netif);
    UNLOCK_TCPIP_CORE();
}

void wifi_net_read_config(Wifi* wifi, WifiIpConfig* out) {
    memset(out, 0, sizeof(*out));
    out->type = WifiIpTypeV4;
    LOCK_TCPIP_CORE();
    /* Tells where the present address came from, not what was asked for: without a lease it reads
       as static. */
    out->mgmt = dhcp_supplied_address(&wifi->netif) ? WifiIpManagementDynamic : WifiIpManagementStatic;
    memcpy(out->ip4.address.bytes, &netif_ip4_addr(&wifi->netif)->addr, 4);
    memcpy(out->ip4.mask.bytes, &netif_ip4_netmask(&wifi->netif)->addr, 4);
    memcpy(out->ip4.gateway.bytes, &netif_ip4_gw(&wifi->netif)->addr, 4);
    UNLOCK_TCPIP_CORE();
}
