/*
 * USB Type-C current detection and Power Delivery sink engine on UCPD1 with two GPDMA channels.
 * Log tag "UsbPD".
 *
 * The engine's queue is served by the power thread's event loop (power_usb_pd_msg_handler); the
 * UCPD interrupt only posts to it (time-out 0) and answers GoodCRC itself. Every attach, detach,
 * fallback and accepted contract is reported with power_on_usb_pd_update.
 */
#pragma once

#include <stdbool.h>
#include <stdint.h>

#include "kelo_event_loop.h"
#include "kelo_message_queue.h"
#include "power.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct PowerUsbPd PowerUsbPd;

typedef struct {
    uint32_t voltage_min; /* mV */
    uint32_t voltage_max; /* mV */
    uint32_t current_max; /* mA, at most 3000 */
    uint8_t pdo_id;       /* 1-based position in the source's capabilities */
    bool is_fixed;
} PowerUsbPdCapabilityEntry;

typedef struct {
    uint32_t passive_mode_current; /* mA from the Type-C current advertisement */
    uint8_t cap_number;
    uint8_t cc_line;        /* 0 none, 1 CC1, 2 CC2 */
    uint8_t cap_id_current; /* position accepted by the source, 0 none */
    PowerUsbPdCapabilityEntry cap[POWER_PD_CAPABILITIES];
} PowerUsbPdCapability;

/* The engine and its queue, which the power loop subscribes with power_usb_pd_msg_handler. */
PowerUsbPd* power_usb_pd_alloc(Power* power, KeloMessageQueue** queue);
/* Starts Type-C detection and PD (once; a second start is a broken contract). */
void power_usb_pd_start(PowerUsbPd* usb_pd);
/* Asks for a voltage (mV); 0 mA takes the chosen capability's maximum current. Power thread only
 * (the queue is its own); a full queue drops the request with a warning. */
void power_usb_pd_request_power(PowerUsbPd* usb_pd, uint32_t voltage_mv, uint32_t current_ma);
void power_usb_pd_get_capabilities(PowerUsbPd* usb_pd, PowerUsbPdCapability* caps);

/* The power loop's callback for the engine's queue (context: the engine). */
void power_usb_pd_msg_handler(KeloEventLoopObject* object, void* context);

#ifdef __cplusplus
}
#endif
