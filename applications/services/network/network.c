/* The stack's start-up hook and the per-thread set-up of its sequential interface. */
#include "network.h"

#include "kelo_check.h"
#include "kelo_record.h"
#include "kelo_semaphore.h"
#include "lwip/api.h"
#include "lwip/apps/mdns.h"
#include "lwip/tcpip.h"
#include "net_glue.h"

static void network_stack_ready(void* context) {
    /* One responder for every interface; each network service adds its interface. */
    mdns_resp_init();
    kelo_check(kelo_semaphore_release(context) == KeloStatusOk);
}

void network_on_system_start(void) {
    KeloSemaphore* ready = kelo_semaphore_alloc(1, 0);
    tcpip_init(network_stack_ready, ready);
    kelo_check(kelo_semaphore_acquire(ready, KeloWaitForever) == KeloStatusOk);
    kelo_semaphore_free(ready);
    mg_init_early();
    kelo_record_create(RECORD_NETWORK, NULL);
}

void network_init_current_thread(Network* network) {
    (void)network;
    netconn_thread_init();
}

void network_deinit_current_thread(Network* network) {
    (void)network;
    netconn_thread_cleanup();
}
