/*
 * The memory the board offers the memory manager.
 */
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct {
    void* start;
    size_t size_bytes;
} KeloHalMemoryRegion;

enum {
    KeloHalMemoryRegionIdHeap = 0,
};

typedef enum {
    KeloHalMemoryHeapTrackModeNone = 0,
    KeloHalMemoryHeapTrackModeMain = 1,
    KeloHalMemoryHeapTrackModeTree = 2,
    KeloHalMemoryHeapTrackModeAll = 3,
} KeloHalMemoryHeapTrackMode;

/* Index 0 (the heap) only; any other index fails the check. */
const KeloHalMemoryRegion* kelo_hal_memory_get_region(uint32_t index);

/* There is no separate memory pool on this board: NULL and 0. */
void* kelo_hal_memory_alloc(size_t size);
size_t kelo_hal_memory_get_free(void);
size_t kelo_hal_memory_max_pool_block(void);

KeloHalMemoryHeapTrackMode kelo_hal_memory_get_heap_track_mode(void);

#ifdef __cplusplus
}
#endif
