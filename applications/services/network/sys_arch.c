/* lwIP's operating-system layer over the core runtime's kernel objects and threads. */
#include <stdarg.h>
#include <stdlib.h>

#include "kelo_check.h"
#include "kelo_hal_random.h"
#include "kelo_kernel.h"
#include "kelo_log.h"
#include "kelo_message_queue.h"
#include "kelo_mutex.h"
#include "kelo_semaphore.h"
#include "kelo_string.h"
#include "kelo_thread.h"
#include "lwip/err.h"
#include "lwip/mem.h"
#include "lwip/stats.h"
#include "lwip/sys.h"
#include "lwip/tcpip.h"

/* Implements the sys_ calls lwIP expects on top of kernel mutexes, semaphores, message queues and
   threads. A lwIP handle is a pointer to the kernel object and goes back to NULL when freed, which
   the validity checks rely on. Timeouts and full or empty queues become lwIP return codes, while
   any other kernel failure stops the system. sys_init must run before the first sys_arch_protect,
   and core-lock checking takes effect once sys_mark_tcpip_thread has recorded the stack's thread. */
#define TAG "LwipGlue"

#define SYS_NETCONN_SEM_TLS_INDEX 0U /* the user slot of every thread */

/* Carries a lwIP thread function and its argument into the kernel's thread entry. Allocated by
   sys_thread_new and freed by the state callback when the thread stops. */
struct SysThread {
    KeloThread* thread;
    lwip_thread_fn function;
    void* arg;
};

/* Recursive, because lwIP may enter a protected section again from inside one. A plain mutex would
   then block its own holder. */
static KeloMutex* sys_protect_mutex = NULL;
/* Written by the stack's thread and read from others; NULL until the stack has marked itself. */
static volatile KeloThreadId sys_tcpip_thread = NULL;

/* The figures are updated from any thread (trypost also from interrupts). */
#define SYS_STATS_UPDATE(statement)                                        \
    do {                                                                   \
        __KeloCriticalInfo __kelo_critical_info = __kelo_critical_enter(); \
        statement;                                                         \
        __kelo_critical_exit(__kelo_critical_info);                        \
    } while(0)

/* lwIP passes 0 for "wait forever", while 0 means "do not wait" to the kernel. Waits asked for by
   lwIP must therefore go through here; the try calls pass the kernel's 0 directly. */
static uint32_t sys_timeout_to_ticks(u32_t timeout_ms) {
    return timeout_ms == 0 ? (uint32_t)KeloWaitForever : kelo_ms_to_ticks(timeout_ms);
}

void sys_init(void) {
    /* A second call stops here instead of replacing a mutex that may be held. */
    kelo_check(sys_protect_mutex == NULL);
    sys_protect_mutex = kelo_mutex_alloc(KeloMutexTypeRecursive);
}

u32_t sys_now(void) {
    /* The value wraps at 32 bits, which lwIP allows for by comparing times through unsigned
       differences. */
    return kelo_get_tick(); /* the tick is 1 ms */
}

sys_prot_t sys_arch_protect(void) {
    kelo_check(kelo_mutex_acquire(sys_protect_mutex, KeloWaitForever) == KeloStatusOk);
    /* The value carries nothing: the recursive mutex counts the nesting, so unprotect ignores what
       it gets back. */
    return 1;
}

void sys_arch_unprotect(sys_prot_t pval) {
    (void)pval;
    kelo_check(kelo_mutex_release(sys_protect_mutex) == KeloStatusOk);
}

/* --- Mutexes ------------------------------------------------------------------------------------------ */

err_t sys_mutex_new(sys_mutex_t* mutex) {
    /* The handle must start as NULL, so creating a mutex over a live one is caught rather than
       leaking it. */
    kelo_check(mutex != NULL && *mutex == NULL);
    *mutex = kelo_mutex_alloc(KeloMutexTypeNormal);
    /* The macro updates both the current count and its peak, which is why it runs in a critical
       section. */
    SYS_STATS_UPDATE(SYS_STATS_INC_USED(mutex));
    return ERR_OK;
}

void sys_mutex_lock(sys_mutex_t* mutex) {
    kelo_check(sys_mutex_valid(mutex));
    kelo_check(kelo_mutex_acquire(*mutex, KeloWaitForever) == KeloStatusOk);
}

void sys_mutex_unlock(sys_mutex_t* mutex) {
    kelo_check(sys_mutex_valid(mutex));
    kelo_check(kelo_mutex_release(*mutex) == KeloStatusOk);
}

void sys_mutex_free(sys_mutex_t* mutex) {
    kelo_check(sys_mutex_valid(mutex));
    kelo_mutex_free(*mutex);
    *mutex = NULL;
    SYS_STATS_UPDATE(SYS_STATS_DEC(mutex.used));
}

/* --- Semaphores --------------------------------------------------------------------------------------- */

err_t sys_sem_new(sys_sem_t* sem, u8_t count) {
    kelo_check(sem != NULL);
    /* The semaphores are binary, so the start count is either 0 (the first wait blocks) or 1 (it
       passes). */
    kelo_check(count <= 1);
    *sem = kelo_semaphore_alloc(1, count);
    SYS_STATS_UPDATE(SYS_STATS_INC_USED(sem));
    return ERR_OK;
}

void sys_sem_signal(sys_sem_t* sem) {
    kelo_check(sys_sem_valid(sem));
    kelo_check(kelo_semaphore_release(*sem) == KeloStatusOk);
}

u32_t sys_arch_sem_wait(sys_sem_t* sem, u32_t timeout) {
    kelo_check(sys_sem_valid(sem));
    KeloStatus status = kelo_semaphore_acquire(*sem, sys_timeout_to_ticks(timeout));
    /* lwIP only tells SYS_ARCH_TIMEOUT from other values, so 1 simply means "taken" and is not a
       measured wait. */
    if(status == KeloStatusOk) return 1;
    /* An unsuccessful wait may end with either status; anything else means a broken semaphore or a
       wrong call. */
    kelo_check(status == KeloStatusErrorTimeout || status == KeloStatusErrorResource);
    return SYS_ARCH_TIMEOUT;
}

void sys_sem_free(sys_sem_t* sem) {
    kelo_check(sys_sem_valid(sem));
    kelo_semaphore_free(*sem);
    *sem = NULL;
    SYS_STATS_UPDATE(SYS_STATS_DEC(sem.used));
}

/* --- Mailboxes ---------------------------------------------------------------------------------------- */

err_t sys_mbox_new(sys_mbox_t* mbox, int size) {
    kelo_check(mbox != NULL);
    kelo_check(size > 0);
    *mbox = kelo_message_queue_alloc((uint32_t)size, sizeof(void*));
    SYS_STATS_UPDATE(SYS_STATS_INC_USED(mbox));
    return ERR_OK;
}

void sys_mbox_post(sys_mbox_t* mbox, void* msg) {
    kelo_check(sys_mbox_valid(mbox));
    /* The address of msg is passed because the queue stores the pointer itself, not what it points
       to. The call blocks until there is room, so the message must stay valid until a receiver has
       dealt with it. */
    kelo_check(kelo_message_queue_put(*mbox, &msg, KeloWaitForever) == KeloStatusOk);
}

err_t sys_mbox_trypost(sys_mbox_t* mbox, void* msg) {
    kelo_check(sys_mbox_valid(mbox));
    /* With no wait, a full queue comes back as a resource error. It is counted in the statistics
       and returned as ERR_MEM, and the message still belongs to the caller. */
    KeloStatus status = kelo_message_queue_put(*mbox, &msg, 0);
    if(status == KeloStatusOk) return ERR_OK;
    kelo_check(status == KeloStatusErrorResource);
    SYS_STATS_UPDATE(SYS_STATS_INC(mbox.err));
    return ERR_MEM;
}

err_t sys_mbox_trypost_fromisr(sys_mbox_t* mbox, void* msg) {
    /* The same path serves interrupts because it never waits and updates the figures in a critical
       section. */
    return sys_mbox_trypost(mbox, msg);
}

u32_t sys_arch_mbox_fetch(sys_mbox_t* mbox, void** msg, u32_t timeout) {
    kelo_check(sys_mbox_valid(mbox));
    void* message = NULL;
    KeloStatus status = kelo_message_queue_get(*mbox, &message, sys_timeout_to_ticks(timeout));
    if(status != KeloStatusOk && status != KeloStatusErrorTimeout && status != KeloStatusErrorResource) {
        kelo_crash("sys_arch_mbox_fetch: unexpected error");
    }
    /* The caller may pass NULL, in which case the message is taken off the queue and dropped.
       After a timeout the output is NULL, never an old value. */
    if(msg) *msg = status == KeloStatusOk ? message : NULL;
    return status == KeloStatusOk ? 1 : SYS_ARCH_TIMEOUT;
}

u32_t sys_arch_mbox_tryfetch(sys_mbox_t* mbox, void** msg) {
    kelo_check(sys_mbox_valid(mbox));
    void* message = NULL;
    KeloStatus status = kelo_message_queue_get(*mbox, &message, 0);
    kelo_check(status == KeloStatusOk || status == KeloStatusErrorResource);
    if(msg) *msg = status == KeloStatusOk ? message : NULL;
    /* Unlike the blocking fetch, success is 0 here, with SYS_MBOX_EMPTY as the only other result. */
    return status == KeloStatusOk ? 0 : SYS_MBOX_EMPTY;
}

void sys_mbox_free(sys_mbox_t* mbox) {
    kelo_check(sys_mbox_valid(mbox));
    kelo_message_queue_free(*mbox);
    *mbox = NULL;
    SYS_STATS_UPDATE(SYS_STATS_DEC(mbox.used));
}

/* --- Threads ------------------------------------------------------------------------------------------ */

static int32_t sys_thread_body(void* context) {
    struct SysThread* wrapper = context;
    /* Many lwIP threads loop for good; when one does return, the thread ends and the state
       callback cleans up. */
    wrapper->function(wrapper->arg);
    return 0;
}

/* The background thread reports the end: the thread record and its wrapper go with it. */
static void sys_thread_state_changed(KeloThread* thread, KeloThreadState state, void* context) {
    /* Earlier state changes are ignored, since the thread still uses its stack and wrapper until
       it has stopped. */
    if(state != KeloThreadStateStopped) return;
    kelo_thread_free(thread);
    free(context);
}

sys_thread_t sys_thread_new(const char* name, lwip_thread_fn function, void* arg, int stack_size, int priority) {
    (void)priority; /* every stack thread runs at the default priority */
    kelo_check(function != NULL);
    kelo_check(stack_size > 0);
    struct SysThread* wrapper = malloc(sizeof(struct SysThread));
    /* The wrapper must be complete before the thread starts, because the new thread may read it at
       once. */
    wrapper->function = function;
    wrapper->arg = arg;
    wrapper->thread = kelo_thread_alloc_ex(name, (uint32_t)stack_size, sys_thread_body, wrapper);
    /* Callback and context are set before the start, so even a thread that ends immediately is
       cleaned up. */
    kelo_thread_set_state_callback(wrapper->thread, sys_thread_state_changed);
    kelo_thread_set_state_context(wrapper->thread, wrapper);
    kelo_thread_start(wrapper->thread);
    return wrapper;
}

/* --- Per-thread netconn semaphores -------------------------------------------------------------------- */

sys_sem_t* sys_arch_netconn_sem_get(void) {
    /* Gives NULL for a thread that has not called sys_arch_netconn_sem_alloc or has already freed
       its semaphore. */
    return kelo_thread_local_storage_pointer_get(kelo_thread_get_current_id(), SYS_NETCONN_SEM_TLS_INDEX);
}

void sys_arch_netconn_sem_alloc(void) {
    KeloThreadId self = kelo_thread_get_current_id();
    if(kelo_thread_local_storage_pointer_get(self, SYS_NETCONN_SEM_TLS_INDEX) != NULL) return;
    /* The slot stores a pointer to the handle, so the handle needs memory that outlives this call.
       It comes from lwIP's heap and must go back through mem_free. */
    sys_sem_t* sem = mem_malloc(sizeof(sys_sem_t));
    if(sem == NULL) kelo_crash("sem != NULL");
    *sem = NULL;
    if(sys_sem_new(sem, 0) != ERR_OK) kelo_crash("err == ERR_OK");
    if(!sys_sem_valid(sem)) kelo_crash("sem invalid");
    kelo_thread_local_storage_pointer_set(self, SYS_NETCONN_SEM_TLS_INDEX, sem);
}

void sys_arch_netconn_sem_free(void) {
    KeloThreadId self = kelo_thread_get_current_id();
    sys_sem_t* sem = kelo_thread_local_storage_pointer_get(self, SYS_NETCONN_SEM_TLS_INDEX);
    if(sem == NULL) return;
    /* The kernel object goes first, while the handle that names it still exists. Clearing the slot
       last lets a later alloc on this thread make a new semaphore. */
    sys_sem_free(sem);
    mem_free(sem);
    kelo_thread_local_storage_pointer_set(self, SYS_NETCONN_SEM_TLS_INDEX, NULL);
}

/* --- Core lock ---------------------------------------------------------------------------------------- */

void sys_mark_tcpip_thread(void) {
    /* Records whichever thread calls it, so it must run on the stack's own thread. */
    sys_tcpip_thread = kelo_thread_get_current_id();
}

void sys_check_core_locking(void) {
    /* Comes first because an interrupt has no thread that could own the lock, so the owner test
       below would mean nothing. */
    if(kelo_kernel_is_irq_or_masked()) kelo_crash("Function called from an ISR");
    if(sys_tcpip_thread == NULL) return; /* the stack is still starting: one thread only */
    /* It is not enough that the lock is held: the calling thread must be its owner. This applies
       to the stack's own thread too. */
    if(!sys_mutex_valid(&lock_tcpip_core) || kelo_mutex_get_owner(lock_tcpip_core) != kelo_thread_get_current_id()) {
        kelo_crash("Function called without core lock");
    }
}

/* --- Diagnostics, assertions, random numbers ---------------------------------------------------------- */

void lwip_glue_log(const char* format, ...) {
    va_list args;
    va_start(args, format);
    KeloString* line = kelo_string_alloc_vprintf(format, args);
    va_end(args);
    /* lwIP's messages often bring their own line ends. They are stripped here, and a message with
       nothing else in it is not logged. */
    kelo_string_trim(line, "\r\n");
    if(!kelo_string_empty(line)) kelo_log_print_format(KeloLogLevelDebug, TAG, "%s", kelo_string_get_cstr(line));
    kelo_string_free(line);
}

void lwip_port_assert(const char* message) {
    kelo_crash(message);
}

uint32_t lwip_port_rand(void) {
    return kelo_hal_random_get();
}
