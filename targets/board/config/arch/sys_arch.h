/*
 * lwIP's operating-system layer over the kernel objects of the core runtime (the sources live in the
 * network service, applications/services/network/sys_arch.c).
 *
 * Contract: mutexes are normal (not recursive) kernel mutexes, semaphores are binary, mailboxes are
 * message queues of pointers. A handle is empty (invalid) when it holds NULL. Every kernel-object failure
 * other than a time-out is a broken contract and crashes. Time-outs are milliseconds (1 ms ticks); 0
 * waits without limit. sys_arch_protect takes one recursive mutex, so nested protection in one thread
 * is allowed; it must not be used from an interrupt. The stack thread records itself with
 * sys_mark_tcpip_thread; from then on sys_check_core_locking demands the core lock.
 */
#pragma once

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

struct KeloMutex;
struct KeloSemaphore;
struct KeloMessageQueue;
struct SysThread;

typedef struct KeloMutex* sys_mutex_t;
typedef struct KeloSemaphore* sys_sem_t;
typedef struct KeloMessageQueue* sys_mbox_t;
/* The wrapper of a thread started by sys_thread_new; it frees itself when the thread ends. */
typedef struct SysThread* sys_thread_t;
typedef int sys_prot_t;

#define sys_mutex_valid(mutex) ((mutex) != NULL && *(mutex) != NULL)
#define sys_mutex_set_invalid(mutex) \
    do {                             \
        if((mutex) != NULL) {        \
            *(mutex) = NULL;         \
        }                            \
    } while(0)
#define sys_sem_valid(sem) ((sem) != NULL && *(sem) != NULL)
#define sys_sem_set_invalid(sem) \
    do {                         \
        if((sem) != NULL) {      \
            *(sem) = NULL;       \
        }                        \
    } while(0)
#define sys_mbox_valid(mbox) ((mbox) != NULL && *(mbox) != NULL)
#define sys_mbox_set_invalid(mbox) \
    do {                           \
        if((mbox) != NULL) {       \
            *(mbox) = NULL;        \
        }                          \
    } while(0)

/* The calling thread's netconn semaphore (thread-local slot 0), NULL when it has none. */
sys_sem_t* sys_arch_netconn_sem_get(void);
/* Gives the calling thread a netconn semaphore unless it has one. */
void sys_arch_netconn_sem_alloc(void);
/* Frees the calling thread's netconn semaphore, if any. */
void sys_arch_netconn_sem_free(void);

/* Called first by the stack thread: from then on the core lock is checked. */
void sys_mark_tcpip_thread(void);
/* Crashes when called from an interrupt, or (once the stack thread runs) without the core lock. */
void sys_check_core_locking(void);

#ifdef __cplusplus
}
#endif
