/*
 * Sets up threads, log and records, then starts the scheduler; both steps first check that no
 * interrupt is active or masked and that the scheduler has not started.
 */
#include "kelo.h"

#include <rtos.h>

#include "kelo_check.h"
#include "kelo_kernel.h"
#include "kelo_log.h"
#include "kelo_record.h"
#include "kelo_thread.h"

static void kelo_check_before_scheduler(void) {
    kelo_check(!kelo_kernel_is_irq_or_masked());
    kelo_check(rtos_scheduler_state() == RtosSchedulerNotStarted);
}

void kelo_init(void) {
    kelo_check_before_scheduler();
    kelo_thread_init();
    kelo_log_init();
    kelo_record_init();
}

void kelo_run(void) {
    kelo_check_before_scheduler();
    rtos_scheduler_start();
}

void kelo_background(void) {
    kelo_thread_scrub();
}
