/*
 * SPI controller 1 (transmit side). See chip.h for the access contract.
 *
 * Model: with SPE and CSTART each byte written to TXDR reaches the device attached on the host side
 * (chip_spi_host.h) at once, then occupies the line for 8 bit clocks (core clock over the prescaler):
 * until then the FIFO shows no room (TXP) and the transfer is not complete (TXC). IFCR clears flags.
 */
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct {
    volatile uint32_t CR1;
    volatile uint32_t CR2;
    volatile uint32_t CFG1;
    volatile uint32_t CFG2;
    volatile uint32_t IER;
    volatile uint32_t SR;
    volatile uint32_t IFCR;
    volatile uint32_t AUTOCR;
    volatile uint32_t TXDR;
    volatile uint32_t RXDR;
    volatile uint32_t CRCPOLY;
} ChipSpi;

#define CHIP_SPI_CR1_SPE (1u << 0)
#define CHIP_SPI_CR1_CSTART (1u << 9)
#define CHIP_SPI_CR1_HDDIR (1u << 11)
#define CHIP_SPI_CR1_SSI (1u << 12)

#define CHIP_SPI_CFG1_DSIZE (0x1Fu << 0) /* bits per frame - 1 */
#define CHIP_SPI_CFG1_TXDMAEN (1u << 15)
#define CHIP_SPI_CFG1_CRCEN (1u << 22)
#define CHIP_SPI_CFG1_MBR (7u << 28) /* 0: /2 */

#define CHIP_SPI_CFG2_COMM (3u << 17) /* 1: simplex transmitter */
#define CHIP_SPI_CFG2_MASTER (1u << 22)
#define CHIP_SPI_CFG2_LSBFRST (1u << 23)
#define CHIP_SPI_CFG2_CPHA (1u << 24)
#define CHIP_SPI_CFG2_CPOL (1u << 25)
#define CHIP_SPI_CFG2_SSM (1u << 26)
#define CHIP_SPI_CFG2_SSOE (1u << 29)

#define CHIP_SPI_SR_TXP (1u << 1)
#define CHIP_SPI_SR_EOT (1u << 3)
#define CHIP_SPI_SR_TXTF (1u << 4)
#define CHIP_SPI_SR_OVR (1u << 6)
#define CHIP_SPI_SR_TXC (1u << 12)

#define CHIP_SPI_IFCR_EOTC (1u << 3)
#define CHIP_SPI_IFCR_TXTFC (1u << 4)
#define CHIP_SPI_IFCR_OVRC (1u << 6)

extern ChipSpi chip_spi1;
#define CHIP_SPI1 (&chip_spi1)

/* SPI2, the front display's row-select shift register: a transmit-only master whose bytes the GPDMA
 * (request 9) or a TXDR write hand to the board's shift register at once, when the bus clock runs, the
 * peripheral is enabled and started, and it is set up as the shift register needs it (master, simplex
 * transmitter, 8-bit frames, MSB first, clock polarity and phase 0, software slave select held high)
 * with its pins SCK (PB13, alternate function 5) and MOSI (PC1, alternate function 3). Other settings
 * send nothing (and raise no DMA request); with a pin out of its function the byte goes but never
 * reaches the shift register. Writes while the bus clock is off are ignored. */
extern ChipSpi chip_spi2;
#define CHIP_SPI2 (&chip_spi2)
#define CHIP_DMA_REQUEST_SPI2_TX 9u

#ifdef __cplusplus
}
#endif
