/*
 * Audio output: SAI1 block A sends 16-bit mono samples in I2S framing (44,642.857 frames per second
 * from the 160 MHz kernel clock), fed by one GPDMA channel that plays a sample buffer as an endless
 * ring, into the NS4168 amplifier; the amplifier's control pin powers it and picks its high-pass
 * filter by a count of pulses.
 *
 * The buffer holds at most KELO_HAL_SAI_BUFFER_DEPTH_MAX samples (the DMA block counter has 16 bits).
 * Events come from the DMA interrupt (priority Normal): half transfer when the first half of the
 * buffer has been sent, transfer complete when the second half has.
 */
#pragma once

#include <stdbool.h>
#include <stdint.h>

#include "kelo_hal_gpio.h"

#ifdef __cplusplus
extern "C" {
#endif

#define KELO_HAL_SAI_BUFFER_DEPTH_MAX 32767u

typedef enum {
    KeloHalSaiEventHalfTransfer = 0,
    KeloHalSaiEventTransferComplete = 1,
} KeloHalSaiEvent;

typedef void (*KeloHalSaiCallback)(KeloHalSaiEvent event, void* context);

/* One-time set-up in the late start-up stage; false when the block cannot be brought to a stop
 * (nothing else is set up then). */
bool kelo_hal_sai_init(void);

/* Taken by the next start; the check fails for a NULL buffer, a depth of 0 or one above
 * KELO_HAL_SAI_BUFFER_DEPTH_MAX. */
void kelo_hal_sai_set_buffer(const int16_t* buffer, uint32_t buffer_depth);

/* NULL switches events off. Set before the stream first starts. */
void kelo_hal_sai_set_callback(KeloHalSaiCallback callback, void* context);

/* Starts the ring (the check fails without a buffer or while running), then the block. */
void kelo_hal_sai_start(void);
/* Stops the block at the end of its frame, then the ring, and drops what the block's FIFO held. */
void kelo_hal_sai_stop(void);

/* Powers the amplifier up (about 16 ms; the calling thread sleeps through the settling time) and
 * clocks four silent frames to it by hand. */
void kelo_hal_sai_enable_amplifier(void);
void kelo_hal_sai_disable_amplifier(void);

/* The NS4168 amplifier on its control pin. */
typedef struct NS4168 NS4168;

/* The high-pass selection: the number of rising edges on the control pin at power-on. */
typedef enum {
    Ns4168Hpf_28Hz = 1,
    Ns4168Hpf_40Hz = 3,
    Ns4168Hpf_65Hz = 4,
    Ns4168Hpf_120Hz = 5,
    Ns4168Hpf_240Hz = 6,
    Ns4168Hpf_458Hz = 7,
    Ns4168Hpf_910Hz = 8,
    Ns4168Hpf_1820Hz = 9,
    Ns4168Hpf_3500Hz = 10,
    Ns4168Hpf_6600Hz = 11,
    Ns4168Hpf_20Hz = 12,
} Ns4168Hpf;

/* From the heap, never freed. */
NS4168* ns4168_alloc(const GpioPin* gpio_pin);
/* Drives the pin low, then makes it an output: the amplifier stays off without a glitch. */
void ns4168_init(NS4168* handle);
/* The pulse train in one short critical section, then 10 ms with the pin high (a sleep in a thread
 * with the scheduler running): not to be called inside a critical section. */
void ns4168_power_on(NS4168* handle, Ns4168Hpf hpf);
void ns4168_power_off(NS4168* handle);

#ifdef __cplusplus
}
#endif
