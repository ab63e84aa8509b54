/*
 * Host side of the USB OTG HS controller: the computer at the far end of the cable attaches here (the
 * board's model, a test). Only platform/board, sim/ and tests/ include it.
 *
 * The computer is the bus master: it resets the bus, sends setup packets and IN and OUT tokens to an
 * address and endpoint, and suspends or resumes the bus. Each call answers as the device's controller
 * would at that moment (chip_usb.h says when it takes or hands out data). The peer's notice runs on the
 * simulated CPU under the chip lock whenever the device changed something the computer may want to act
 * on (it connected or disconnected, armed an endpoint); the peer must not call back from there (act
 * later, from a host alarm). The peer's changed runs the same way after every register write of the
 * firmware and after the controller's reset: only then can a token the device answered with a NAK get
 * another answer, so a computer may skip the polls in between (null: not wanted). The calls below come
 * from the simulated CPU or a host thread.
 */
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
    ChipUsbHostAck = 0,        /* taken, or data handed out */
    ChipUsbHostNak = 1,        /* not now */
    ChipUsbHostStall = 2,      /* the endpoint is halted or refused the request */
    ChipUsbHostNoResponse = 3, /* nobody answered: no device there, wrong address, no such endpoint, babble */
} ChipUsbHostResult;

typedef struct {
    void (*notice)(void* context);
    void (*changed)(void* context);
} ChipUsbHostPeer;

/* NULL detaches. */
void chip_usb_host_attach(const ChipUsbHostPeer* peer, void* context);

/* The device presents itself on the data lines (its pull-up), see chip_usb.h. */
bool chip_usb_host_device_present(void);

/* Reset signalling: active starts a bus reset (the device sees USBRST), inactive ends it with the speed
 * the two sides agree (the device sees ENUMDNE). Returns the speed: true for high speed. */
bool chip_usb_host_bus_reset(bool active, bool host_high_speed);

/* A setup packet to endpoint 0 of the address. */
ChipUsbHostResult chip_usb_host_setup(uint8_t address, const uint8_t setup[8]);

/* One IN token: on Ack *size holds the bytes of the packet (at most capacity; a longer packet is babble
 * and answers NoResponse). */
ChipUsbHostResult chip_usb_host_in(uint8_t address, uint8_t endpoint, uint8_t* data, size_t capacity, size_t* size);

/* One OUT packet. */
ChipUsbHostResult chip_usb_host_out(uint8_t address, uint8_t endpoint, const uint8_t* data, size_t size);

/* The bus idles (suspend after 3 ms in the device) or traffic starts again (resume). */
void chip_usb_host_set_suspended(bool suspended);

/* The VBUS level on the cable, for a device with VBUS detection (GCCFG VBDEN without the override). */
void chip_usb_host_set_vbus(bool present);

#ifdef __cplusplus
}
#endif
