/*
 * I2C bus 1 (PB8 clock, PB9 data) with the light sensor and the charger. A bus object with a mutex
 * serialises threads; the one handle configures pins and controller when it takes the bus, so both
 * are powered only while a user holds it. Transfers are polled (no interrupts) and bounded by their
 * time-out in milliseconds. Device addresses are in 8-bit form (7-bit address shifted left).
 *
 * Thread use only. Misuse is a broken contract: a transfer without holding the bus, a second acquire
 * by the holder, a release by another handle, NULL handles and pointers.
 */
#pragma once

#include <chip.h>
#include <chip_i2c.h>
#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
    KeloHalI2cBusEventInit = 0,
    KeloHalI2cBusEventDeinit = 1,
    KeloHalI2cBusEventLock = 2,
    KeloHalI2cBusEventUnlock = 3,
    KeloHalI2cBusEventActivate = 4,
    KeloHalI2cBusEventDeactivate = 5,
} KeloHalI2cBusEvent;

typedef enum {
    KeloHalI2cBusHandleEventActivate = 0,
    KeloHalI2cBusHandleEventDeactivate = 1,
} KeloHalI2cBusHandleEvent;

typedef enum {
    KeloHalI2cBeginStart = 0,   /* start condition */
    KeloHalI2cBeginRestart = 1, /* repeated start */
    KeloHalI2cBeginResume = 2,  /* continue a paused transfer */
} KeloHalI2cBegin;

typedef enum {
    KeloHalI2cEndStop = 0,         /* STOP after the last byte */
    KeloHalI2cEndAwaitRestart = 1, /* end without STOP; a restart follows */
    KeloHalI2cEndPause = 2,        /* pause; a resume follows */
} KeloHalI2cEnd;

typedef struct KeloHalI2cBus KeloHalI2cBus;
typedef struct KeloHalI2cBusHandle KeloHalI2cBusHandle;

typedef void (*KeloHalI2cBusEventCallback)(KeloHalI2cBus* bus, KeloHalI2cBusEvent event);
typedef void (*KeloHalI2cBusHandleEventCallback)(KeloHalI2cBusHandle* handle, KeloHalI2cBusHandleEvent event);

struct KeloHalI2cBus {
    ChipI2c* i2c;
    KeloHalI2cBusHandle* current_handle; /* the holder, or NULL */
    KeloHalI2cBusEventCallback callback;
};

struct KeloHalI2cBusHandle {
    KeloHalI2cBus* bus;
    KeloHalI2cBusHandleEventCallback callback;
};

extern KeloHalI2cBus kelo_hal_i2c_bus_1;
extern KeloHalI2cBusHandle kelo_hal_i2c_handle_1;

#define KELO_HAL_I2C_TIMING_400KHZ 0x10F02A89U

/* Early stage: the bus mutex. Deinit frees it again. */
void kelo_hal_i2c_init_early(void);
void kelo_hal_i2c_deinit_early(void);
/* Late stage: logs "Init OK". */
void kelo_hal_i2c_init(void);

void kelo_hal_i2c_acquire(KeloHalI2cBusHandle* handle);
void kelo_hal_i2c_release(KeloHalI2cBusHandle* handle);

/* One transaction; true only if every byte moved and the end condition came within timeout ms. */
bool kelo_hal_i2c_tx_ext(KeloHalI2cBusHandle* handle, uint16_t address, bool ten_bit, const uint8_t* data, size_t size,
                         KeloHalI2cBegin begin, KeloHalI2cEnd end, uint32_t timeout);
bool kelo_hal_i2c_rx_ext(KeloHalI2cBusHandle* handle, uint16_t address, bool ten_bit, uint8_t* data, size_t size,
                         KeloHalI2cBegin begin, KeloHalI2cEnd end, uint32_t timeout);

/* Start and Stop; a time-out of 0 is a broken contract. */
bool kelo_hal_i2c_tx(KeloHalI2cBusHandle* handle, uint8_t address, const uint8_t* data, size_t size, uint32_t timeout);
/* A complete write followed by a complete read (no repeated start). */
bool kelo_hal_i2c_trx(KeloHalI2cBusHandle* handle, uint8_t address, const uint8_t* tx_data, size_t tx_size,
                      uint8_t* rx_data, size_t rx_size, uint32_t timeout);

/* Register access of a device; 16-bit values are sent high byte first. */
bool kelo_hal_i2c_read_reg_8(KeloHalI2cBusHandle* handle, uint8_t i2c_addr, uint8_t reg_addr, uint8_t* data,
                             uint32_t timeout);
bool kelo_hal_i2c_read_mem(KeloHalI2cBusHandle* handle, uint8_t i2c_addr, uint8_t mem_addr, uint8_t* data, size_t len,
                           uint32_t timeout);
bool kelo_hal_i2c_write_reg_8(KeloHalI2cBusHandle* handle, uint8_t i2c_addr, uint8_t reg_addr, uint8_t data,
                              uint32_t timeout);
bool kelo_hal_i2c_write_reg_16(KeloHalI2cBusHandle* handle, uint8_t i2c_addr, uint8_t reg_addr, uint16_t data,
                               uint32_t timeout);

#ifdef __cplusplus
}
#endif
