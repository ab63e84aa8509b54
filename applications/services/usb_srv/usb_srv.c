/* The USB service: the device stack's task, and the lock that lets the IP stack's thread call into the
 * stack between two of its events. */
#include "usb_srv.h"

#include "kelo_check.h"
#include "kelo_hal_usb.h"
#include "kelo_hal_usb_dcd.h"
#include "kelo_mutex.h"
#include "kelo_thread.h"
#include "tusb.h"
#include "usb_network.h"

static KeloMutex* usb_srv_stack_mutex = NULL;

void tusb_os_stack_lock(void) {
    kelo_check(usb_srv_stack_mutex);
    kelo_check(kelo_mutex_acquire(usb_srv_stack_mutex, KeloWaitForever) == KeloStatusOk);
}

void tusb_os_stack_unlock(void) {
    kelo_check(kelo_mutex_release(usb_srv_stack_mutex) == KeloStatusOk);
}

int32_t usb_srv(void* context) {
    (void)context;
    usb_srv_stack_mutex = kelo_mutex_alloc(KeloMutexTypeRecursive);
    usb_network_init();
    kelo_hal_usb_set_irq(kelo_hal_usb_dcd_isr, NULL);
    tusb_os_stack_lock();
    const tusb_rhport_init_t init = {.role = TUSB_ROLE_DEVICE, .speed = TUSB_SPEED_AUTO};
    kelo_check(tusb_init(0, &init));
    kelo_thread_set_current_priority(KeloThreadPriorityHigh);
    for(;;) tud_task_ext(UINT32_MAX, false);
    return 0;
}
