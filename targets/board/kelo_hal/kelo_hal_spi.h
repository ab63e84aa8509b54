/*
 * SPI buses and their device handles. A handle holds its bus between acquire and release (its chip
 * select is low exactly then); the bus mutex serialises the handles of one bus.
 */
#pragma once

#include <chip.h>
#include <chip_spi.h>
#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "kelo_hal_gpio.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
    KeloHalSpiBusEventInit = 0,
    KeloHalSpiBusEventDeinit = 1,
    KeloHalSpiBusEventLock = 2,
    KeloHalSpiBusEventUnlock = 3,
    KeloHalSpiBusEventActivate = 4,
    KeloHalSpiBusEventDeactivate = 5,
} KeloHalSpiBusEvent;

typedef enum {
    KeloHalSpiBusHandleEventInit = 0,
    KeloHalSpiBusHandleEventDeinit = 1,
    KeloHalSpiBusHandleEventActivate = 2,
    KeloHalSpiBusHandleEventDeactivate = 3,
} KeloHalSpiBusHandleEvent;

typedef struct KeloHalSpiBus KeloHalSpiBus;
typedef struct KeloHalSpiBusHandle KeloHalSpiBusHandle;

typedef void (*KeloHalSpiBusEventCallback)(KeloHalSpiBus* bus, KeloHalSpiBusEvent event);
typedef void (*KeloHalSpiBusHandleEventCallback)(KeloHalSpiBusHandle* handle, KeloHalSpiBusHandleEvent event);

struct KeloHalSpiBus {
    ChipSpi* spi;
    KeloHalSpiBusEventCallback callback;
    KeloHalSpiBusHandle* current_handle;
};

struct KeloHalSpiBusHandle {
    KeloHalSpiBus* bus;
    KeloHalSpiBusHandleEventCallback callback;
    const GpioPin* miso;
    const GpioPin* mosi;
    const GpioPin* sck;
    const GpioPin* cs;
};

typedef enum { KeloHalSpiModeSlave = 0, KeloHalSpiModeMaster = 1 } KeloHalSpiMode;
typedef enum {
    KeloHalSpiDirectionFullDuplex = 0,
    KeloHalSpiDirectionSimplexTx = 1,
    KeloHalSpiDirectionSimplexRx = 2,
    KeloHalSpiDirectionHalfDuplex = 3,
} KeloHalSpiDirection;
typedef enum { KeloHalSpiPolarityLow = 0, KeloHalSpiPolarityHigh = 1 } KeloHalSpiPolarity;
typedef enum { KeloHalSpiPhase1Edge = 0, KeloHalSpiPhase2Edge = 1 } KeloHalSpiPhase;
typedef enum { KeloHalSpiNssSoft = 0, KeloHalSpiNssHardInput = 1, KeloHalSpiNssHardOutput = 2 } KeloHalSpiNss;
typedef enum { KeloHalSpiMsbFirst = 0, KeloHalSpiLsbFirst = 1 } KeloHalSpiBitOrder;
typedef enum { KeloHalSpiCrcDisable = 0, KeloHalSpiCrcEnable = 1 } KeloHalSpiCrc;

typedef struct {
    KeloHalSpiMode mode;
    KeloHalSpiDirection transfer_dir;
    uint32_t data_width; /* bits per frame */
    KeloHalSpiPolarity clk_polarity;
    KeloHalSpiPhase clk_phase;
    KeloHalSpiNss nss_mode;
    uint32_t baud_prescaller; /* CFG1 MBR field value: 0 is /2 */
    KeloHalSpiBitOrder bit_order;
    KeloHalSpiCrc crc_mode;
    uint32_t crc_poly;
} KeloHalSpiBusCfg;

extern KeloHalSpiBus kelo_hal_spi_bus_1;
extern KeloHalSpiBusHandle kelo_hal_spi_bus_handle_back_display;
extern const KeloHalSpiBusCfg kelo_hal_spi_preset_back_display;

void kelo_hal_spi_config_init_early(void);
void kelo_hal_spi_config_init(void);

void kelo_hal_spi_bus_init(KeloHalSpiBus* bus);
void kelo_hal_spi_bus_deinit(KeloHalSpiBus* bus);
void kelo_hal_spi_bus_handle_init(KeloHalSpiBusHandle* handle);
void kelo_hal_spi_bus_handle_deinit(KeloHalSpiBusHandle* handle);

void kelo_hal_spi_acquire(KeloHalSpiBusHandle* handle);
void kelo_hal_spi_release(KeloHalSpiBusHandle* handle);

/* Waits for FIFO room before each byte and for the end of the transfer, each wait at most timeout
 * milliseconds; false when one ran out (the bus is stuck: its clock off, the controller disabled). */
bool kelo_hal_spi_bus_tx(KeloHalSpiBusHandle* handle, const uint8_t* buffer, size_t size, uint32_t timeout);
bool kelo_hal_spi_bus_end_txrx(KeloHalSpiBusHandle* handle, uint32_t timeout);
void kelo_hal_spi_bus_set_config(ChipSpi* spi, const KeloHalSpiBusCfg* bus_cfg);

#ifdef __cplusplus
}
#endif
