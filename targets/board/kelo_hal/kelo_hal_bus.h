/*
 * Peripheral clock and reset control by peripheral id.
 *
 * Every APB peripheral has one owner between its enable and its disable: enable expects it disabled
 * and held in reset, reset and disable expect it enabled and out of reset (check failures otherwise).
 * AHB peripherals have no such rule. Callable from threads, interrupts and before the scheduler.
 */
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
    KeloHalBusAHB1_GRP1 = 0,
    KeloHalBusGPDMA1,
    KeloHalBusCORDIC,
    KeloHalBusFMAC,
    KeloHalBusMDF1,
    KeloHalBusFLASH,
    KeloHalBusCRC,
    KeloHalBusTSC,
    KeloHalBusRAMCFG,
    KeloHalBusDMA2D,
    KeloHalBusGTZC1,
    KeloHalBusBKPSRAM,
    KeloHalBusICACHE1,
    KeloHalBusDCACHE1,
    KeloHalBusSRAM1,

    KeloHalBusAHB2_GRP1, /* 15 */
    KeloHalBusGPIOA,
    KeloHalBusGPIOB,
    KeloHalBusGPIOC,
    KeloHalBusGPIOD,
    KeloHalBusGPIOE,
    KeloHalBusGPIOF,
    KeloHalBusGPIOG,
    KeloHalBusGPIOH,
    KeloHalBusGPIOI,
    KeloHalBusGPIOJ,
    KeloHalBusADC12,
    KeloHalBusDCMI_PSSI,
    KeloHalBusOTG_HS,
    KeloHalBusUSBHS,
    KeloHalBusUSBPHY,
    KeloHalBusRNG,
    KeloHalBusPKA,
    KeloHalBusOCTOSPIM,
    KeloHalBusOTFDEC1,
    KeloHalBusSDMMC1,
    KeloHalBusSDMMC2,
    KeloHalBusSRAM2,
    KeloHalBusSRAM3,

    KeloHalBusAHB3_GRP1, /* 39 */
    KeloHalBusLPGPIO1,
    KeloHalBusPWR,
    KeloHalBusADC4,
    KeloHalBusDAC1,
    KeloHalBusLPDMA1,
    KeloHalBusADF1,
    KeloHalBusGTZC2,
    KeloHalBusSRAM4,

    KeloHalBusAHB2_GRP2, /* 48 */
    KeloHalBusFSMC,
    KeloHalBusOCTOSPI1,
    KeloHalBusOCTOSPI2,
    KeloHalBusHSPI1,
    KeloHalBusSRAM5,

    KeloHalBusAPB1_GRP1, /* 54 */
    KeloHalBusTIM2,
    KeloHalBusTIM3,
    KeloHalBusTIM4,
    KeloHalBusTIM5,
    KeloHalBusTIM6,
    KeloHalBusTIM7,
    KeloHalBusWWDG,
    KeloHalBusSPI2,
    KeloHalBusUSART2,
    KeloHalBusUSART3,
    KeloHalBusUART4,
    KeloHalBusUART5,
    KeloHalBusI2C1,
    KeloHalBusI2C2,
    KeloHalBusCRS,
    KeloHalBusUSART6,

    KeloHalBusAPB1_GRP2, /* 71 */
    KeloHalBusI2C4,
    KeloHalBusLPTIM2,
    KeloHalBusFDCAN1,
    KeloHalBusUCPD1,
    KeloHalBusI2C5,
    KeloHalBusI2C6,

    KeloHalBusAPB2_GRP1, /* 78 */
    KeloHalBusTIM1,
    KeloHalBusSPI1,
    KeloHalBusTIM8,
    KeloHalBusUSART1,
    KeloHalBusTIM15,
    KeloHalBusTIM16,
    KeloHalBusTIM17,
    KeloHalBusSAI1,
    KeloHalBusSAI2,

    KeloHalBusAPB3_GRP1, /* 88 */
    KeloHalBusSYSCFG,
    KeloHalBusSPI3,
    KeloHalBusLPUART1,
    KeloHalBusI2C3,
    KeloHalBusLPTIM1,
    KeloHalBusLPTIM3,
    KeloHalBusLPTIM4,
    KeloHalBusOPAMP,
    KeloHalBusCOMP,
    KeloHalBusVREF,
    KeloHalBusRTCAPB,

    KeloHalBusMAX, /* 100 */
} KeloHalBus;

/* Early stage: every APB peripheral disabled and held in reset. */
void kelo_hal_bus_init_early(void);
/* Before a jump: every APB peripheral clocked and out of reset, as the next image expects. */
void kelo_hal_bus_deinit_early(void);

void kelo_hal_bus_enable(KeloHalBus bus);
void kelo_hal_bus_reset(KeloHalBus bus);
void kelo_hal_bus_disable(KeloHalBus bus);

#ifdef __cplusplus
}
#endif
