/*
 * Host side of the kernel: how the virtual device and the tests drive the simulated CPU.
 *
 * Only sim/ and tests/ include this header; the firmware never does.
 *
 * - Clock mode: real time follows the host's monotonic clock; virtual time moves only when every task
 *   is blocked (or a spin step burns time), jumping to the next deadline. Stepped time is virtual time
 *   that never passes the step limit (0 at the start): once time stands at the limit with every task
 *   blocked (or a spin needs time), the CPU pauses and runs only host calls until the limit is raised.
 * - Host calls: functions that host threads (a control socket) hand to the simulated CPU, run there
 *   like an interrupt at the kernel's level, in the order posted.
 * - External sources: host threads that may raise interrupt lines later (console reader, peers). While
 *   one is registered, an idle CPU in virtual time waits for it instead of reporting a deadlock.
 * - Deadlock: every task blocked for ever, nothing due, no interrupt pending and no external source.
 *   The report lists each task with what it waits on; the default handler prints it to stderr and exits
 *   with RtosHostExitDeadlock (the handler may end the scheduler instead; if it returns, the same).
 */
#pragma once

#include <stdint.h>

#include "cpu.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
    RtosHostTimeReal = 0,
    RtosHostTimeVirtual = 1,
    RtosHostTimeStepped = 2,
} RtosHostTimeMode;

enum {
    RtosHostExitHalt = CpuHaltStatusCrash, /* the crash routine halted the CPU */
    RtosHostExitDeadlock = 11,             /* every task blocked for ever */
};

typedef void (*RtosHostDeadlockHandler)(const char* report, void* context);
typedef void (*RtosHostHaltHandler)(int exit_status, void* context);

/* Set before rtos_scheduler_start; the mode applies to the whole process run. Virtual and stepped time
 * set then start at 0, however long the process ran before (alarms already added keep their distance
 * from now), so a run never depends on how busy the host was. */
void rtos_host_set_time_mode(RtosHostTimeMode mode);
RtosHostTimeMode rtos_host_get_time_mode(void);

/* The time in nanoseconds: simulated (from 0 at the mode switch), or real since the process started. */
uint64_t rtos_host_time_ns(void);

/* Calls function(context) once simulated time reaches the deadline, on the simulated CPU in handler mode
 * at the kernel's interrupt level (like the tick): the way time-paced models (a sample clock, a line
 * rate) act while every task sleeps. Any number may be pending; returns an id for cancelling. Only
 * from the simulated CPU, or before the scheduler starts. */
uint32_t rtos_host_alarm_add(uint64_t deadline_ns, void (*function)(void* context), void* context);
void rtos_host_alarm_cancel(uint32_t id); /* an alarm that already ran or an unknown id: nothing */

/* Stepped time: simulated time moves up to the limit and no further (a pause is no deadlock). From the
 * simulated CPU, or before the scheduler starts. */
void rtos_host_step_limit_set(uint64_t limit_ns);

/* Calls function(context) on the simulated CPU in handler mode at the kernel's interrupt level (like an
 * alarm), from any host thread or the CPU; calls run in the order posted. Real and virtual time: at the
 * next kernel entry where the tick could run, or as soon as the CPU idles. Stepped time: only while the
 * CPU pauses at the step limit, so they apply at points that do not depend on the host's timing; a call
 * posted while a pause runs its calls waits for the next pause. */
void rtos_host_call(void (*function)(void* context), void* context);
/* The same, but in stepped time too at the next kernel entry where the tick could run, ahead of the
 * calls that wait for the pause: for what only looks at the models, or ends a run, while stepped time
 * runs towards its limit. Where it lands in simulated time depends on the host's timing. */
void rtos_host_call_at_once(void (*function)(void* context), void* context);

/* The handler gets the report before the process exits; the text stays valid until the next report, so a
 * handler may also end the scheduler (rtos_scheduler_end) and read it afterwards. */
void rtos_host_set_deadlock_handler(RtosHostDeadlockHandler handler, void* context);
/* Called by cpu_halt before the process exits; a test can take over (it must not return then). */
void rtos_host_set_halt_handler(RtosHostHaltHandler handler, void* context);

void rtos_host_external_source_add(void);
void rtos_host_external_source_remove(void);

/* Host code on the simulated CPU that holds a host lock the other tasks take too (the models' lock of
 * chip::HostAccess) marks the stretch with these (nesting counts): every task runs on the CPU's one host
 * thread, so another task switched to meanwhile would walk into the lock as its owner. A task switch
 * inside such a stretch is a fault of the host code: the process aborts at the switch with a message.
 * From a host thread beside the CPU, or while no scheduler runs: no effect. */
void rtos_host_no_switch_enter(void);
void rtos_host_no_switch_exit(void);

/* Records what the calling task blocks on, for the deadlock report (the kernel sets it itself for
 * its own objects; layers above may name their objects). */
void rtos_host_name_object(const void* object, const char* name);

#ifdef __cplusplus
}
#endif
