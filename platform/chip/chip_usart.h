/*
 * U(S)ART ports 1 to 6 with 8-byte FIFOs. See chip.h for the access contract.
 *
 * Model: transmitter and receiver acknowledge their enables at once. A byte written to TDR enters the
 * transmit FIFO and goes onto the line (to the host sink or the loopback) unless flow control holds it
 * (CTS enabled and the peer not clear to send). In real time the FIFO drains at the programmed rate;
 * in virtual time at once. Received bytes enter the receive FIFO as room allows, with the line errors
 * injected with them; the interrupt requests follow the flags and their enables.
 */
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct {
    volatile uint32_t CR1;
    volatile uint32_t CR2;
    volatile uint32_t CR3;
    volatile uint32_t BRR;
    volatile uint32_t GTPR;
    volatile uint32_t RTOR;
    volatile uint32_t RQR;
    volatile uint32_t ISR;
    volatile uint32_t ICR;
    volatile uint32_t RDR;
    volatile uint32_t TDR;
    volatile uint32_t PRESC;
} ChipUsart;

#define CHIP_USART_CR1_UE (1u << 0)
#define CHIP_USART_CR1_RE (1u << 2)
#define CHIP_USART_CR1_TE (1u << 3)
#define CHIP_USART_CR1_IDLEIE (1u << 4)
#define CHIP_USART_CR1_RXFNEIE (1u << 5)
#define CHIP_USART_CR1_TCIE (1u << 6)
#define CHIP_USART_CR1_TXFNFIE (1u << 7)
#define CHIP_USART_CR1_PEIE (1u << 8)
#define CHIP_USART_CR1_PS (1u << 9)
#define CHIP_USART_CR1_PCE (1u << 10)
#define CHIP_USART_CR1_M0 (1u << 12)
#define CHIP_USART_CR1_OVER8 (1u << 15)
#define CHIP_USART_CR1_M1 (1u << 28)
#define CHIP_USART_CR1_FIFOEN (1u << 29)

#define CHIP_USART_CR2_STOP (3u << 12) /* 0: 1, 1: 0.5, 2: 2, 3: 1.5 stop bits */
#define CHIP_USART_CR2_ABREN (1u << 20)
#define CHIP_USART_CR2_ABRMODE (3u << 21)

#define CHIP_USART_CR3_EIE (1u << 0)
#define CHIP_USART_CR3_DMAR (1u << 6)
#define CHIP_USART_CR3_DMAT (1u << 7)
#define CHIP_USART_CR3_RTSE (1u << 8)
#define CHIP_USART_CR3_CTSE (1u << 9)
#define CHIP_USART_CR3_TXFTCFG (7u << 29)
#define CHIP_USART_CR3_RXFTCFG (7u << 25)

#define CHIP_USART_RQR_ABRRQ (1u << 0)
#define CHIP_USART_RQR_RXFRQ (1u << 3)
#define CHIP_USART_RQR_TXFRQ (1u << 4)

#define CHIP_USART_ISR_PE (1u << 0)
#define CHIP_USART_ISR_FE (1u << 1)
#define CHIP_USART_ISR_NE (1u << 2)
#define CHIP_USART_ISR_ORE (1u << 3)
#define CHIP_USART_ISR_IDLE (1u << 4)
#define CHIP_USART_ISR_RXFNE (1u << 5)
#define CHIP_USART_ISR_TC (1u << 6)
#define CHIP_USART_ISR_TXFNF (1u << 7)
#define CHIP_USART_ISR_CTS (1u << 10)
#define CHIP_USART_ISR_ABRE (1u << 14)
#define CHIP_USART_ISR_ABRF (1u << 15)
#define CHIP_USART_ISR_BUSY (1u << 16)
#define CHIP_USART_ISR_TEACK (1u << 21)
#define CHIP_USART_ISR_REACK (1u << 22)
#define CHIP_USART_ISR_TXFE (1u << 23)
#define CHIP_USART_ISR_RXFF (1u << 24)

#define CHIP_USART_ICR_PECF (1u << 0)
#define CHIP_USART_ICR_FECF (1u << 1)
#define CHIP_USART_ICR_NECF (1u << 2)
#define CHIP_USART_ICR_ORECF (1u << 3)
#define CHIP_USART_ICR_IDLECF (1u << 4)
#define CHIP_USART_ICR_TCCF (1u << 6)

#define CHIP_USART_PRESC_PRESCALER                                    \
    0xFu /* 0 /1, 1 /2, 2 /4, 3 /6, 4 /8, 5 /10, 6 /12, 7 /16, 8 /32, \
            9 /64, 10 /128, 11 /256 */

#define CHIP_USART_FIFO_SIZE 8u

/* Index 0..5: USART1, USART2, USART3, UART4, UART5, USART6. */
extern ChipUsart chip_usart[6];
#define CHIP_USART1 (&chip_usart[0])
#define CHIP_USART2 (&chip_usart[1])
#define CHIP_USART3 (&chip_usart[2])
#define CHIP_UART4 (&chip_usart[3])
#define CHIP_UART5 (&chip_usart[4])
#define CHIP_USART6 (&chip_usart[5])

/* The GPDMA request lines of the ports, and the address of the data registers for the channels. */
#define CHIP_DMA_REQUEST_USART1_RX 24u
#define CHIP_DMA_REQUEST_USART1_TX 25u
#define CHIP_DMA_REQUEST_USART2_RX 26u
#define CHIP_DMA_REQUEST_USART2_TX 27u
#define CHIP_DMA_REQUEST_USART3_RX 28u
#define CHIP_DMA_REQUEST_USART3_TX 29u
#define CHIP_DMA_REQUEST_UART4_RX 30u
#define CHIP_DMA_REQUEST_UART4_TX 31u
#define CHIP_DMA_REQUEST_UART5_RX 32u
#define CHIP_DMA_REQUEST_UART5_TX 33u
#define CHIP_DMA_REQUEST_USART6_RX 121u
#define CHIP_DMA_REQUEST_USART6_TX 122u

#ifdef __cplusplus
}
#endif
