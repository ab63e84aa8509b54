/*
 * Turns a peripheral id into a register pair and a bit mask, then changes the clock-enable and
 * reset bits there. The three public calls share one routine, which looks up the mask by id, finds
 * the registers by the id's range and makes the change in a critical section. No owner is stored:
 * for APB peripherals the hardware bits themselves show whether one is in use. That works because
 * the early stage first puts them in the disabled, held-in-reset state that an enable checks for.
 */
#include "kelo_hal_bus.h"

#include <chip.h>
#include <stdint.h>

#include "kelo_check.h"
#include "kelo_kernel.h"

// Unsigned, so that BIT(31) does not shift into a sign bit.
#define BIT(n) (1UL << (n))

/* The enable bit (and the matching reset bit) of each id in its group's register pair. */
// clang-format off
static const uint32_t kelo_hal_bus_masks[KeloHalBusMAX] = {
    /* AHB1 */
    0, BIT(0), BIT(1), BIT(2), BIT(3), BIT(8), BIT(12), BIT(16), BIT(17), BIT(18), BIT(24), BIT(28), BIT(29),
    BIT(30), BIT(31),
    /* AHB2, first register */
    0, BIT(0), BIT(1), BIT(2), BIT(3), BIT(4), BIT(5), BIT(6), BIT(7), BIT(8), BIT(9), BIT(10), BIT(12),
    BIT(14), BIT(13), BIT(15), BIT(18), 0, BIT(21), 0, BIT(27), BIT(28), BIT(30), BIT(31),
    /* AHB3 */
    0, BIT(0), BIT(2), BIT(5), BIT(6), BIT(9), BIT(10), BIT(12), BIT(31),
    /* AHB2, second register */
    0, BIT(0), BIT(4), BIT(8), BIT(12), BIT(31),
    /* APB1, first register */
    0xFFFFFFFFUL, BIT(0), BIT(1), BIT(2), BIT(3), BIT(4), BIT(5), BIT(11), BIT(14), BIT(17), BIT(18), BIT(19),
    BIT(20), BIT(21), BIT(22), BIT(24), BIT(25),
    /* APB1, second register */
    0xFFFFFFFFUL, BIT(1), BIT(5), BIT(9), BIT(23), BIT(6), BIT(7),
    /* APB2 */
    0xFFFFFFFFUL, BIT(11), BIT(12), BIT(13), BIT(14), BIT(16), BIT(17), BIT(18), BIT(21), BIT(22),
    /* APB3 */
    0xFFFFFFFFUL, BIT(1), BIT(5), BIT(6), BIT(7), BIT(11), BIT(12), BIT(13), BIT(14), BIT(15), BIT(20),
    BIT(21),
};
// clang-format on

typedef struct {
    volatile uint32_t* enable;
    volatile uint32_t* reset;
    // Selects the ownership checks, which are skipped for AHB peripherals.
    bool apb;
} KeloHalBusRegisters;

// Relies on the enum order: each group's first id is the upper bound of the group before it.
// KeloHalBusUSART6 is 70, not below 54 but below 71, so it gets APB1ENR1 and APB1RSTR1; entry 70
// of the mask table is BIT(25). A new id must go into the enum and the mask table at the same
// position, or later ids get the wrong bits.
static KeloHalBusRegisters kelo_hal_bus_registers(KeloHalBus bus) {
    if(bus < KeloHalBusAHB2_GRP1) return (KeloHalBusRegisters){&CHIP_RCC->AHB1ENR, &CHIP_RCC->AHB1RSTR, false};
    if(bus < KeloHalBusAHB3_GRP1) return (KeloHalBusRegisters){&CHIP_RCC->AHB2ENR1, &CHIP_RCC->AHB2RSTR1, false};
    if(bus < KeloHalBusAHB2_GRP2) return (KeloHalBusRegisters){&CHIP_RCC->AHB3ENR, &CHIP_RCC->AHB3RSTR, false};
    if(bus < KeloHalBusAPB1_GRP1) return (KeloHalBusRegisters){&CHIP_RCC->AHB2ENR2, &CHIP_RCC->AHB2RSTR2, false};
    if(bus < KeloHalBusAPB1_GRP2) return (KeloHalBusRegisters){&CHIP_RCC->APB1ENR1, &CHIP_RCC->APB1RSTR1, true};
    if(bus < KeloHalBusAPB2_GRP1) return (KeloHalBusRegisters){&CHIP_RCC->APB1ENR2, &CHIP_RCC->APB1RSTR2, true};
    if(bus < KeloHalBusAPB3_GRP1) return (KeloHalBusRegisters){&CHIP_RCC->APB2ENR, &CHIP_RCC->APB2RSTR, true};
    return (KeloHalBusRegisters){&CHIP_RCC->APB3ENR, &CHIP_RCC->APB3RSTR, true};
}

// Column 0 is the enable register, column 1 the reset register. The loops below cast the const
// away to write.
static const volatile uint32_t* const kelo_hal_bus_apb_pairs[4][2] = {
    {&chip_rcc.APB1ENR1, &chip_rcc.APB1RSTR1},
    {&chip_rcc.APB1ENR2, &chip_rcc.APB1RSTR2},
    {&chip_rcc.APB2ENR, &chip_rcc.APB2RSTR},
    {&chip_rcc.APB3ENR, &chip_rcc.APB3RSTR},
};

void kelo_hal_bus_init_early(void) {
    __KeloCriticalInfo __kelo_critical_info = __kelo_critical_enter();
    for(size_t i = 0; i < 4; i++) {
        // Reset goes on while the clocks are still as they were, then the clocks go off. AHB
        // registers are left alone.
        chip_reg_write((volatile uint32_t*)kelo_hal_bus_apb_pairs[i][1], 0xFFFFFFFFUL);
        chip_reg_write((volatile uint32_t*)kelo_hal_bus_apb_pairs[i][0], 0);
    }
    __kelo_critical_exit(__kelo_critical_info);
}

void kelo_hal_bus_deinit_early(void) {
    __KeloCriticalInfo __kelo_critical_info = __kelo_critical_enter();
    for(size_t i = 0; i < 4; i++) {
        chip_reg_write((volatile uint32_t*)kelo_hal_bus_apb_pairs[i][0], 0xFFFFFFFFUL);
        (void)chip_reg_read(kelo_hal_bus_apb_pairs[i][0]);
    }
    // A second loop, so that the clocks of all four registers are on and read back before any
    // peripheral leaves reset.
    for(size_t i = 0; i < 4; i++) {
        chip_reg_write((volatile uint32_t*)kelo_hal_bus_apb_pairs[i][1], 0);
    }
    __kelo_critical_exit(__kelo_critical_info);
}

/* For APB ids: enabled with every bit of the mask and none held in reset. */
static void kelo_hal_bus_check_owned(KeloHalBusRegisters regs, uint32_t mask) {
    // AHB peripherals may be enabled or disabled repeatedly. Nothing counts the calls, so one
    // disable turns the peripheral off for all its users.
    if(!regs.apb) return;
    kelo_check((chip_reg_read(regs.enable) & mask) == mask);
    kelo_check((chip_reg_read(regs.reset) & mask) == 0);
}

typedef enum {
    KeloHalBusChangeEnable,
    KeloHalBusChangeReset,
    KeloHalBusChangeDisable,
} KeloHalBusChange;

/* One change of a peripheral's clock and reset bits, in one critical section. */
static void kelo_hal_bus_change(KeloHalBus bus, KeloHalBusChange change) {
    // Must come before the table lookup: KeloHalBusMAX itself would already read past the end.
    kelo_check(bus < KeloHalBusMAX);
    uint32_t mask = kelo_hal_bus_masks[bus];
    // Ids without a bit, such as the AHB group ids, KeloHalBusPKA and KeloHalBusOTFDEC1, make the
    // call do nothing.
    if(mask == 0) return;
    __KeloCriticalInfo __kelo_critical_info = __kelo_critical_enter();
    KeloHalBusRegisters regs = kelo_hal_bus_registers(bus);
    switch(change) {
    case KeloHalBusChangeEnable:
        if(regs.apb) {
            // Tested inside the critical section that also sets the bits, so two callers cannot
            // both find the peripheral free.
            kelo_check((chip_reg_read(regs.enable) & mask) == 0);
            kelo_check((chip_reg_read(regs.reset) & mask) == mask);
        }
        chip_reg_set_bits(regs.enable, mask);
        (void)chip_reg_read(regs.enable); /* the clock must run before the next access */
        // Released last, once the clock is running.
        chip_reg_clear_bits(regs.reset, mask);
        break;
    case KeloHalBusChangeReset:
        kelo_hal_bus_check_owned(regs, mask);
        // A pulse with the clock left on: the peripheral loses its settings but stays enabled and
        // owned.
        chip_reg_set_bits(regs.reset, mask);
        chip_reg_clear_bits(regs.reset, mask);
        break;
    case KeloHalBusChangeDisable:
        kelo_hal_bus_check_owned(regs, mask);
        /* Back to held in reset and unclocked: the state the next enable expects. */
        chip_reg_set_bits(regs.reset, mask);
        chip_reg_clear_bits(regs.enable, mask);
        break;
    }
    __kelo_critical_exit(__kelo_critical_info);
}

void kelo_hal_bus_enable(KeloHalBus bus) {
    kelo_hal_bus_change(bus, KeloHalBusChangeEnable);
}

void kelo_hal_bus_reset(KeloHalBus bus) {
    kelo_hal_bus_change(bus, KeloHalBusChangeReset);
}

void kelo_hal_bus_disable(KeloHalBus bus) {
    kelo_hal_bus_change(bus, KeloHalBusChangeDisable);
}
