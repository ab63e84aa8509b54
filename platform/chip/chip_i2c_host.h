/*
 * Host side of the I2C bus: the board's chips attach here as devices, and faults can be injected.
 * Only platform/board, sim/ and tests/ include it.
 *
 * A device is a set of callbacks, called on the simulated CPU under the chip lock while the firmware
 * drives the controller (they must not call core functions; a device model defers such work with the
 * chip model's defer). Addresses are 7-bit.
 */
#pragma once

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct {
    /* A (repeated) start addressed the device; false leaves the address unacknowledged. */
    bool (*start)(void* context, bool read);
    /* A byte from the controller; false does not acknowledge it. */
    bool (*write)(void* context, uint8_t byte);
    /* The next byte towards the controller. */
    uint8_t (*read)(void* context);
    /* A STOP ended the transaction. */
    void (*stop)(void* context);
} ChipI2cHostDevice;

/* Puts a device on I2C1 at the address (replacing one there); NULL removes it. */
void chip_i2c_host_attach(uint8_t address, const ChipI2cHostDevice* device, void* context);

/* While set, the device at the address acknowledges nothing (as if absent). */
void chip_i2c_host_set_nack(uint8_t address, bool nack);

/* While set, a device holds SDA low: the bus stays busy and no transfer starts. */
void chip_i2c_host_set_bus_stuck(bool stuck);

#ifdef __cplusplus
}
#endif
