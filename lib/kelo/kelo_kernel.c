/* Kernel state, critical sections and time over the host kernel and the simulated core. */
#include "kelo_kernel.h"

#include <cpu.h>
#include <kelo_hal_cortex.h>
#include <rtos.h>

#include "kelo_check.h"

static bool kelo_kernel_is_irq(void) {
    return cpu_ipsr() != 0U;
}

bool kelo_kernel_is_irq_or_masked(void) {
    if(kelo_kernel_is_irq()) {
        return true;
    }
    return rtos_scheduler_state() != RtosSchedulerNotStarted && cpu_irq_is_disabled();
}

bool kelo_kernel_is_running(void) {
    return rtos_scheduler_state() == RtosSchedulerRunning;
}

uint32_t kelo_kernel_get_tick_frequency(void) {
    return RTOS_TICK_HZ;
}

__KeloCriticalInfo __kelo_critical_enter(void) {
    __KeloCriticalInfo info = {
        .isrm = 0U,
        .from_isr = kelo_kernel_is_irq() || cpu_irq_is_disabled(),
        .kernel_running = kelo_kernel_is_running(),
    };

    if(info.from_isr) {
        info.isrm = rtos_critical_enter_from_isr();
    } else if(info.kernel_running) {
        rtos_critical_enter();
    } else {
        cpu_irq_disable();
    }
    return info;
}

void __kelo_critical_exit(__KeloCriticalInfo info) {
    if(info.from_isr) {
        rtos_critical_exit_from_isr(info.isrm);
    } else if(info.kernel_running) {
        rtos_critical_exit();
    } else {
        cpu_irq_enable();
    }
}

uint32_t kelo_get_tick(void) {
    if(kelo_kernel_is_irq_or_masked()) {
        return rtos_tick_count_from_isr();
    }
    return rtos_tick_count();
}

uint32_t kelo_ms_to_ticks(uint32_t milliseconds) {
    return milliseconds;
}

void kelo_delay_tick(uint32_t ticks) {
    kelo_check(!kelo_kernel_is_irq_or_masked());
    kelo_check(rtos_task_current() != rtos_task_idle_handle());
    if(ticks == 0U) {
        rtos_yield();
    } else {
        rtos_task_delay(ticks);
    }
}

void kelo_delay_ms(uint32_t milliseconds) {
    if(!kelo_kernel_is_irq() && !cpu_irq_is_disabled() && kelo_kernel_is_running()) {
        /* The current tick is already partly gone: one more keeps the sleep at least as long as asked.
         * The top two values are left as they are so the sum cannot wrap. */
        if(milliseconds > 0U && milliseconds < 0xFFFFFFFEU) {
            milliseconds++;
        }
        kelo_delay_tick(kelo_ms_to_ticks(milliseconds));
    } else if(milliseconds > 0U) {
        for(uint32_t index = 0; index < milliseconds; index++) {
            kelo_delay_us(1000U);
        }
    }
}

void kelo_delay_us(uint32_t microseconds) {
    kelo_hal_cortex_delay_us(microseconds);
}
