/*
 * I2C controller 1, controller (master) mode. See chip.h for the access contract.
 *
 * Model: registers read as reset while the controller's bus clock is off or its reset is held (RCC
 * APB1 I2C1). With PE set, a write of CR2 with START runs the address phase against the devices on
 * the bus (chip_i2c_host.h): an acknowledged address raises TXIS (write) or RXNE with the first byte
 * (read); a missing or refusing device sets NACKF and then STOPF (the automatic STOP after a NACK).
 * Each byte moves at once. When NBYTES bytes have moved: RELOAD gives TCR (a CR2 write with a new
 * NBYTES and no START continues), AUTOEND gives the STOP and STOPF, otherwise TC (a START restarts,
 * a STOP ends). A stuck bus (SDA held low) keeps BUSY set and lets no START through. Reads of ISR
 * that find nothing moving spin the CPU, so time-outs expire in virtual time.
 * Leaves out: target (slave) mode, 10-bit addressing on the wire (a 10-bit address finds no device),
 * PEC, SMBus, timing (the timing register is stored, transfers take no time), interrupts and DMA.
 */
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct {
    volatile uint32_t CR1;
    volatile uint32_t CR2;
    volatile uint32_t OAR1;
    volatile uint32_t OAR2;
    volatile uint32_t TIMINGR;
    volatile uint32_t TIMEOUTR;
    volatile uint32_t ISR;
    volatile uint32_t ICR;
    volatile uint32_t PECR;
    volatile uint32_t RXDR;
    volatile uint32_t TXDR;
} ChipI2c;

#define CHIP_I2C_CR1_PE (1u << 0)
#define CHIP_I2C_CR1_DNF (0xFu << 8)
#define CHIP_I2C_CR1_ANFOFF (1u << 12)
#define CHIP_I2C_CR1_NOSTRETCH (1u << 17)
#define CHIP_I2C_CR1_GCEN (1u << 19)

#define CHIP_I2C_CR2_SADD (0x3FFu << 0) /* 7-bit addresses in bits 7:1 */
#define CHIP_I2C_CR2_RD_WRN (1u << 10)
#define CHIP_I2C_CR2_ADD10 (1u << 11)
#define CHIP_I2C_CR2_HEAD10R (1u << 12)
#define CHIP_I2C_CR2_START (1u << 13)
#define CHIP_I2C_CR2_STOP (1u << 14)
#define CHIP_I2C_CR2_NACK (1u << 15)
#define CHIP_I2C_CR2_NBYTES (0xFFu << 16)
#define CHIP_I2C_CR2_RELOAD (1u << 24)
#define CHIP_I2C_CR2_AUTOEND (1u << 25)

#define CHIP_I2C_OAR1_OA1 (0x3FFu << 0)
#define CHIP_I2C_OAR1_OA1MODE (1u << 10)
#define CHIP_I2C_OAR1_OA1EN (1u << 15)
#define CHIP_I2C_OAR2_OA2EN (1u << 15)

#define CHIP_I2C_ISR_TXE (1u << 0)
#define CHIP_I2C_ISR_TXIS (1u << 1)
#define CHIP_I2C_ISR_RXNE (1u << 2)
#define CHIP_I2C_ISR_NACKF (1u << 4)
#define CHIP_I2C_ISR_STOPF (1u << 5)
#define CHIP_I2C_ISR_TC (1u << 6)
#define CHIP_I2C_ISR_TCR (1u << 7)
#define CHIP_I2C_ISR_BERR (1u << 8)
#define CHIP_I2C_ISR_ARLO (1u << 9)
#define CHIP_I2C_ISR_BUSY (1u << 15)

#define CHIP_I2C_ICR_NACKCF (1u << 4)
#define CHIP_I2C_ICR_STOPCF (1u << 5)
#define CHIP_I2C_ICR_BERRCF (1u << 8)
#define CHIP_I2C_ICR_ARLOCF (1u << 9)

/* Clock tree bits of I2C1 (APB1 first register) and its kernel clock selection. */
#define CHIP_RCC_APB1_1_I2C1 (1u << 21)
#ifndef CHIP_RCC_CCIPR1_I2C1SEL
#define CHIP_RCC_CCIPR1_I2C1SEL (3u << 10) /* 0 PCLK1, 1 SYSCLK, 2 HSI16, 3 MSIK */
#endif
#define CHIP_RCC_CCIPR1_I2C1SEL_PCLK1 0u

extern ChipI2c chip_i2c1;
#define CHIP_I2C1 (&chip_i2c1)

#ifdef __cplusplus
}
#endif
