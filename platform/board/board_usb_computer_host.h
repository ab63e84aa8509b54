/*
 * The computer at the far end of the USB cable, on the OTG HS controller (chip_usb_host.h). It sits
 * behind every USB-C source of board_usb_host.h (a plugged source is a computer port) and goes away with
 * "usb none".
 *
 * When the device presents itself it resets the bus (10 ms, high speed) and enumerates as a host does:
 * device descriptor (64 bytes at address 0), SET_ADDRESS 5, device, device qualifier, configuration and
 * other-speed configuration (9 bytes, then whole), strings 0-5, BOS (5 bytes, then whole),
 * SET_CONFIGURATION 1, SET_INTERFACE 1 alternate 1, vendor requests 1 (WebUSB URL) and 2 (Microsoft OS
 * 2.0 set, index 7). It keeps every answer in request order. It then polls the interrupt and bulk IN
 * endpoints (each millisecond; while the device would NAK every token and the computer has nothing to
 * send, the polls are skipped until something can move, and resume on the same 1 ms grid), carries Ethernet frames in NCM transfer blocks (NTH16 with one NDP16), answers ARP for its
 * address and asks the device's DHCP server for a lease (DISCOVER, REQUEST, from the MAC of string 5;
 * DISCOVER again each second until an answer, at most 10 times).
 *
 * Data can be switched off (the computer goes away: the bus idles, so the device sees a suspend) and on
 * again (a new bus reset and enumeration), or the bus suspended and resumed.
 * Leaves out: full-speed hosts, error recovery of a failed enumeration (the computer gives up and
 * logs on stderr), more than one datagram per transfer block it sends.
 *
 * "usb frames FILE" saves the last 256 frames the computer got from the device.
 *
 * Calls from the simulated CPU (alarms, control rows) or before the scheduler starts.
 */
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Puts the computer on the controller's far end (done by the USB-C port model's attach). */
void board_usb_computer_host_attach(void);

/* The cable: plugged (a source is there) or not. */
void board_usb_computer_host_set_cable(bool plugged);

typedef enum {
    BoardUsbComputerDataOn = 0,
    BoardUsbComputerDataOff = 1,
    BoardUsbComputerDataSuspended = 2,
} BoardUsbComputerData;

void board_usb_computer_host_set_data(BoardUsbComputerData data);
BoardUsbComputerData board_usb_computer_host_get_data(void);

typedef struct {
    bool leased;
    uint8_t address[4];
    uint8_t mask[4];   /* 0.0.0.0 when the server sent none */
    uint8_t server[4]; /* the server identifier: the device's own address */
    bool has_router;
    uint8_t router[4];
    bool has_dns;
    uint8_t dns[4];
    char domain[64];
    uint32_t lease_seconds;
} BoardUsbComputerLease;

BoardUsbComputerLease board_usb_computer_host_get_lease(void);

/* Enumerations finished (configured and the interface's alternate 1 set) since start. */
uint32_t board_usb_computer_host_enumerations(void);

/* Sends one Ethernet frame to the device (dropped while the link is not up). */
void board_usb_computer_host_send_frame(const uint8_t* frame, size_t size);

/* Frames from the device go here too, after the computer's own handling (NULL: only that). */
typedef void (*BoardUsbComputerFrameSink)(const uint8_t* frame, size_t size, void* context);
void board_usb_computer_host_set_frame_sink(BoardUsbComputerFrameSink sink, void* context);

#ifdef __cplusplus
}
#endif
