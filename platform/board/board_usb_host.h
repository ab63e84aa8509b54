/*
 * What is plugged into the USB-C port: nothing, a Type-C source without Power Delivery, or a Power
 * Delivery source, on the far end of UCPD1 (chip_ucpd_host.h) and feeding the USB supply
 * (board_power_host.h).
 *
 * The source presents its Type-C current on CC1 and switches VBUS to 5 V. A Power Delivery source
 * then speaks revision 3.0 on SOP: Source_Capabilities (fixed and PPS objects) 150 ms after VBUS came
 * up and every 150 ms until one is acknowledged (at most 50 times); each message it sends waits 1 ms
 * for its GoodCRC and is sent again twice before it counts as lost. It acknowledges every sink message
 * with GoodCRC (a repeated message id only that), answers a Request within 5 ms with Accept or
 * Reject (a position it does not offer, a current above the object's, a PPS voltage outside the range)
 * and 30 ms after an Accept sets VBUS to the new voltage and sends PS_RDY. Without a Request within
 * 30 ms of acknowledged capabilities, and after 15 s without a Request in a PPS contract, it sends a
 * Hard Reset. A Hard Reset either way ends the contract: VBUS back to 5 V, capabilities again after
 * 250 ms. Messages whose header does not say Sink/UFP with a known revision are ignored (no GoodCRC).
 * A silent source presents its current and never sends or answers anything.
 * Leaves out: VBUS dropping to 0 V during a hard reset, soft resets, extended messages, source-side
 * requests other than those a test sends itself.
 *
 * Calls from a task or an alarm on the simulated CPU, or before the scheduler starts.
 */
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
    BoardUsbSourceNone = 0,   /* no cable */
    BoardUsbSourceTypeC = 1,  /* Type-C current only, no Power Delivery */
    BoardUsbSourcePd = 2,     /* Power Delivery with the objects below */
    BoardUsbSourceSilent = 3, /* Type-C current, and never a Power Delivery message */
} BoardUsbSourceKind;

#define BOARD_USB_SOURCE_OBJECTS 7

typedef struct {
    bool pps;        /* programmable (augmented) object, else fixed */
    uint32_t min_mv; /* fixed: the voltage */
    uint32_t max_mv; /* PPS only */
    uint32_t current_ma;
} BoardUsbSourceObject;

typedef struct {
    BoardUsbSourceKind kind;
    uint32_t typec_ma; /* advertised on CC: 500, 1500 or 3000 */
    uint32_t object_count;
    BoardUsbSourceObject objects[BOARD_USB_SOURCE_OBJECTS];
} BoardUsbSource;

/* Parses "none", "typec 500|1500|3000", "pd V,V,.." (fixed volts, 3 A each, 5 V first), "pps"
 * (5 V 3 A fixed and 3.3-11 V 3 A PPS) or "silent". False with a message for anything else. */
bool board_usb_host_parse(const char* text, BoardUsbSource* source, const char** error);

/* Unplugs what was there and plugs this in; after another source the port stays open for 1 s first
 * (a replug by hand), so the sink sees the detach. */
void board_usb_host_set_source(const BoardUsbSource* source);
/* What is plugged in now: nothing during a replug's gap. */
BoardUsbSource board_usb_host_get_source(void);
/* What the port holds once a replug is done: during its gap the source on its way in. */
BoardUsbSource board_usb_host_get_source_plugging(void);

/* The source sends a Hard Reset now (a Power Delivery source only). */
void board_usb_host_hard_reset(void);

/* The source puts these bytes on the line now (SOP), with a good or bad CRC: for tests of bad input. */
void board_usb_host_send_raw(const uint8_t* data, size_t size, bool crc_ok);

typedef struct {
    bool attached;
    uint32_t vbus_mv;
    uint32_t contract_mv; /* 0: no explicit contract */
    uint32_t contract_ma;
    uint8_t contract_position;
    bool contract_pps;
    uint32_t caps_sent;
    uint32_t requests; /* Requests received */
    uint32_t rejects_sent;
    uint32_t hard_resets_sent;
    uint32_t hard_resets_received;
    uint32_t messages_lost; /* sent three times without a GoodCRC */
    uint32_t ignored;       /* messages with a header the source does not accept */
    uint32_t not_supported_received;
    uint32_t sink_cap_count;
    uint32_t sink_caps[BOARD_USB_SOURCE_OBJECTS];
    uint64_t last_request_ns;
} BoardUsbSourceStatus;

BoardUsbSourceStatus board_usb_host_get_status(void);

/* Puts the port on UCPD1 with this source plugged in at once (NULL: "typec 500", a computer port). */
void board_usb_host_attach(const BoardUsbSource* source);

#ifdef __cplusplus
}
#endif
