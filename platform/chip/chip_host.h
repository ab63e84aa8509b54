/*
 * Host side of the chip models: how the virtual device and the tests attach to the chip.
 *
 * Only sim/ and tests/ include this header; the firmware never does.
 *
 * - Serial lines: the bytes a USART sends go to its sink, at the programmed rate in real time and at
 *   once in virtual time. The default sink of USART6 (the console) is the process's standard output,
 *   byte for byte; USART1 and USART2 have no sink until a peer attaches (their bytes are dropped).
 * - Receive injection puts bytes on a USART's receive line; it is thread-safe and raises the line's
 *   interrupt (when the firmware has enabled a receive interrupt or DMA request).
 * - Reset and jumps: a system reset request calls the reset handler; the default halts the CPU with
 *   ChipHostExitReset. A jump into the boot loader halts with ChipHostExitBootloader.
 */
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

enum {
    ChipHostExitReset = 12,      /* the firmware asked for a system reset */
    ChipHostExitBootloader = 13, /* the firmware jumped into the chip's boot loader (DFU) */
};

/* Called with each run of bytes a USART has put on its transmit line, from the simulated CPU. */
typedef void (*ChipSerialHostSink)(const uint8_t* data, size_t size, void* context);

/* usart_number is 1, 2 or 6. A NULL sink drops the bytes. */
void chip_serial_host_set_sink(uint32_t usart_number, ChipSerialHostSink sink, void* context);

/* The default USART6 sink: standard output, byte for byte (context unused). */
void chip_serial_host_stdout_sink(const uint8_t* data, size_t size, void* context);

/* Bytes arriving on the USART's receive line; any host thread. The peer is flow-controlled: bytes
 * beyond the receive FIFO wait on the line and enter the FIFO as it drains, so nothing is lost.
 * Bytes arriving while the receiver is off wait too. */
void chip_serial_host_receive(uint32_t usart_number, const uint8_t* data, size_t size);

/* One byte that arrives with line errors (the flags are set when it enters the receive FIFO). */
typedef enum {
    ChipSerialHostErrorFraming = 1,
    ChipSerialHostErrorNoise = 2,
    ChipSerialHostErrorParity = 4,
    ChipSerialHostErrorOverrun = 8, /* a byte before this one was lost */
} ChipSerialHostError;
void chip_serial_host_receive_with_error(uint32_t usart_number, uint8_t byte, uint32_t errors);

/* Bytes a peer sends at its own rate (8N1). Where the port's programmed rate differs by more than 3 %
 * each arrives garbled with a framing error, except while an automatic rate detection is armed: the
 * first byte ends it, and the port adopts the peer's rate (a 0x55 frame must really be 0x55). */
void chip_serial_host_receive_at_rate(uint32_t usart_number, const uint8_t* data, size_t size, uint32_t baud);

/* The peer's CTS output towards the USART (true: the USART may send). Default true. */
void chip_serial_host_set_cts(uint32_t usart_number, bool clear_to_send);

/* The USART's RTS output towards the peer (true: asserted, the peer may send). Asserted while the port
 * is enabled with its receiver on, RTS flow control is enabled, the RTS pin is in the port's
 * alternate function and the receive FIFO has room. USART1 only has an RTS pin on this board. */
bool chip_serial_host_get_rts(uint32_t usart_number);

/* Connects the transmit line of a USART to its own receive line (a loopback peer). */
void chip_serial_host_set_loopback(uint32_t usart_number, bool enabled);

/* The next random words report a seed error / clock error once. */
void chip_rng_host_inject_seed_error(void);
void chip_rng_host_inject_clock_error(void);
/* Seeds the noise source (it is seeded from the host otherwise), so runs can repeat its words. */
void chip_rng_host_seed(uint32_t seed);
/* A failed noise source: while set, every seed-error recovery ends in a new seed error. */
void chip_rng_host_set_failed(bool failed);

/* Sets or clears the HSE clock-security flag (the NMI source) and the LSE clock-security failure
 * (the TAMP source); the caller pends the exception or line itself. */
void chip_rcc_host_set_hse_css_failure(bool failed);
void chip_rcc_host_set_lse_css_failure(bool failed, bool lse_still_ready);

/* Fault status as the core would record it (configurable fault status and the two address
 * registers); the test then runs the fault handler. */
void chip_scb_host_set_fault(uint32_t cfsr, uint32_t mmfar, uint32_t bfar);

/* A pin level driven from outside (port 0 = A .. 9 = J). Inputs read it; an edge on a pin with an
 * EXTI line armed pends the line. */
void chip_gpio_host_set_input(uint32_t port, uint32_t pin, bool high);

/* Called on the simulated CPU under the chip lock each time the level of a watched pin changes (any
 * cause: output writes, mode changes, outside levels): the port's levels after the change and the
 * pins that changed. For models of devices on the pins; at most 8 watches. */
typedef void (*ChipGpioHostWatcher)(uint32_t port, uint16_t levels, uint16_t changed, void* context);
void chip_gpio_host_watch(uint32_t port, uint16_t pins, ChipGpioHostWatcher watcher, void* context);
void chip_gpio_host_unwatch(ChipGpioHostWatcher watcher, void* context);

/* System reset request. The handler must not return (it re-executes the firmware or halts). */
typedef void (*ChipHostResetHandler)(void* context);
void chip_host_set_reset_handler(ChipHostResetHandler handler, void* context);

/* Puts every chip model back to its reset state (registers, lines, sinks to defaults). */
void chip_host_reset_models(void);

/* A system reset as the reset request makes it: the reset handler, or a halt with ChipHostExitReset.
 * Only on the simulated CPU. */
void chip_host_system_reset(void);

/* The core's state at a jump into SRAM, for the update stage model to check its entry. */
typedef struct {
    const uint8_t* image; /* the start of SRAM (CHIP_SRAM) */
    size_t image_size;    /* bytes from the start of SRAM that moves into SRAM wrote since the reset */
    uint32_t sram_base;   /* CHIP_SRAM_BASE and CHIP_SRAM_SIZE */
    uint32_t sram_size;
    uint32_t address;     /* where the jump branched to */
    uint32_t vtor;        /* the vector table base register */
    bool irq_disabled;    /* interrupts off at the core */
    bool systick_enabled; /* SysTick counting */
    int32_t enabled_line; /* the first interrupt line still enabled, -1 for none */
    int32_t pending_line; /* the first interrupt line still pending, -1 for none */
} ChipHostStageEntry;

/* Called on the simulated CPU for a jump to the start of SRAM; it must not return (it resets or
 * halts). NULL: the jump returns, as for a target with no image. */
typedef void (*ChipHostStageHandler)(const ChipHostStageEntry* entry, void* context);
void chip_host_set_stage_handler(ChipHostStageHandler handler, void* context);

/* A driver that leaves an interrupt line on: the line is enabled now and the interrupt controller's
 * disable register no longer clears it (until the next call; -1 ends it). Only on the simulated CPU. */
void chip_host_nvic_keep_enabled(int32_t line);

#ifdef __cplusplus
}
#endif
