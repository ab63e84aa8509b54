/* "top [interval_ms]": the thread table, refreshed until Ctrl-C (one table with an interval of 0). */
#include <stdio.h>

#include "cli_commands.h"
#include "kelo_kernel.h"
#include "kelo_thread_list.h"
#include "memmgr.h"

#define CLI_TOP_DEFAULT_INTERVAL_MS 1000

void cli_command_top(PipeSide* pipe, KeloString* args, void* context) {
    int interval = CLI_TOP_DEFAULT_INTERVAL_MS;
    /* The default is set again on failure, so the interval does not depend on what the parser left
       in it. */
    if(!args_read_int_and_trim(args, &interval)) interval = CLI_TOP_DEFAULT_INTERVAL_MS;
    KeloThreadList* list = kelo_thread_list_alloc();
    /* The pipe is checked once per table, so with an interval of 5000 a Ctrl-C may take about five
       seconds to act. */
    while(!cli_is_pipe_broken_or_is_etx_next_char(pipe)) {
        kelo_thread_enumerate(list);
        /* The cursor goes home without clearing the screen, and the new table overwrites the old
           one. Each line therefore erases its own tail, and the code after the loop erases rows
           left by threads that are gone. */
        if(interval != 0) printf("\x1b[1;1H");
        /* Whole seconds: 3725 is shown as 1h2m5s. */
        unsigned long uptime = (unsigned long)(kelo_get_tick() / kelo_kernel_get_tick_frequency());
        printf("Threads: %zu, ISR Time: %0.2f%%, Uptime: %luh%lum%lus\x1b[0K\r\n", kelo_thread_list_size(list),
               (double)kelo_thread_list_get_isr_time(list), uptime / 3600UL, (uptime / 60UL) % 60UL, uptime % 60UL);
        printf("Heap: total %zu, free %zu, minimum %zu, max block %zu\x1b[0K\r\n\x1b[0K\r\n", memmgr_get_total_heap(),
               memmgr_get_free_heap(), memmgr_get_minimum_free_heap(), memmgr_heap_get_max_free_block());
        printf("%-17s %-20s %-10s %5s %12s %6s %10s %7s %5s\x1b[0K\r\n", "AppID", "Name", "State", "Prio",
               "Stack start", "Stack", "Stack Min", "Heap", "%CPU");
        for(size_t i = 0; i < kelo_thread_list_size(list); i++) {
            const KeloThreadListItem* item = kelo_thread_list_get_at(list, i);
            printf("%-17s %-20s %-10s %5d   0x%08lx %6lu %10lu %7zu %5.1f\x1b[0K\r\n", item->app_id ? item->app_id : "",
                   item->name ? item->name : "", item->state ? item->state : "", (int)item->priority,
                   (unsigned long)item->stack_address, (unsigned long)item->stack_size,
                   (unsigned long)item->stack_min_free, item->heap, (double)item->cpu);
        }
        printf("\x1b[0J");
        fflush(stdout);
        /* A negative interval also stops after one table; cast to unsigned it would become an
           enormous delay. */
        if(interval <= 0) break;
        kelo_delay_ms((uint32_t)interval);
    }
    kelo_thread_list_free(list);
}
