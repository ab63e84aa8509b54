/*
 * Clock and reset control, power control, flash access control, instruction cache and system
 * configuration. See chip.h for the access contract.
 *
 * The clock model: oscillator ready bits follow their enables at once, PLL1 locks when switched on
 * with a ready source, the system clock switch takes effect when the chosen source is ready, and the
 * core clock (system clock / AHB prescaler) is handed to the simulated core.
 */
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct {
    volatile uint32_t CR;
    volatile uint32_t ICSCR1;
    volatile uint32_t ICSCR2;
    volatile uint32_t ICSCR3;
    volatile uint32_t CFGR1;
    volatile uint32_t CFGR2;
    volatile uint32_t CFGR3;
    volatile uint32_t PLL1CFGR;
    volatile uint32_t PLL1DIVR;
    volatile uint32_t CIER;
    volatile uint32_t CIFR;
    volatile uint32_t CICR;
    volatile uint32_t AHB1RSTR;
    volatile uint32_t AHB2RSTR1;
    volatile uint32_t AHB2RSTR2;
    volatile uint32_t AHB3RSTR;
    volatile uint32_t APB1RSTR1;
    volatile uint32_t APB1RSTR2;
    volatile uint32_t APB2RSTR;
    volatile uint32_t APB3RSTR;
    volatile uint32_t AHB1ENR;
    volatile uint32_t AHB2ENR1;
    volatile uint32_t AHB2ENR2;
    volatile uint32_t AHB3ENR;
    volatile uint32_t APB1ENR1;
    volatile uint32_t APB1ENR2;
    volatile uint32_t APB2ENR;
    volatile uint32_t APB3ENR;
    volatile uint32_t CCIPR1;
    volatile uint32_t CCIPR2;
    volatile uint32_t CCIPR3;
    volatile uint32_t BDCR;
    volatile uint32_t CSR;
} ChipRcc;

#define CHIP_RCC_CR_MSISON (1u << 0)
#define CHIP_RCC_CR_MSIKON (1u << 4)
#define CHIP_RCC_CR_MSIKRDY (1u << 5)
#define CHIP_RCC_CR_MSISRDY (1u << 2)
#define CHIP_RCC_CR_HSION (1u << 8)
#define CHIP_RCC_CR_HSIRDY (1u << 10)
#define CHIP_RCC_CR_HSI48ON (1u << 12)
#define CHIP_RCC_CR_HSI48RDY (1u << 13)
#define CHIP_RCC_CR_HSEON (1u << 16)
#define CHIP_RCC_CR_HSERDY (1u << 17)
#define CHIP_RCC_CR_CSSON (1u << 19)
#define CHIP_RCC_CR_PLL1ON (1u << 24)
#define CHIP_RCC_CR_PLL1RDY (1u << 25)

#define CHIP_RCC_ICSCR1_MSIRGSEL (1u << 23)
#define CHIP_RCC_ICSCR1_MSIKRANGE (0xFu << 24)
#define CHIP_RCC_ICSCR1_MSISRANGE (0xFu << 28)
#define CHIP_RCC_ICSCR2_MSITRIM0 (0x1Fu << 15)

#define CHIP_RCC_CFGR1_SW (3u << 0)
#define CHIP_RCC_CFGR1_SWS (3u << 2)
#define CHIP_RCC_CFGR1_SW_MSIS 0u
#define CHIP_RCC_CFGR1_SW_HSI16 1u
#define CHIP_RCC_CFGR1_SW_HSE 2u
#define CHIP_RCC_CFGR1_SW_PLL1 3u

#define CHIP_RCC_CFGR2_HPRE (0xFu << 0) /* 0..7: /1; 8: /2, 9: /4 ... */
#define CHIP_RCC_CFGR2_PPRE1 (7u << 4)
#define CHIP_RCC_CFGR2_PPRE2 (7u << 8)
#define CHIP_RCC_CFGR3_PPRE3 (7u << 4)
#define CHIP_RCC_CFGR2_HPRE_DIV1 0u
#define CHIP_RCC_CFGR2_HPRE_DIV2 8u

#define CHIP_RCC_PLL1CFGR_PLL1SRC (3u << 0) /* 0 none, 1 MSIS, 2 HSI16, 3 HSE */
#define CHIP_RCC_PLL1CFGR_PLL1SRC_HSE 3u
#define CHIP_RCC_PLL1CFGR_PLL1RGE (3u << 2) /* 3: 8 to 16 MHz */
#define CHIP_RCC_PLL1CFGR_PLL1RGE_8_16 3u
#define CHIP_RCC_PLL1CFGR_PLL1FRACEN (1u << 4)
#define CHIP_RCC_PLL1CFGR_PLL1M (0xFu << 8) /* M - 1 */
#define CHIP_RCC_PLL1CFGR_PLL1MBOOST (0xFu << 12)
#define CHIP_RCC_PLL1CFGR_PLL1PEN (1u << 16)
#define CHIP_RCC_PLL1CFGR_PLL1QEN (1u << 17)
#define CHIP_RCC_PLL1CFGR_PLL1REN (1u << 18)

#define CHIP_RCC_PLL1DIVR_PLL1N (0x1FFu << 0) /* N - 1 */
#define CHIP_RCC_PLL1DIVR_PLL1P (0x7Fu << 9)  /* P - 1 */
#define CHIP_RCC_PLL1DIVR_PLL1Q (0x7Fu << 16) /* Q - 1 */
#define CHIP_RCC_PLL1DIVR_PLL1R (0x7Fu << 24) /* R - 1 */

#define CHIP_RCC_CIFR_HSECSSF (1u << 10)
#define CHIP_RCC_CICR_HSECSSC (1u << 10)

/* Kernel clock selections. */
#define CHIP_RCC_CCIPR1_USART1SEL (3u << 0) /* 0 PCLK, 1 SYSCLK, 2 HSI16, 3 LSE; likewise for each */
#define CHIP_RCC_CCIPR1_USART2SEL (3u << 2)
#define CHIP_RCC_CCIPR1_USART3SEL (3u << 4)
#define CHIP_RCC_CCIPR1_UART4SEL (3u << 6)
#define CHIP_RCC_CCIPR1_UART5SEL (3u << 8)
#define CHIP_RCC_CCIPR2_USART6SEL (3u << 24)
#define CHIP_RCC_CCIPR_USARTSEL_SYSCLK 1u
#define CHIP_RCC_CCIPR1_SPI2SEL (3u << 16) /* 0 PCLK1, 1 SYSCLK */
#define CHIP_RCC_CCIPR1_ICLKSEL (3u << 26) /* 48 MHz clock: 0 HSI48 */
#define CHIP_RCC_CCIPR2_SAI1SEL (7u << 5)  /* 0 PLL2P, 1 PLL3P, 2 PLL1P, ... */
#define CHIP_RCC_CCIPR2_SAI1SEL_PLL1P 2u
#define CHIP_RCC_CCIPR2_SDMMCSEL (1u << 14) /* 0 ICLK, 1 PLL1P */
#define CHIP_RCC_CCIPR2_OTGHSSEL (3u << 30) /* 0 HSE */
#define CHIP_RCC_CCIPR2_RNGSEL (3u << 12)   /* 0 HSI48 */

#define CHIP_RCC_BDCR_LSEON (1u << 0)
#define CHIP_RCC_BDCR_LSERDY (1u << 1)
#define CHIP_RCC_BDCR_LSEDRV (3u << 3)
#define CHIP_RCC_BDCR_LSECSSON (1u << 5)
#define CHIP_RCC_BDCR_LSECSSD (1u << 6)
#define CHIP_RCC_BDCR_LSESYSEN (1u << 7)
#define CHIP_RCC_BDCR_LSESYSRDY (1u << 11)

/* ---- power control ---- */
typedef struct {
    volatile uint32_t VOSR;
    volatile uint32_t SVMCR;
    volatile uint32_t UCPDR;
    volatile uint32_t PUCR[10]; /* standby pull-up per port, A..J */
    volatile uint32_t PDCR[10]; /* standby pull-down per port */
} ChipPwr;

#define CHIP_PWR_VOSR_VOS (3u << 16) /* 3: range 1 */
#define CHIP_PWR_VOSR_VOS_RANGE1 3u
#define CHIP_PWR_VOSR_VOSRDY (1u << 15)
#define CHIP_PWR_VOSR_BOOSTRDY (1u << 14)
#define CHIP_PWR_VOSR_USBPWREN (1u << 21)
#define CHIP_PWR_VOSR_USBBOOSTEN (1u << 20)
#define CHIP_PWR_VOSR_BOOSTEN (1u << 18)
#define CHIP_PWR_SVMCR_USV (1u << 28)
#define CHIP_PWR_SVMCR_IO2SV (1u << 29)
#define CHIP_PWR_UCPDR_UCPD_DBDIS (1u << 0)

/* ---- flash access control ---- */
typedef struct {
    volatile uint32_t ACR;
} ChipFlash;

#define CHIP_FLASH_ACR_LATENCY (0xFu << 0)
#define CHIP_FLASH_ACR_PRFTEN (1u << 8)

/* ---- instruction cache ---- */
typedef struct {
    volatile uint32_t CR;
    volatile uint32_t SR;
} ChipIcache;

#define CHIP_ICACHE_CR_EN (1u << 0)
#define CHIP_ICACHE_CR_CACHEINV (1u << 1)
#define CHIP_ICACHE_CR_WAYSEL (1u << 2) /* 0: direct mapped */
#define CHIP_ICACHE_SR_BUSYF (1u << 0)

/* ---- system configuration ---- */
typedef struct {
    volatile uint32_t FPUIMR;
    volatile uint32_t OTGHSPHYCR;
} ChipSyscfg;

#define CHIP_SYSCFG_FPUIMR_ALL 0x3Fu /* the six floating-point exception interrupt enables */
#define CHIP_SYSCFG_OTGHSPHYCR_EN (1u << 0)
#define CHIP_SYSCFG_OTGHSPHYCR_CLKSEL (0xFu << 2) /* 3: 16 MHz */
#define CHIP_SYSCFG_OTGHSPHYCR_CLKSEL_16MHZ 3u

extern ChipRcc chip_rcc;
extern ChipPwr chip_pwr;
extern ChipFlash chip_flash;
extern ChipIcache chip_icache;
extern ChipSyscfg chip_syscfg;

#define CHIP_RCC (&chip_rcc)
#define CHIP_PWR (&chip_pwr)
#define CHIP_FLASH (&chip_flash)
#define CHIP_ICACHE (&chip_icache)
#define CHIP_SYSCFG (&chip_syscfg)

#ifdef __cplusplus
}
#endif

/* Enable/reset bits the models react to (the same bit in the enable and the reset register). */
#define CHIP_RCC_AHB1_GPDMA1 (1u << 0)
#define CHIP_RCC_AHB2_1_RNG (1u << 18)
#define CHIP_RCC_APB1_1_USART2 (1u << 17)
#define CHIP_RCC_APB1_1_USART3 (1u << 18)
#define CHIP_RCC_APB1_1_UART4 (1u << 19)
#define CHIP_RCC_APB1_1_UART5 (1u << 20)
#define CHIP_RCC_APB1_1_USART6 (1u << 25)
#define CHIP_RCC_APB2_USART1 (1u << 14)
#define CHIP_RCC_APB2_SPI1 (1u << 12)
#define CHIP_RCC_APB2_SAI1 (1u << 21)
#define CHIP_RCC_AHB2_1_SDMMC1 (1u << 27)
