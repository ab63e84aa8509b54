/*
 * The USB service "USBSrv": the device stack's task and the USB network link (usb_network.h).
 */
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Service entry: sets up the network link, starts the device stack on root port 0 and runs its task
 * for ever at priority High. */
int32_t usb_srv(void* context);

#ifdef __cplusplus
}
#endif
