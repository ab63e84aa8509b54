/* Accepted connections bound to their arrival interface, through the stack's passive-open hook. */
#include "net_arrival.h"

#include "kelo_check.h"
#include "lwip/ip.h"
#include "lwip/netif.h"
#include "lwip/sys.h"

/* Runs while the stack handles the SYN, so the current input interface is the SYN's. */
static err_t net_arrival_passive_open(u8_t id, struct tcp_pcb_listen* listener, struct tcp_pcb* pcb) {
    (void)id;
    (void)listener;
    struct netif* netif = ip_current_input_netif();
    if (!netif) return ERR_VAL;
    pcb->netif_idx = netif_get_index(netif);
    return ERR_OK;
}

static const struct tcp_ext_arg_callbacks net_arrival_callbacks = {
    .destroy = NULL,
    .passive_open = net_arrival_passive_open,
};

static u8_t net_arrival_id;
static bool net_arrival_id_taken;

void net_arrival_bind_accepted(struct tcp_pcb* listener) {
    kelo_check(listener);
    LWIP_ASSERT_CORE_LOCKED();
    if (!net_arrival_id_taken) {
        net_arrival_id = tcp_ext_arg_alloc_id();
        net_arrival_id_taken = true;
    }
    tcp_ext_arg_set_callbacks(listener, net_arrival_id, &net_arrival_callbacks);
}

void net_arrival_name(const struct tcp_pcb* pcb, char name[2]) {
    name[0] = 0;
    name[1] = 0;
    if (!pcb || pcb->netif_idx == NETIF_NO_INDEX) return;
    struct netif* netif = netif_get_by_index(pcb->netif_idx);
    if (!netif) return;
    name[0] = netif->name[0];
    name[1] = netif->name[1];
}
