/*
 * The memory manager: one first-fit heap over the board's heap region.
 *
 * Every block is zero-filled when it is handed out and again when it is released. Allocation never
 * returns NULL: running out crashes with "out of memory", a zero-size request with "malloc(0)", and
 * allocation or release in an interrupt with "memmgt in ISR". A release of a block that is not
 * allocated crashes with "FreeRTOS Assert".
 *
 * The standard allocation calls of the firmware (malloc, free, calloc, realloc, strdup) are linked to
 * this heap. A per-thread trace can account for what each thread still holds.
 */
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "kelo_base.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The allocator itself, also used by the kernel layer. */
void* pvPortMalloc(size_t size);
void vPortFree(void* pointer);

/* The region size; an assertion failure before the heap is set up (the first allocation). */
size_t xPortGetTotalHeapSize(void);
size_t xPortGetFreeHeapSize(void);
size_t xPortGetMinimumEverFreeHeapSize(void);

size_t memmgr_get_total_heap(void);
size_t memmgr_get_free_heap(void);
size_t memmgr_get_minimum_free_heap(void);

/* The largest free block, header included; 0 when there is none. */
size_t memmgr_heap_get_max_free_block(void);

/* One line "A %p S %lu\r\n" per free block (header address, size with header) to stdout. */
void memmgr_heap_printf_free_blocks(void);

/* From the hardware layer's pool, else from the heap. For memory that is never released. */
void* memmgr_alloc_from_pool(size_t size);
size_t memmgr_pool_get_free(void);
size_t memmgr_pool_get_max_block(void);

/* Tracing a traced thread again, or dropping the trace of an untraced one, is a check failure. */
void memmgr_heap_enable_thread_trace(KeloThreadId thread_id);
void memmgr_heap_disable_thread_trace(KeloThreadId thread_id);
/* Bytes (whole blocks) the thread allocated while traced and that are still allocated;
 * 0xFFFFFFFF when the thread is not traced. */
size_t memmgr_heap_get_thread_memory(KeloThreadId thread_id);

#ifdef __cplusplus
}
#endif
