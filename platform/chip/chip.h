/*
 * The chip: register blocks of the peripherals the hardware layer drives, each backed by a
 * behavioural model.
 *
 * Contract (every peripheral model follows it):
 * - A peripheral instance is a struct of `volatile uint32_t` fields named after the chip's registers,
 *   reached through a pointer constant (CHIP_USART6, CHIP_RCC, ...). Bit fields have CHIP_<BLOCK>_<REG>_
 *   <FIELD> masks.
 * - The firmware accesses registers only through chip_reg_read / chip_reg_write and the helpers built on
 *   them (set, clear, modify). Never through a plain field access: the model would not see it.
 * - A read first lets the model bring the register up to date (flags that follow time or the outside
 *   world), a write lets the model react (ready bits follow enables, a PLL locks, a byte is sent,
 *   write-one-to-clear flags clear, read-only bits keep their value).
 * - Every access ends with cpu_poll, so pending interrupts are delivered there. A read that shows a
 *   flag only the passing of time can change (a transmitter still busy, a full FIFO) also spins the CPU
 *   a little, so every "wait until the bit is set" loop ends, in virtual and in real time.
 * - Interrupt requests are levels: after each access the model recomputes its request lines and pends
 *   the interrupt line while a request stands (a handler that leaves the cause in place runs again).
 * - Bus clocks: a peripheral whose bus clock is off (its enable bit in CHIP_RCC clear, or its reset bit
 *   held) ignores register writes and reads zero, as the chip does (SPI, I2C, USART, SDMMC, SAI, DMA;
 *   chip_model.h gives new models the same rule with one hook).
 * - Pins: a peripheral's signals reach the board only on pins in the alternate-function mode with that
 *   peripheral's function number; otherwise the far end sees nothing (no bytes on the panel, no
 *   acknowledge on I2C, no card response), so a wrongly set-up pin ends in a driver time-out.
 * - Models of one chip share one lock; host threads never touch registers, they go through chip_host.h.
 * Leaves out: exact timing (models are behavioural), faults raised by the hardware (tests fill the
 * fault status registers through chip_host.h), DMA pacing (a transfer moves as soon as its data is
 * there), every register and bit the hardware layer does not use.
 */
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include <cpu.h>

#include "chip_backup.h"
#include "chip_core.h"
#include "chip_dma.h"
#include "chip_flash_ctrl.h"
#include "chip_gpio.h"
#include "chip_i2c.h"
#include "chip_octospi.h"
#include "chip_rcc.h"
#include "chip_rng.h"
#include "chip_sai.h"
#include "chip_sdmmc.h"
#include "chip_spi.h"
#include "chip_tim.h"
#include "chip_ucpd.h"
#include "chip_usart.h"
#include "chip_usb.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Register access: chip_reg_read and chip_reg_write, inline below. */

/* The chip layer's side of the inline access (the firmware calls only chip_reg_read and
 * chip_reg_write). The accesses a polled driver makes once per byte are served in the caller while
 * the core is quiet (cpu.h): a look at the cycle counter, and the status read and data write of the
 * quick port. A model's CPU-side path (chip_model.h) arms the port with a byte sent on the locked
 * path and every flush disarms it, so while it is armed no locked access has happened since: the
 * bus clock, the enable, the settings and the pins are as they were for that byte. The port holds
 * what the model's CPU-side path would do: the status as it reads while a byte is on the wire and
 * once it has left, the byte time, and the queue of bytes for the device, which the flush hands on.
 * Everything else goes to the models through chip_reg_read_model and chip_reg_write_model. Only the
 * simulated CPU touches this record. */
#define CHIP_QUICK_QUEUE_BYTES 256u

typedef struct ChipQuickPort {
    volatile uint32_t* status; /* armed: the status register; NULL otherwise */
    volatile uint32_t* data;   /* armed: the data register; NULL otherwise */
    uint32_t status_busy;      /* the status while a byte is on the wire */
    uint32_t status_ready;     /* and once it has left */
    uint64_t ready_ns;         /* the last byte sent has left then (the model keeps it armed or not) */
    uint32_t byte_ns;          /* one byte's time on the wire */
    uint32_t queued;
    uint8_t queue[CHIP_QUICK_QUEUE_BYTES];
} ChipQuickPort;

typedef struct ChipQuick {
    uint32_t cyccnt_base;   /* CYCCNT: the core's cycle count less this while it counts, */
    uint32_t cyccnt_frozen; /* this while it does not */
    ChipQuickPort port;
} ChipQuick;

extern ChipQuick chip_quick;

uint32_t chip_reg_read_model(const volatile uint32_t* reg);
void chip_reg_write_model(volatile uint32_t* reg, uint32_t value);

static inline uint32_t chip_reg_read(const volatile uint32_t* reg) {
    ChipQuickPort* port = &chip_quick.port;
    if (reg == port->status) {
        uint64_t now = cpu_quick->virtual_ns;
        if (now >= port->ready_ns && cpu_quiet_at(now)) {
            uint32_t ready = port->status_ready;
            *port->status = ready;
            return ready;
        }
    } else if (reg == &chip_dwt.CYCCNT) {
        /* The counter is the core's own state (only the CPU's register writes change it): no lock. */
        uint32_t count;
        if (!cpu_cycle_count_quick(&count)) count = cpu_cycle_count();
        return (chip_dwt.CTRL & CHIP_DWT_CTRL_CYCCNTENA) ? count - chip_quick.cyccnt_base : chip_quick.cyccnt_frozen;
    }
    return chip_reg_read_model(reg);
}

static inline void chip_reg_write(volatile uint32_t* reg, uint32_t value) {
    ChipQuickPort* port = &chip_quick.port;
    uint32_t queued = port->queued;
    if (reg == port->data && queued < CHIP_QUICK_QUEUE_BYTES) {
        /* The port's fields are read before the stores, which the compiler cannot tell apart from
         * them. */
        volatile uint32_t* status = port->status;
        uint32_t busy = port->status_busy;
        /* Quiet until the byte has left, so also when it starts; otherwise the model's CPU-side path
         * sends it and spins through what falls due meanwhile. */
        if (cpu_spin_quick(port->byte_ns)) {
            port->ready_ns = cpu_quick->virtual_ns;
            *reg = value;
            *status = busy;
            port->queued = queued + 1;
            port->queue[queued] = (uint8_t)value;
            return;
        }
    }
    chip_reg_write_model(reg, value);
}

/* Address registers (DMA source and destination) are pointer wide so they hold host addresses. */
uintptr_t chip_reg_read_address(const volatile uintptr_t* reg);
void chip_reg_write_address(volatile uintptr_t* reg, uintptr_t value);

static inline void chip_reg_set_bits(volatile uint32_t* reg, uint32_t bits) {
    chip_reg_write(reg, chip_reg_read(reg) | bits);
}

static inline void chip_reg_clear_bits(volatile uint32_t* reg, uint32_t bits) {
    chip_reg_write(reg, chip_reg_read(reg) & ~bits);
}

static inline void chip_reg_modify(volatile uint32_t* reg, uint32_t clear_mask, uint32_t set_bits) {
    chip_reg_write(reg, (chip_reg_read(reg) & ~clear_mask) | set_bits);
}

/* All bits of mask set. */
static inline bool chip_reg_is_set(const volatile uint32_t* reg, uint32_t mask) {
    return (chip_reg_read(reg) & mask) == mask;
}

/* Field helpers: the value of a field given its mask, and a value placed into a field. */
static inline uint32_t chip_field_get(uint32_t reg_value, uint32_t mask) {
    return (reg_value & mask) >> __builtin_ctz(mask);
}

static inline uint32_t chip_field_make(uint32_t mask, uint32_t value) { return (value << __builtin_ctz(mask)) & mask; }

/* Barriers: on the host they order memory and are interrupt delivery points. */
void chip_dsb(void);
void chip_isb(void);
void chip_dmb(void);

/* Exclusive read-modify-write of one register (an interrupt never sees it half done). */
void chip_reg_modify_exclusive(volatile uint32_t* reg, uint32_t clear_mask, uint32_t set_bits);

/* Wait for interrupt: returns after the next interrupt (or a tick). */
void chip_wfi(void);

/* Core registers of the processor that are not memory mapped. */
void chip_core_set_control(uint32_t value);
void chip_core_irq_disable(void);
void chip_core_irq_enable(void);
void chip_core_set_basepri(uint32_t value);
uint32_t chip_core_get_ipsr(void);

/* The vector table: the handler the core runs for an interrupt line (the start-up code's table). */
typedef void (*ChipVectorHandler)(void);
void chip_core_set_vector(uint32_t line, ChipVectorHandler handler);
/* The SysTick exception's vector. */
void chip_core_set_systick_vector(ChipVectorHandler handler);
/* Loads the main stack pointer and branches to the reset vector of the image at vector_table.
 * On the host: the jump to the chip's boot loader ends the run (ChipHostExitBootloader), the flash
 * start restarts this firmware, and the start of SRAM hands over to the update stage model that the
 * virtual device registered (chip_host.h); without one, and for any other target, it returns. */
void chip_core_branch_to_image(const void* vector_table, uint32_t address);

/* SRAM: CHIP_SRAM_SIZE bytes from CHIP_SRAM_BASE (SRAM1, 2, 3 and 5, contiguous), reached through
 * CHIP_SRAM; on the host an array of the chip model. */
#define CHIP_SRAM_BASE 0x20000000u
#define CHIP_SRAM_SIZE 0x270000u
extern uint8_t chip_sram[CHIP_SRAM_SIZE];
#define CHIP_SRAM (&chip_sram[0])

/* memmove through the chip's memory map: the areas may overlap. On the host a move into SRAM is
 * recorded, so the update stage model knows how much of SRAM holds the copied image. */
void chip_memory_move(void* destination, const void* source, size_t size);

#ifdef __cplusplus
}
#endif
