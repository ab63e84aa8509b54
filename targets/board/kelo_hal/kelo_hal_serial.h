/*
 * Serial ports: polled transfers, interrupt receive with event bits, and one-block DMA transfers.
 *
 * A port is used through a handle handed out by the serial-port owner (kelo_hal_serial_control.h);
 * the driver takes no locks: one owner at a time. Callbacks run in interrupt context. Only USART1,
 * USART2 and USART6 have pins on this board.
 */
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
    KeloHalSerialIdUsart1 = 0,
    KeloHalSerialIdUsart2 = 1,
    KeloHalSerialIdUsart3 = 2,
    KeloHalSerialIdUart4 = 3,
    KeloHalSerialIdUart5 = 4,
    KeloHalSerialIdUsart6 = 5,
    KeloHalSerialIdMax = 6,
} KeloHalSerialId;

typedef struct {
    uint8_t id; /* KeloHalSerialId */
    bool in_use;
} KeloHalSerialHandle;

typedef enum {
    KeloHalSerialRxEventData = 1,
    KeloHalSerialRxEventIdle = 2,
    KeloHalSerialRxEventFrameError = 4,
    KeloHalSerialRxEventNoiseError = 8,
    KeloHalSerialRxEventParityError = 16,
    KeloHalSerialRxEventOverrunError = 32,
} KeloHalSerialRxEvent;

typedef enum {
    KeloHalSerialTxEventComplete = 1,
} KeloHalSerialTxEvent;

typedef void (*KeloHalSerialRxCallback)(KeloHalSerialHandle* handle, KeloHalSerialRxEvent event, void* context);
typedef void (*KeloHalSerialTxCallback)(KeloHalSerialHandle* handle, KeloHalSerialTxEvent event, void* context);

typedef enum {
    KeloHalSerialDirectionNone = 0,
    KeloHalSerialDirectionTx = 1,
    KeloHalSerialDirectionRx = 2,
    KeloHalSerialDirectionTxRx = 3,
} KeloHalSerialDirection;

typedef enum {
    KeloHalSerialConfigDataBits7 = 0,
    KeloHalSerialConfigDataBits8 = 1,
    KeloHalSerialConfigDataBits9 = 2,
} KeloHalSerialConfigDataBits;

typedef enum {
    KeloHalSerialConfigParityNone = 0,
    KeloHalSerialConfigParityEven = 1,
    KeloHalSerialConfigParityOdd = 2,
} KeloHalSerialConfigParity;

typedef enum {
    KeloHalSerialConfigStopBits_0_5 = 0,
    KeloHalSerialConfigStopBits_1 = 1,
    KeloHalSerialConfigStopBits_1_5 = 2,
    KeloHalSerialConfigStopBits_2 = 3,
} KeloHalSerialConfigStopBits;

typedef enum {
    KeloHalSerialHwFlowControlNone = 0,
    KeloHalSerialHwFlowControlRts = 1,
    KeloHalSerialHwFlowControlCts = 2,
    KeloHalSerialHwFlowControlRtsCts = 3,
} KeloHalSerialHwFlowControl;

typedef enum {
    KeloHalSerialPinTx = 0,
    KeloHalSerialPinRx = 1,
    KeloHalSerialPinRts = 2,
    KeloHalSerialPinCts = 3,
} KeloHalSerialPin;

typedef enum {
    KeloHalSerialAutoBaudRateModeStartBit = 0,
    KeloHalSerialAutoBaudRateModeFallingEdge = 1,
    KeloHalSerialAutoBaudRateMode0x7FFrame = 2,
    KeloHalSerialAutoBaudRateMode0x55Frame = 3,
} KeloHalSerialAutoBaudRateMode;

void kelo_hal_serial_init(KeloHalSerialHandle* handle, uint32_t baud_rate);
/* Also frees the port's DMA channels and removes its interrupt routines. */
void kelo_hal_serial_deinit(KeloHalSerialHandle* handle);

void kelo_hal_serial_set_transfer_direction(KeloHalSerialHandle* handle, KeloHalSerialDirection dir);
void kelo_hal_serial_set_config(KeloHalSerialHandle* handle, KeloHalSerialConfigDataBits data_bits,
                                KeloHalSerialConfigParity parity, KeloHalSerialConfigStopBits stop_bits);

bool kelo_hal_serial_is_baud_rate_supported(KeloHalSerialHandle* handle, uint32_t baud_rate);
void kelo_hal_serial_set_baud_rate(KeloHalSerialHandle* handle, uint32_t baud_rate);
uint32_t kelo_hal_serial_get_baud_rate(KeloHalSerialHandle* handle);
/* True only when the chip finished the detection without error within timeout ms. */
bool kelo_hal_serial_set_auto_baud_rate(KeloHalSerialHandle* handle, KeloHalSerialAutoBaudRateMode mode,
                                        uint32_t timeout);

void kelo_hal_serial_set_hw_flow_control(KeloHalSerialHandle* handle, KeloHalSerialHwFlowControl flow_control);

void kelo_hal_serial_suspend(KeloHalSerialHandle* handle);
void kelo_hal_serial_resume(KeloHalSerialHandle* handle);
bool kelo_hal_serial_is_enabled(KeloHalSerialHandle* handle);
void kelo_hal_serial_clear(KeloHalSerialHandle* handle, KeloHalSerialDirection dir);
bool kelo_hal_serial_get_pin_state(KeloHalSerialHandle* handle, KeloHalSerialPin pin);

void kelo_hal_serial_set_rx_callback(KeloHalSerialHandle* handle, KeloHalSerialRxCallback callback, void* context);
void kelo_hal_serial_set_tx_callback(KeloHalSerialHandle* handle, KeloHalSerialTxCallback callback, void* context);

/* Returns the bytes written; timeout in ms for the whole buffer, KeloWaitForever for none. */
size_t kelo_hal_serial_tx(KeloHalSerialHandle* handle, const uint8_t* buffer, size_t buffer_size, uint32_t timeout);
bool kelo_hal_serial_tx_wait_complete(KeloHalSerialHandle* handle, uint32_t timeout);
bool kelo_hal_serial_rx_available(KeloHalSerialHandle* handle);
uint8_t kelo_hal_serial_rx(KeloHalSerialHandle* handle);

void kelo_hal_serial_async_rx_start(KeloHalSerialHandle* handle, bool report_errors);
void kelo_hal_serial_async_rx_stop(KeloHalSerialHandle* handle);

void kelo_hal_serial_dma_init(KeloHalSerialHandle* handle);
void kelo_hal_serial_dma_tx_init(KeloHalSerialHandle* handle);
void kelo_hal_serial_dma_rx_init(KeloHalSerialHandle* handle);
/* At most 65535 bytes; the buffer must stay valid until the completion callback. */
void kelo_hal_serial_dma_tx(KeloHalSerialHandle* handle, const uint8_t* buffer, size_t buffer_size);
/* Receives exactly one block of buffer_size bytes. */
void kelo_hal_serial_dma_rx_start(KeloHalSerialHandle* handle, uint8_t* buffer, size_t buffer_size);
/* Abandons a block receive that has not completed; its callback does not come. */
void kelo_hal_serial_dma_rx_stop(KeloHalSerialHandle* handle);

#ifdef __cplusplus
}
#endif
