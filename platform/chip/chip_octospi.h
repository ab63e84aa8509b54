/*
 * OCTOSPI1 and the OCTOSPI I/O manager, in indirect write mode. See chip.h for the access contract.
 *
 * Model: with the bus clocks of OCTOSPI1 and the I/O manager on, CR.EN set, CR.FMODE 0 (indirect
 * write), no instruction, address or alternate-byte phase, data on two lines (CCR.DMODE 2), the I/O
 * manager's port 1 clock enabled (P1CR.CLKEN) and the pins IO0 (PB1), IO1 (PB0) and CLK (PB10) in
 * alternate function 10, each data byte goes out as four clocks of two bits, bits 7/6 first, the odd bit
 * on IO1 and the even bit on IO0. A write to DR sends one byte (the low byte); with CR.DMAEN the GPDMA
 * request 40 takes bytes as fast as the channel gives them. Between transfers both lines rest low.
 * Bytes the peripheral cannot send (a setting above wrong, a clock off) are dropped, and the DMA
 * request stays off; with a pin out of its function the bytes go but nothing leaves that pin. Writes while the bus
 * clock is off are ignored. Leaves out: the other functional modes, the FIFO threshold and status flags beyond BUSY
 * (never set) and TCF, memory-mapped mode, timing.
 */
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct {
    volatile uint32_t CR;
    volatile uint32_t DCR1;
    volatile uint32_t DCR2;
    volatile uint32_t DCR3;
    volatile uint32_t DCR4;
    volatile uint32_t SR;
    volatile uint32_t FCR;
    volatile uint32_t DLR;
    volatile uint32_t AR;
    volatile uint32_t DR;
    volatile uint32_t CCR;
    volatile uint32_t TCR;
    volatile uint32_t IR;
    volatile uint32_t ABR;
    volatile uint32_t WCCR;
    volatile uint32_t WTCR;
    volatile uint32_t WIR;
    volatile uint32_t WABR;
} ChipOctospi;

typedef struct {
    volatile uint32_t CR;
    volatile uint32_t P1CR;
    volatile uint32_t P2CR;
} ChipOctospim;

#define CHIP_OCTOSPI_CR_EN (1u << 0)
#define CHIP_OCTOSPI_CR_DMAEN (1u << 2)
#define CHIP_OCTOSPI_CR_FMODE (3u << 28)
#define CHIP_OCTOSPI_DCR1_DEVSIZE (0x1Fu << 16)
#define CHIP_OCTOSPI_DCR1_MTYP (7u << 24)
#define CHIP_OCTOSPI_DCR2_PRESCALER (0xFFu << 0)
#define CHIP_OCTOSPI_CCR_IMODE (7u << 0)
#define CHIP_OCTOSPI_CCR_ADMODE (7u << 8)
#define CHIP_OCTOSPI_CCR_ABMODE (7u << 16)
#define CHIP_OCTOSPI_CCR_DMODE (7u << 24)
#define CHIP_OCTOSPI_DMODE_TWO_LINES 2u
#define CHIP_OCTOSPI_SR_TCF (1u << 1)
#define CHIP_OCTOSPI_SR_BUSY (1u << 5)
#define CHIP_OCTOSPIM_PCR_CLKEN (1u << 0)
#define CHIP_OCTOSPIM_PCR_DQSEN (1u << 4)

#define CHIP_DMA_REQUEST_OCTOSPI1 40u

extern ChipOctospi chip_octospi1;
extern ChipOctospim chip_octospim;
#define CHIP_OCTOSPI1 (&chip_octospi1)
#define CHIP_OCTOSPIM (&chip_octospim)

#ifdef __cplusplus
}

namespace chip {
// Models only: the device on the OCTOSPI1 lines. clocks() gets bytes that went out back to back, each
// byte four clocks of (IO1, IO0) levels, two bits per clock, oldest first; idle() when the lines come to
// rest.
struct OctospiDevice {
    void (*clocks)(const uint8_t* bytes, size_t count);
    void (*idle)();
};
void octospi_attach(const OctospiDevice* device);
}  // namespace chip
#endif
