// The first-fit heap: block sizes, splitting, merging, realloc, crashes, trace.
#include <gtest/gtest.h>
#include <memmgr.h>
#include <rtos_host.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "kernel_fixture.h"

// By the linker's wrap convention __real_malloc is the host's allocator, while a plain malloc in
// these tests reaches the heap under test.
extern "C" void* __real_malloc(size_t size);
extern "C" char* __wrap_strdup(const char* text);

namespace {

// The top bit of a block's size word marks it as in use, so expected sizes are combined with it
// before comparing.
constexpr uint32_t kAllocatedBit = 0x80000000U;

// Reads the 32-bit size word that ends directly before the payload. The allocated bit is left in
// the result. The pointer must come from the heap under test: null or host memory has no such
// word.
uint32_t block_size_of(const void* pointer) {
    uint32_t size = 0;
    std::memcpy(&size, static_cast<const uint8_t*>(pointer) - 4, sizeof(size));
    return size;
}

// Also reads released blocks, which the sanitizer build poisons.
__attribute__((no_sanitize("address"))) bool all_zero(const void* pointer, size_t size) {
    const auto* bytes = static_cast<const uint8_t*>(pointer);
    for(size_t index = 0; index < size; index++) {
        if(bytes[index] != 0) {
            return false;
        }
    }
    return true;
}

TEST(Heap, RegionIsTheBoardsHeap) {
    EXPECT_EQ(memmgr_get_total_heap(), 2272680U);
    EXPECT_EQ(xPortGetTotalHeapSize(), 2272680U);
    EXPECT_LE(memmgr_get_free_heap(), 2272680U - 8U);
    // The minimum is the lowest free size seen so far, so it can equal the current one but not
    // exceed it.
    EXPECT_LE(memmgr_get_minimum_free_heap(), memmgr_get_free_heap());
    EXPECT_EQ(memmgr_pool_get_free(), 0U);
}

// A block is the request plus 8 bytes, rounded up to a multiple of 8: 9 + 8 = 17 becomes 24, and
// 100 + 8 = 108 becomes 112.
struct BlockCase {
    size_t request;
    uint32_t block;
};

class HeapBlockSize : public testing::TestWithParam<BlockCase> {};

TEST_P(HeapBlockSize, TakesHeaderAndAlignment) {
    const size_t free_before = memmgr_get_free_heap();
    void* pointer = malloc(GetParam().request);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(pointer) % 8U, 0U);
    EXPECT_EQ(block_size_of(pointer), GetParam().block | kAllocatedBit);
    // The free size must drop by the whole block, not by the request, and return to its old value
    // after the free.
    EXPECT_EQ(free_before - memmgr_get_free_heap(), GetParam().block);
    // Zeroed memory is a promise of this heap; standard malloc leaves the contents undefined.
    EXPECT_TRUE(all_zero(pointer, GetParam().request));
    free(pointer);
    EXPECT_EQ(memmgr_get_free_heap(), free_before);
}

INSTANTIATE_TEST_SUITE_P(Requests, HeapBlockSize,
                         testing::Values(BlockCase{1, 16}, BlockCase{8, 16}, BlockCase{9, 24}, BlockCase{100, 112}));

// A hole of a known size below a guard block, then a request into it.
struct SplitCase {
    size_t hole_request; // the hole is the block of this request
    size_t request;
    uint32_t expected_block;
};

class HeapSplit : public testing::TestWithParam<SplitCase> {};

TEST_P(HeapSplit, SplitsOnlyWhenMoreThanSixteenBytesRemain) {
    void* hole = malloc(GetParam().hole_request);
    // The guard stays allocated above the hole. Without it the freed hole would merge with the
    // free memory behind it and its size would no longer be known.
    void* guard = malloc(1);
    // Filling the block with a non-zero pattern first makes the zero check after the free
    // meaningful.
    std::memset(hole, 0x5A, GetParam().hole_request);
    free(hole);
    EXPECT_TRUE(all_zero(hole, GetParam().hole_request)) << "a released block is zeroed";

    void* taken = malloc(GetParam().request);
    EXPECT_EQ(taken, hole) << "first fit takes the hole";
    EXPECT_EQ(block_size_of(taken), GetParam().expected_block | kAllocatedBit);
    free(taken);
    free(guard);
}

INSTANTIATE_TEST_SUITE_P(Remainders, HeapSplit,
                         testing::Values(SplitCase{40, 24, 48},   // 48 - 32 leaves 16: whole block
                                         SplitCase{40, 16, 24},   // 48 - 24 leaves 24: split
                                         SplitCase{40, 40, 48})); // exact fit

class HeapMerge : public testing::TestWithParam<bool> {};

// The parameter picks the order. With true the lower block is freed first and the second free has
// to join the hole below it; with false it has to join the hole above it. Both orders must leave
// one hole of 32 + 48 = 80 bytes.
TEST_P(HeapMerge, NeighboursMergeInEitherOrder) {
    void* first = malloc(24);  // block 32
    void* second = malloc(40); // block 48
    void* guard = malloc(1);
    if(GetParam()) {
        free(first);
        free(second);
    } else {
        free(second);
        free(first);
    }
    // The merged hole (80 bytes) holds a request of 72 at the first block's place.
    void* merged = malloc(72);
    EXPECT_EQ(merged, first);
    EXPECT_EQ(block_size_of(merged), 80U | kAllocatedBit);
    free(merged);

    // Measured while the guard still separates the hole from the memory behind it. Freeing the
    // guard must add at least its own 16 bytes to the largest block.
    const size_t largest_before = memmgr_heap_get_max_free_block();
    free(guard);
    EXPECT_GE(memmgr_heap_get_max_free_block(), largest_before + 16U) << "the hole joins the free tail";
}

INSTANTIATE_TEST_SUITE_P(Orders, HeapMerge, testing::Bool());

TEST(Heap, ReallocGrowShrinkZeroAndNull) {
    auto* grown = static_cast<uint8_t*>(malloc(8));
    std::memset(grown, 0xAB, 8);
    // Growing from 8 to 32 bytes must keep the first 8 and clear the other 24.
    grown = static_cast<uint8_t*>(realloc(grown, 32));
    for(size_t index = 0; index < 8; index++) {
        EXPECT_EQ(grown[index], 0xAB);
    }
    EXPECT_TRUE(all_zero(grown + 8, 24)) << "the new tail is zero";

    auto* shrunk = static_cast<uint8_t*>(malloc(32));
    for(size_t index = 0; index < 32; index++) {
        // Values start at 1, so a byte that was cleared instead of copied cannot pass for a right
        // one.
        shrunk[index] = static_cast<uint8_t>(index + 1);
    }
    // Kept for comparing addresses only; realloc has released this block by then.
    void* old = shrunk;
    shrunk = static_cast<uint8_t*>(realloc(shrunk, 8));
    EXPECT_NE(static_cast<void*>(shrunk), old) << "always a new block";
    EXPECT_EQ(block_size_of(shrunk), 16U | kAllocatedBit);
    for(size_t index = 0; index < 8; index++) {
        EXPECT_EQ(shrunk[index], index + 1);
    }

    // Resizing to zero acts as a free: it returns null and gives back the 16-byte block of the
    // 8-byte request. The pointer is dead afterwards, which is why shrunk is not freed at the end.
    const size_t free_before = memmgr_get_free_heap();
    EXPECT_EQ(realloc(shrunk, 0), nullptr);
    EXPECT_EQ(memmgr_get_free_heap(), free_before + 16U);

    // With a null pointer realloc acts as malloc: 10 + 8 = 18 rounds up to 24.
    void* fresh = realloc(nullptr, 10);
    EXPECT_EQ(block_size_of(fresh), 24U | kAllocatedBit);
    EXPECT_TRUE(all_zero(fresh, 10));
    free(fresh);
    free(grown);
}

TEST(Heap, CallocAndStrdup) {
    auto* numbers = static_cast<uint32_t*>(calloc(4, sizeof(uint32_t)));
    EXPECT_EQ(block_size_of(numbers), 24U | kAllocatedBit);
    EXPECT_TRUE(all_zero(numbers, 16));
    // Four letters and the terminator make 5 bytes, and 5 + 8 = 13 rounds up to a block of 16.
    char* copy = strdup("kelo");
    EXPECT_STREQ(copy, "kelo");
    EXPECT_EQ(block_size_of(copy), 16U | kAllocatedBit);
    free(copy);
    free(numbers);
}

TEST(Heap, ForeignMemoryGoesBackToTheHostAllocator) {
    // This block comes from the host's allocator. The heap's free size must stay the same through
    // both calls, so the enlarged block may not be taken from the heap either.
    void* foreign = __real_malloc(64);
    const size_t free_before = memmgr_get_free_heap();
    foreign = realloc(foreign, 128);
    free(foreign);
    EXPECT_EQ(memmgr_get_free_heap(), free_before);
}

struct HeapCrashCase {
    const char* name;
    void (*action)();
    const char* report;
};

void double_free() {
    // The second free meets a block that is no longer marked as allocated and must end in an
    // assertion.
    void* pointer = malloc(16);
    free(pointer);
    free(pointer);
}

void calloc_overflow() {
    // With a 64-bit size_t the count is 2^62 + 1, and four times that is 2^64 + 4, which wraps to
    // 4. The volatile keeps the compiler from working out the value and warning about it or
    // dropping the call.
    volatile size_t count = SIZE_MAX / 4U + 2U;
    calloc(count, 4); // wraps to 4 bytes without the check
}

void malloc_zero() {
    // A request of zero bytes is a crash in this heap, where standard malloc would return null or
    // a unique pointer.
    volatile size_t size = 0;
    malloc(size);
}

void malloc_too_much() {
    // 3 MiB is 3145728 bytes, more than the whole region of 2272680.
    volatile size_t size = 3U * 1024U * 1024U;
    malloc(size);
}

// Through the heap's own entry: the C library's declaration forbids NULL at the call site.
void strdup_null() {
    const char* volatile text = nullptr;
    __wrap_strdup(text);
}

class HeapCrash : public testing::TestWithParam<HeapCrashCase> {};

TEST_P(HeapCrash, EndsInTheCrashReport) {
    EXPECT_EXIT(GetParam().action(), testing::ExitedWithCode(RtosHostExitHalt), GetParam().report);
}

INSTANTIATE_TEST_SUITE_P(Contracts, HeapCrash,
                         testing::Values(HeapCrashCase{"DoubleFree", double_free, "FreeRTOS Assert"},
                                         HeapCrashCase{"CallocOverflow", calloc_overflow, "out of memory"},
                                         HeapCrashCase{"MallocZero", malloc_zero, "malloc\\(0\\)"},
                                         HeapCrashCase{"OutOfMemory", malloc_too_much, "out of memory"},
                                         HeapCrashCase{"StrdupNull", strdup_null, "kelo_check failed"}),
                         [](const testing::TestParamInfo<HeapCrashCase>& info) { return info.param.name; });

TEST(HeapTrace, CountsWhatATracedThreadStillHolds) {
    // An id that is not traced gives 0xFFFFFFFF, which keeps it apart from a traced thread that
    // holds nothing and gives 0.
    EXPECT_EQ(memmgr_heap_get_thread_memory(reinterpret_cast<KeloThreadId>(0x1234)), 0xFFFFFFFFU);

    // The results are collected inside the thread and compared after the kernel run has ended.
    size_t held = 0;
    size_t after_release = 0;
    size_t after_foreign_release = 0;
    kernel_fixture::run([&] {
        KeloThreadId self = rtos_task_current();
        memmgr_heap_enable_thread_trace(self);
        void* kept = malloc(1);
        void* released = malloc(100);
        free(released);
        // The 100-byte request is already freed, so only the 1-byte one counts, as a block of 16.
        held = memmgr_heap_get_thread_memory(self);
        void* handed_over = malloc(8);
        // The peer's priority 17 is above the 16 of this body, so it has run and freed the block
        // before the next line reads the count.
        kernel_fixture::spawn("Peer", 17, [handed_over] { free(handed_over); });
        after_foreign_release = memmgr_heap_get_thread_memory(self);
        free(kept);
        after_release = memmgr_heap_get_thread_memory(self);
        memmgr_heap_disable_thread_trace(self);
    });
    EXPECT_EQ(held, 16U);
    EXPECT_EQ(after_foreign_release, 16U) << "a block freed by another thread no longer counts";
    EXPECT_EQ(after_release, 0U);
}

} // namespace
