/* First-fit heap over the board's heap region, with the standard allocation calls linked to it. */
#include "memmgr.h"

#include <cpu.h>
#include <kelo_hal_memory.h>
#include <libc_port.h>
#include <rtos.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <map>

#include "kelo_check.h"
#include "memmgr_private.h"

namespace {

/* The next free block is kept as a 32-bit offset instead of a pointer, so the header is 8 bytes on a
 * 64-bit host as on the device, and the heap figures match. Offset 0 is NULL. */
struct BlockLink {
    uint32_t pxNextFreeBlock;
    // Size in bytes including this header, a multiple of 8. The top bit marks an allocated block,
    // so it has to be masked off before any arithmetic.
    uint32_t xBlockSize;
};
static_assert(sizeof(BlockLink) == 8, "the block header is 8 bytes");

constexpr size_t kAlignment = 8;
constexpr size_t kHeaderSize = sizeof(BlockLink);
constexpr size_t kMinimumBlockSize = kHeaderSize * 2;
constexpr uint32_t xBlockAllocatedBit = 0x80000000U;

// Head of the free list, which is kept in address order. It lies outside the region and has size
// 0, so no block ever merges into it.
BlockLink xStart;
// End marker in the last aligned header of the region. NULL until prvHeapInit has run, which is
// how the other functions tell whether the heap exists.
BlockLink* pxEnd;
uintptr_t heap_region_start; /* aligned start of the region */
uintptr_t heap_offset_base;  /* one alignment unit below it: no block has offset 0 */
size_t heap_region_size;     /* as the board gives it */
// Sum of all free blocks, their headers included.
size_t xFreeBytesRemaining;
size_t xMinimumEverFreeBytesRemaining;

BlockLink* next_of(const BlockLink* block) {
    return block->pxNextFreeBlock == 0U ? nullptr
                                        : reinterpret_cast<BlockLink*>(heap_offset_base + block->pxNextFreeBlock);
}

void set_next(BlockLink* block, const BlockLink* next) {
    block->pxNextFreeBlock =
        next == nullptr ? 0U : static_cast<uint32_t>(reinterpret_cast<uintptr_t>(next) - heap_offset_base);
}

/* Trace dictionaries; their own nodes come from this heap while the depth is raised. */
template <typename T> struct HeapAllocator {
    using value_type = T;
    HeapAllocator() = default;
    // std::map converts the allocator to its own node type, which needs this constructor.
    template <typename U> HeapAllocator(const HeapAllocator<U>&) {}
    T* allocate(size_t count) { return static_cast<T*>(pvPortMalloc(count * sizeof(T))); }
    void deallocate(T* pointer, size_t) { vPortFree(pointer); }
    // The allocator holds no state, so memory taken through one instance may be released through
    // another.
    template <typename U> bool operator==(const HeapAllocator<U>&) const { return true; }
};

using AddressSizeMap =
    std::map<uintptr_t, uint32_t, std::less<uintptr_t>, HeapAllocator<std::pair<const uintptr_t, uint32_t>>>;
using ThreadMap = std::map<uintptr_t, AddressSizeMap, std::less<uintptr_t>,
                           HeapAllocator<std::pair<const uintptr_t, AddressSizeMap>>>;

// Raw storage instead of a ThreadMap object: prvHeapInit constructs it in place, so a static
// constructor may already allocate, and no later static initialisation resets the dictionary.
alignas(ThreadMap) unsigned char memmgr_heap_thread_dict_storage[sizeof(ThreadMap)];
// Maps a traced thread to its allocations, each an address with its block size.
ThreadMap* memmgr_heap_thread_dict;
// Non-zero while the trace changes or reads its own dictionaries. Raised only with the scheduler
// suspended, so other threads' allocations are not missed.
uint32_t memmgr_heap_thread_trace_depth;

/* Headers are read past the memory marks: a released block's header may lie in poisoned memory, and
 * a double release must still end in the kernel assertion. */
BlockLink header_read(const void* pointer) {
    BlockLink link;
    libc_port_memory_read_unchecked(&link, static_cast<const uint8_t*>(pointer) - kHeaderSize, sizeof(link));
    return link;
}

bool header_is_allocated(const void* pointer) {
    BlockLink link = header_read(pointer);
    // Both halves are needed to match what pvPortMalloc writes: the bit set and no successor. A
    // free block has the bit clear, which is how a double release is noticed.
    return (link.xBlockSize & xBlockAllocatedBit) != 0U && link.pxNextFreeBlock == 0U;
}

// False for every address before the heap is built, and for the end marker itself.
bool heap_contains(const void* pointer) {
    uintptr_t address = reinterpret_cast<uintptr_t>(pointer);
    return pxEnd != nullptr && address >= heap_region_start && address < reinterpret_cast<uintptr_t>(pxEnd);
}

void kernel_assert(bool condition) {
    if(!condition) {
        kelo_crash("FreeRTOS Assert");
    }
}

// Puts a block back at its place by address and merges it with free neighbours that touch it. The
// caller must have the scheduler suspended. The walk always stops, because pxEnd lies above every
// block.
void prvInsertBlockIntoFreeList(BlockLink* pxBlockToInsert) {
    BlockLink* pxIterator = &xStart;
    while(next_of(pxIterator) < pxBlockToInsert) {
        pxIterator = next_of(pxIterator);
    }

    uint8_t* puc = reinterpret_cast<uint8_t*>(pxIterator);
    // Merge with the block below: a free block at 0x100 of size 0x20 absorbs one at 0x120 of size
    // 0x10 and becomes 0x30 long. The merged block then stands in for the inserted one, so it can
    // also join the block above.
    if(puc + pxIterator->xBlockSize == reinterpret_cast<uint8_t*>(pxBlockToInsert)) {
        pxIterator->xBlockSize += pxBlockToInsert->xBlockSize;
        pxBlockToInsert = pxIterator;
    }

    BlockLink* next = next_of(pxIterator);
    puc = reinterpret_cast<uint8_t*>(pxBlockToInsert);
    if(puc + pxBlockToInsert->xBlockSize == reinterpret_cast<uint8_t*>(next)) {
        // The end marker is linked to but never absorbed, or the list would lose its terminator.
        if(next != pxEnd) {
            pxBlockToInsert->xBlockSize += next->xBlockSize;
            set_next(pxBlockToInsert, next_of(next));
        } else {
            set_next(pxBlockToInsert, pxEnd);
        }
    } else {
        set_next(pxBlockToInsert, next);
    }

    // After a merge with the block below both names mean the same block, and linking it would make
    // it its own successor.
    if(pxIterator != pxBlockToInsert) {
        set_next(pxIterator, pxBlockToInsert);
    }
}

// Lays out one free block followed by the end marker. A region at 0x1004 of 0x100 bytes is aligned
// to 0x1008, the marker lands at 0x10F8, and the first block is 0xF0 bytes long.
void prvHeapInit() {
    const KeloHalMemoryRegion* region = kelo_hal_memory_get_region(KeloHalMemoryRegionIdHeap);
    kelo_check(region != nullptr && region->start != nullptr && region->size_bytes > kMinimumBlockSize * 2);

    uintptr_t start = reinterpret_cast<uintptr_t>(region->start);
    size_t size = region->size_bytes;
    uintptr_t aligned = (start + kAlignment - 1) & ~(uintptr_t)(kAlignment - 1);
    size -= aligned - start;

    // Has to be set before the first set_next, which computes offsets from it. The first block
    // thus gets offset 8.
    heap_offset_base = aligned - kAlignment;
    set_next(&xStart, reinterpret_cast<BlockLink*>(aligned));
    xStart.xBlockSize = 0;

    uintptr_t end = (aligned + size - kHeaderSize) & ~(uintptr_t)(kAlignment - 1);
    BlockLink* first = reinterpret_cast<BlockLink*>(aligned);
    libc_port_memory_unpoison(first, end + kHeaderSize - aligned);
    pxEnd = reinterpret_cast<BlockLink*>(end);
    pxEnd->xBlockSize = 0;
    set_next(pxEnd, nullptr);

    first->xBlockSize = static_cast<uint32_t>(end - aligned);
    set_next(first, pxEnd);
    // Only headers stay accessible; the payload is opened piece by piece as blocks are handed out.
    libc_port_memory_poison(first + 1, first->xBlockSize - kHeaderSize);

    heap_region_start = aligned;
    heap_region_size = region->size_bytes;
    xFreeBytesRemaining = first->xBlockSize;
    xMinimumEverFreeBytesRemaining = first->xBlockSize;

    // Comes last because the map's nodes are drawn from the heap set up above.
    memmgr_heap_thread_dict = new(memmgr_heap_thread_dict_storage) ThreadMap();
}

/* Scheduler suspension keeps other threads out; before the scheduler starts it only counts. */
struct SchedulerSuspension {
    SchedulerSuspension() { rtos_scheduler_suspend(); }
    ~SchedulerSuspension() { rtos_scheduler_resume(); }
    SchedulerSuspension(const SchedulerSuspension&) = delete;
    SchedulerSuspension& operator=(const SchedulerSuspension&) = delete;
};

// Declare it after a SchedulerSuspension: destructors run in reverse order, so the depth drops
// again before other threads can run.
struct TraceDepth {
    TraceDepth() { memmgr_heap_thread_trace_depth++; }
    ~TraceDepth() { memmgr_heap_thread_trace_depth--; }
    TraceDepth(const TraceDepth&) = delete;
    TraceDepth& operator=(const TraceDepth&) = delete;
};

// The traced allocations of the calling thread; NULL when it is not traced or when the trace itself is
// at work (its own dictionary allocations are never traced). The lookup allocates nothing.
AddressSizeMap* memmgr_current_thread_trace() {
    RtosTask* thread = rtos_task_current();
    // The depth test ends the recursion: adding a dictionary node calls pvPortMalloc, which calls
    // the trace again.
    if(thread == nullptr || memmgr_heap_thread_trace_depth != 0U) {
        return nullptr;
    }
    auto found = memmgr_heap_thread_dict->find(reinterpret_cast<uintptr_t>(thread));
    return found != memmgr_heap_thread_dict->end() ? &found->second : nullptr;
}

// Records the block size, not the request: 10 bytes asked for are listed as 24.
void traceMALLOC(void* address, size_t size) {
    AddressSizeMap* trace = memmgr_current_thread_trace();
    if(trace != nullptr) {
        TraceDepth depth;
        (*trace)[reinterpret_cast<uintptr_t>(address)] = static_cast<uint32_t>(size);
    }
}

void traceFREE(void* address, size_t size) {
    (void)size;
    AddressSizeMap* trace = memmgr_current_thread_trace();
    if(trace != nullptr) {
        TraceDepth depth;
        // Looks only in the calling thread's entry. A block allocated by another thread stays
        // listed there, and memmgr_heap_get_thread_memory filters it out.
        trace->erase(reinterpret_cast<uintptr_t>(address));
    }
}

// The first allocation builds the heap, so no explicit start-up call is needed.
void heap_ensure() {
    if(pxEnd == nullptr) {
        SchedulerSuspension suspension;
        prvHeapInit();
    }
}

void memmgr_check_not_in_isr() {
    // Suspending the scheduler does not hold off interrupts, so a handler could meet a
    // half-changed free list.
    if(cpu_ipsr() != 0U) {
        kelo_crash("memmgt in ISR");
    }
}

} // namespace

extern "C" {

// Returns zeroed memory aligned to 8 bytes and never NULL: a size of 0 or an exhausted heap ends
// in a crash. Callers such as the thread list depend on the zeroing.
void* pvPortMalloc(size_t xWantedSize) {
    memmgr_check_not_in_isr();
    heap_ensure();

    const char* failure = nullptr;
    void* pvReturn = nullptr;
    {
        SchedulerSuspension suspension;
        size_t wanted = 0;
        // A size with this bit set would collide with the allocated mark.
        if((xWantedSize & xBlockAllocatedBit) != 0U) {
            failure = "out of memory";
        } else if(xWantedSize == 0U) {
            failure = "malloc(0)";
        } else {
            // Adds the header and rounds up to 8: requests of 1 to 8 bytes take 16, and 9 takes
            // 24.
            wanted = (xWantedSize + kHeaderSize + kAlignment - 1) & ~(kAlignment - 1);
            if(wanted > xFreeBytesRemaining) {
                failure = "out of memory";
            }
        }

        if(failure == nullptr) {
            BlockLink* pxPreviousBlock = &xStart;
            BlockLink* pxBlock = next_of(&xStart);
            // Takes the first block that is large enough. Only pxEnd has no successor, so a failed
            // search stops there.
            while(pxBlock->xBlockSize < wanted && next_of(pxBlock) != nullptr) {
                pxPreviousBlock = pxBlock;
                pxBlock = next_of(pxBlock);
            }

            // Possible even though the total sufficed, when the free bytes are spread over blocks
            // that are each too small.
            if(pxBlock == pxEnd) {
                failure = "out of memory";
            } else {
                pvReturn = reinterpret_cast<uint8_t*>(pxBlock) + kHeaderSize;
                set_next(pxPreviousBlock, next_of(pxBlock));

                // Splits only if more than 16 bytes remain. For a wanted size of 24, a block of 64
                // leaves a free block of 40, while a block of 40 is handed out whole.
                if(pxBlock->xBlockSize - wanted > kMinimumBlockSize) {
                    BlockLink* pxNewBlockLink =
                        reinterpret_cast<BlockLink*>(reinterpret_cast<uint8_t*>(pxBlock) + wanted);
                    // The new header lies in what was poisoned payload.
                    libc_port_memory_unpoison(pxNewBlockLink, kHeaderSize);
                    pxNewBlockLink->xBlockSize = static_cast<uint32_t>(pxBlock->xBlockSize - wanted);
                    pxBlock->xBlockSize = static_cast<uint32_t>(wanted);
                    prvInsertBlockIntoFreeList(pxNewBlockLink);
                }

                // Uses the size after a possible split, so slack in an unsplit block counts as
                // used.
                xFreeBytesRemaining -= pxBlock->xBlockSize;
                if(xFreeBytesRemaining < xMinimumEverFreeBytesRemaining) {
                    xMinimumEverFreeBytesRemaining = xFreeBytesRemaining;
                }

                const uint32_t block_size = pxBlock->xBlockSize;
                pxBlock->xBlockSize |= xBlockAllocatedBit;
                set_next(pxBlock, nullptr);
                // Must follow the unlinking and marking: recording may allocate a node through
                // this same function, which needs a consistent free list.
                traceMALLOC(pvReturn, block_size);
            }
        }
    }

    // Raised out here so that the scheduler has been resumed before the crash.
    if(failure != nullptr) {
        kelo_crash(failure);
    }

    kernel_assert((reinterpret_cast<uintptr_t>(pvReturn) & (kAlignment - 1)) == 0U);
    libc_port_memory_unpoison(pvReturn, xWantedSize);
    // Needed although vPortFree clears payloads: headers absorbed by merging keep their old
    // values, and the region is not cleared at start-up.
    memset(pvReturn, 0, xWantedSize);
    return pvReturn;
}

void vPortFree(void* pv) {
    memmgr_check_not_in_isr();
    if(pv == nullptr) {
        return;
    }

    // Checked before the header is changed, so a second release of the same block stops here.
    kernel_assert(header_is_allocated(pv));
    BlockLink* pxLink = reinterpret_cast<BlockLink*>(static_cast<uint8_t*>(pv) - kHeaderSize);
    pxLink->xBlockSize &= ~xBlockAllocatedBit;

    SchedulerSuspension suspension;
    kelo_assert(heap_contains(pv));
    kelo_assert(pxLink->xBlockSize >= kHeaderSize);
    kelo_assert(pxLink->xBlockSize - kHeaderSize < heap_region_size);

    xFreeBytesRemaining += pxLink->xBlockSize;
    // Erasing the entry may release a dictionary node through this function. That nested call
    // completes on its own, as this block is not in the free list yet.
    traceFREE(pv, pxLink->xBlockSize);
    // The slack beyond the original request may still be poisoned, and the clearing covers it too.
    libc_port_memory_unpoison(pv, pxLink->xBlockSize - kHeaderSize);
    memset(pv, 0, pxLink->xBlockSize - kHeaderSize);
    libc_port_memory_poison(pv, pxLink->xBlockSize - kHeaderSize);
    prvInsertBlockIntoFreeList(pxLink);
}

size_t xPortGetTotalHeapSize(void) {
    kelo_assert(pxEnd != nullptr);
    return heap_region_size;
}

// A total over all free blocks, so one request of this size can still fail;
// memmgr_heap_get_max_free_block gives the largest single block.
size_t xPortGetFreeHeapSize(void) {
    return xFreeBytesRemaining;
}

size_t xPortGetMinimumEverFreeHeapSize(void) {
    return xMinimumEverFreeBytesRemaining;
}

// Gives 0 before the heap is built, where xPortGetTotalHeapSize fails its assertion.
size_t memmgr_heap_region_size(void) {
    return pxEnd != nullptr ? heap_region_size : 0U;
}

size_t memmgr_get_total_heap(void) {
    return xPortGetTotalHeapSize();
}

size_t memmgr_get_free_heap(void) {
    return xPortGetFreeHeapSize();
}

size_t memmgr_get_minimum_free_heap(void) {
    return xPortGetMinimumEverFreeHeapSize();
}

size_t memmgr_heap_get_max_free_block(void) {
    size_t largest = 0;
    SchedulerSuspension suspension;
    // The NULL test covers a heap not yet built, which yields 0. The result includes the header: a
    // block of 64 serves at most 56 bytes.
    for(BlockLink* block = next_of(&xStart); block != nullptr && block != pxEnd; block = next_of(block)) {
        if(block->xBlockSize > largest) {
            largest = block->xBlockSize;
        }
    }
    return largest;
}

typedef struct {
    void* addr;
    size_t size;
} MemmgrHeapBlockInfo;

// Copies the list with the scheduler suspended and prints only after it has resumed. The copy is
// made after its own buffer is allocated, so it shows the heap with that buffer in use.
void memmgr_heap_printf_free_blocks(void) {
    MemmgrHeapBlockInfo* blocks = nullptr;
    size_t filled = 0;
    {
        SchedulerSuspension suspension;
        size_t count = 0;
        for(BlockLink* block = next_of(&xStart); block != nullptr && block != pxEnd; block = next_of(block)) {
            count++;
        }
        /* One spare entry: this allocation may split one more block. */
        blocks = static_cast<MemmgrHeapBlockInfo*>(pvPortMalloc((count + 1) * sizeof(MemmgrHeapBlockInfo)));
        for(BlockLink* block = next_of(&xStart); block != nullptr && block != pxEnd && filled < count + 1;
            block = next_of(block)) {
            blocks[filled].addr = block;
            blocks[filled].size = block->xBlockSize;
            filled++;
        }
    }
    for(size_t index = 0; index < filled; index++) {
        printf("A %p S %lu\r\n", blocks[index].addr, (unsigned long)blocks[index].size);
    }
    vPortFree(blocks);
}

// Prefers the pool and falls back to the heap, where exhaustion is a crash and not a NULL result.
void* memmgr_alloc_from_pool(size_t size) {
    void* memory = kelo_hal_memory_alloc(size);
    if(memory == nullptr) {
        memory = pvPortMalloc(size);
    }
    return memory;
}

size_t memmgr_pool_get_free(void) {
    return kelo_hal_memory_get_free();
}

size_t memmgr_pool_get_max_block(void) {
    return kelo_hal_memory_max_pool_block();
}

void memmgr_heap_enable_thread_trace(KeloThreadId thread_id) {
    heap_ensure();
    SchedulerSuspension suspension;
    TraceDepth depth;
    auto inserted = memmgr_heap_thread_dict->try_emplace(reinterpret_cast<uintptr_t>(thread_id));
    // Tracing a thread twice is a check failure. Blocks it allocated earlier are not counted.
    kelo_check(inserted.second);
}

void memmgr_heap_disable_thread_trace(KeloThreadId thread_id) {
    kelo_check(pxEnd != nullptr);
    SchedulerSuspension suspension;
    TraceDepth depth;
    // Drops the records, not the blocks they describe. A thread that was not traced is a check
    // failure.
    kelo_check(memmgr_heap_thread_dict->erase(reinterpret_cast<uintptr_t>(thread_id)) == 1U);
}

// Returns 0xFFFFFFFF for an untraced thread, while 0 means traced but holding nothing. Sums block
// sizes: live requests of 10 and 100 bytes give 24 + 112 = 136.
size_t memmgr_heap_get_thread_memory(KeloThreadId thread_id) {
    if(pxEnd == nullptr) {
        return 0xFFFFFFFFU;
    }
    SchedulerSuspension suspension;
    TraceDepth depth;
    auto found = memmgr_heap_thread_dict->find(reinterpret_cast<uintptr_t>(thread_id));
    if(found == memmgr_heap_thread_dict->end()) {
        return 0xFFFFFFFFU;
    }
    size_t total = 0;
    for(const auto& [address, size] : found->second) {
        /* A block released by another thread is still listed: count it only while allocated. */
        if(address != 0U && header_is_allocated(reinterpret_cast<const void*>(address))) {
            total += size;
        }
    }
    return total;
}

/* The standard allocation calls of every object linked with the heap wrapping. */

void* __wrap_malloc(size_t size) {
    return pvPortMalloc(size);
}

/* A block from outside this heap (libc_port.h: foreign memory) goes back where it came from instead
 * of failing the header assertion. */
void __wrap_free(void* pointer) {
    if(pointer != nullptr && !heap_contains(pointer)) {
        libc_port_foreign_free(pointer);
        return;
    }
    vPortFree(pointer);
}

void* __wrap_calloc(size_t count, size_t size) {
    size_t total = 0;
    /* A wrapped product would hand out a small block for a large request. */
    if(__builtin_mul_overflow(count, size, &total)) {
        kelo_crash("out of memory");
    }
    // The block is already zeroed. A product of 0 crashes just as malloc(0) does.
    return pvPortMalloc(total);
}

void* __wrap_realloc(void* pointer, size_t size) {
    // Comes before the size test, so a foreign block is passed on even with size 0.
    if(pointer != nullptr && !heap_contains(pointer)) {
        return libc_port_foreign_realloc(pointer, size);
    }
    // Also covers a NULL pointer with size 0, which returns NULL where malloc(0) would crash.
    if(size == 0U) {
        vPortFree(pointer);
        return nullptr;
    }
    // Always moves to a new block, even when shrinking, so both must fit in the heap at once and
    // the old pointer is invalid afterwards.
    void* result = pvPortMalloc(size);
    if(pointer != nullptr) {
        kernel_assert(header_is_allocated(pointer));
        // The old request is not stored, only the block size: a request of 10 has 16 usable bytes,
        // so growing it to 40 copies 16.
        size_t old_usable = (header_read(pointer).xBlockSize & ~xBlockAllocatedBit) - kHeaderSize;
        /* The slack past the old request is poisoned but zero: copying it is harmless. */
        libc_port_memory_unpoison(pointer, old_usable);
        memcpy(result, pointer, size < old_usable ? size : old_usable);
        vPortFree(pointer);
    }
    return result;
}

char* __wrap_strdup(const char* text) {
    // NULL is a check failure, so callers substitute an empty string, which still takes a 16-byte
    // block.
    kelo_check(text != nullptr);
    size_t length = strlen(text) + 1U;
    char* copy = static_cast<char*>(pvPortMalloc(length));
    memcpy(copy, text, length);
    return copy;
}

} // extern "C"
