/* Heap figures for the crash report, which may run before the heap exists. */
#pragma once

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The region size, or 0 while the heap is not set up yet. */
size_t memmgr_heap_region_size(void);

#ifdef __cplusplus
}
#endif
