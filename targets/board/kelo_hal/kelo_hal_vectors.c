/* The vector table of the start-up code: which handler runs for which interrupt line. */
#include <chip.h>

#include "kelo_hal_gpio.h"
#include "kelo_hal_interrupt_private.h"

/* These are ordinary functions without arguments, because the core saves the caller's registers
   itself on exception entry. They are strong references, so the link fails if one named in the
   table has no definition. TIM5 below differs: its weak empty body gives way to a strong
   definition when one is linked in. */
void KeloSysTick_Handler(void);
void SDMMC1_IRQHandler(void);
void GPDMA1_Channel0_IRQHandler(void);
void GPDMA1_Channel1_IRQHandler(void);
void GPDMA1_Channel2_IRQHandler(void);
void GPDMA1_Channel3_IRQHandler(void);
void GPDMA1_Channel4_IRQHandler(void);
void GPDMA1_Channel5_IRQHandler(void);
void GPDMA1_Channel6_IRQHandler(void);
void GPDMA1_Channel7_IRQHandler(void);
void GPDMA1_Channel8_IRQHandler(void);
void GPDMA1_Channel9_IRQHandler(void);
void GPDMA1_Channel10_IRQHandler(void);
void GPDMA1_Channel11_IRQHandler(void);
void GPDMA1_Channel12_IRQHandler(void);
void GPDMA1_Channel13_IRQHandler(void);
void GPDMA1_Channel14_IRQHandler(void);
void GPDMA1_Channel15_IRQHandler(void);
void LPDMA1_Channel0_IRQHandler(void);
void LPDMA1_Channel1_IRQHandler(void);
void LPDMA1_Channel2_IRQHandler(void);
void LPDMA1_Channel3_IRQHandler(void);
void DMA2D_IRQHandler(void);
void USART1_IRQHandler(void);
void USART2_IRQHandler(void);
void USART3_IRQHandler(void);
void USART6_IRQHandler(void);
void UART4_IRQHandler(void);
void UART5_IRQHandler(void);
void RCC_IRQHandler(void);
void LPUART1_IRQHandler(void);
void LPTIM1_IRQHandler(void);
void LPTIM2_IRQHandler(void);
void LPTIM3_IRQHandler(void);
void LPTIM4_IRQHandler(void);
void UCPD1_IRQHandler(void);
void OTG_HS_IRQHandler(void);
void TAMP_IRQHandler(void);
void FPU_IRQHandler(void);

/* The front display's line timer belongs to its scan engine; without it the line is never enabled. */
__attribute__((weak)) void TIM5_IRQHandler(void) {}

/* Each entry carries its own line number, so the order of the table has no effect on the result,
   and a line can be added anywhere. If a line appeared twice, the later entry would win. */
typedef struct {
    uint32_t line;
    ChipVectorHandler handler;
} KeloHalVector;

/* A base plus an index relies on the lines of that group being consecutive. The GPDMA channels
   form two such groups, 0 to 7 and 8 to 15, and the index of the second counts from channel 8:
   ChipIrqGPDMA1Channel8 + 2 is channel 10. A handler paired with the wrong index would leave the
   real source's flag set, and its interrupt would fire again and again. */
static const KeloHalVector kelo_hal_vectors[] = {
    {ChipIrqTAMP, TAMP_IRQHandler},
    {ChipIrqRCC, RCC_IRQHandler},
    {ChipIrqEXTI0 + 0, EXTI0_IRQHandler},
    {ChipIrqEXTI0 + 1, EXTI1_IRQHandler},
    {ChipIrqEXTI0 + 2, EXTI2_IRQHandler},
    {ChipIrqEXTI0 + 3, EXTI3_IRQHandler},
    {ChipIrqEXTI0 + 4, EXTI4_IRQHandler},
    {ChipIrqEXTI0 + 5, EXTI5_IRQHandler},
    {ChipIrqEXTI0 + 6, EXTI6_IRQHandler},
    {ChipIrqEXTI0 + 7, EXTI7_IRQHandler},
    {ChipIrqEXTI0 + 8, EXTI8_IRQHandler},
    {ChipIrqEXTI0 + 9, EXTI9_IRQHandler},
    {ChipIrqEXTI0 + 10, EXTI10_IRQHandler},
    {ChipIrqEXTI0 + 11, EXTI11_IRQHandler},
    {ChipIrqEXTI0 + 12, EXTI12_IRQHandler},
    {ChipIrqEXTI0 + 13, EXTI13_IRQHandler},
    {ChipIrqEXTI0 + 14, EXTI14_IRQHandler},
    {ChipIrqEXTI0 + 15, EXTI15_IRQHandler},
    {ChipIrqGPDMA1Channel0 + 0, GPDMA1_Channel0_IRQHandler},
    {ChipIrqGPDMA1Channel0 + 1, GPDMA1_Channel1_IRQHandler},
    {ChipIrqGPDMA1Channel0 + 2, GPDMA1_Channel2_IRQHandler},
    {ChipIrqGPDMA1Channel0 + 3, GPDMA1_Channel3_IRQHandler},
    {ChipIrqGPDMA1Channel0 + 4, GPDMA1_Channel4_IRQHandler},
    {ChipIrqGPDMA1Channel0 + 5, GPDMA1_Channel5_IRQHandler},
    {ChipIrqGPDMA1Channel0 + 6, GPDMA1_Channel6_IRQHandler},
    {ChipIrqGPDMA1Channel0 + 7, GPDMA1_Channel7_IRQHandler},
    {ChipIrqTIM5, TIM5_IRQHandler},
    {ChipIrqUSART1, USART1_IRQHandler},
    {ChipIrqUSART2, USART2_IRQHandler},
    {ChipIrqUSART3, USART3_IRQHandler},
    {ChipIrqUART4, UART4_IRQHandler},
    {ChipIrqUART5, UART5_IRQHandler},
    {ChipIrqLPUART1, LPUART1_IRQHandler},
    {ChipIrqLPTIM1, LPTIM1_IRQHandler},
    {ChipIrqLPTIM2, LPTIM2_IRQHandler},
    {ChipIrqOTGHS, OTG_HS_IRQHandler},
    {ChipIrqSDMMC1, SDMMC1_IRQHandler},
    {ChipIrqGPDMA1Channel8 + 0, GPDMA1_Channel8_IRQHandler},
    {ChipIrqGPDMA1Channel8 + 1, GPDMA1_Channel9_IRQHandler},
    {ChipIrqGPDMA1Channel8 + 2, GPDMA1_Channel10_IRQHandler},
    {ChipIrqGPDMA1Channel8 + 3, GPDMA1_Channel11_IRQHandler},
    {ChipIrqGPDMA1Channel8 + 4, GPDMA1_Channel12_IRQHandler},
    {ChipIrqGPDMA1Channel8 + 5, GPDMA1_Channel13_IRQHandler},
    {ChipIrqGPDMA1Channel8 + 6, GPDMA1_Channel14_IRQHandler},
    {ChipIrqGPDMA1Channel8 + 7, GPDMA1_Channel15_IRQHandler},
    {ChipIrqFPU, FPU_IRQHandler},
    {ChipIrqLPTIM3, LPTIM3_IRQHandler},
    {ChipIrqUCPD1, UCPD1_IRQHandler},
    {ChipIrqLPTIM4, LPTIM4_IRQHandler},
    {ChipIrqLPDMA1Channel0 + 0, LPDMA1_Channel0_IRQHandler},
    {ChipIrqLPDMA1Channel0 + 1, LPDMA1_Channel1_IRQHandler},
    {ChipIrqLPDMA1Channel0 + 2, LPDMA1_Channel2_IRQHandler},
    {ChipIrqLPDMA1Channel0 + 3, LPDMA1_Channel3_IRQHandler},
    {ChipIrqDMA2D, DMA2D_IRQHandler},
    {ChipIrqUSART6, USART6_IRQHandler},
};

/* Has to run before any of these lines is enabled, or an early interrupt would not reach its
   handler here. The count comes from the table itself, so a new entry needs no change in this
   loop. Lines absent from the table are not touched. */
void kelo_hal_vectors_install(void) {
    for(size_t i = 0; i < sizeof(kelo_hal_vectors) / sizeof(kelo_hal_vectors[0]); i++) {
        chip_core_set_vector(kelo_hal_vectors[i].line, kelo_hal_vectors[i].handler);
    }
    /* SysTick is a core exception and not a numbered interrupt line, so it has no place in the
       table and is set through its own call. */
    chip_core_set_systick_vector(KeloSysTick_Handler);
}
