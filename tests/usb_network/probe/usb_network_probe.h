/*
 * The "usb_network_probe" command of the USB network scenario's device, for what no row shows:
 *
 *   usb_network_probe send   a broadcast on "EX"; prints the result and the link's refused-send count
 *   usb_network_probe syn    a SYN to the device's address, port 5001, first on a second test interface
 *                            "T2", then on "EX"; prints what each got (rst, syn-ack, accepted, nothing)
 */
#pragma once

#include "kelo_string.h"
#include "pipe.h"

#ifdef __cplusplus
extern "C" {
#endif

void usb_network_probe_command(PipeSide* pipe, KeloString* args, void* context);

#ifdef __cplusplus
}
#endif
