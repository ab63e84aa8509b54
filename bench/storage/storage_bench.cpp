// 8 MiB written and read through the storage client (requests, thread hand-offs, the FAT backend and
// the card model), against the FAT layer alone on the same mounted volume and against a host file, all
// in the same run. Prints the figures and ratios; never fails on a figure.
#include <fat.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "storage_fixture.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr size_t kBytes = 8u << 20;
// Must divide kBytes exactly, because the loops transfer whole chunks: 8388608 / 65536 = 128 calls
// each way.
constexpr size_t kChunk = 64u << 10;

double since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// Both times are in seconds; the report multiplies them by 1e3 for milliseconds.
struct Times {
    double write = 0, read = 0;
};

// Every write sends the same chunk, and the reads land in that same buffer, which the later passes
// use again.
Times through_client(Storage* storage, std::vector<uint8_t>& data) {
    Times t;
    File* file = storage_file_alloc(storage);
    auto start = Clock::now();
    storage_file_open(file, "/ext/client.bin", FSAM_WRITE, FSOM_CREATE_ALWAYS);
    for (size_t done = 0; done < kBytes; done += kChunk) storage_file_write(file, data.data(), kChunk);
    // The close is inside the timed span, so whatever it still has to write out counts towards the
    // write figure.
    storage_file_close(file);
    t.write = since(start);
    start = Clock::now();
    storage_file_open(file, "/ext/client.bin", FSAM_READ, FSOM_OPEN_EXISTING);
    for (size_t done = 0; done < kBytes; done += kChunk) storage_file_read(file, data.data(), kChunk);
    storage_file_close(file);
    t.read = since(start);
    storage_file_free(file);
    return t;
}

// The storage thread waits for a request meanwhile, so the volume it mounted is this thread's alone.
Times through_fat(std::vector<uint8_t>& data) {
    Times t;
    // On the heap, since a FIL can hold a sector buffer and would weigh on this thread's stack.
    FIL* f = new FIL;
    UINT n;
    auto start = Clock::now();
    // Names the volume by its FAT drive number, so these calls skip the storage client and its
    // requests.
    f_open(f, "1:/fat.bin", FA_WRITE | FA_CREATE_ALWAYS);
    for (size_t done = 0; done < kBytes; done += kChunk) f_write(f, data.data(), kChunk, &n);
    f_close(f);
    t.write = since(start);
    start = Clock::now();
    f_open(f, "1:/fat.bin", FA_READ);
    for (size_t done = 0; done < kBytes; done += kChunk) f_read(f, data.data(), kChunk, &n);
    f_close(f);
    t.read = since(start);
    delete f;
    return t;
}

Times through_host(const std::string& path, std::vector<uint8_t>& data) {
    Times t;
    auto start = Clock::now();
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // The negation with the void cast quiets the compiler's warning about an unused result.
    for (size_t done = 0; done < kBytes; done += kChunk) (void)!write(fd, data.data(), kChunk);
    // Without this the write figure could stop at the host's page cache. The read that follows may
    // still be served from that cache.
    fsync(fd);
    close(fd);
    t.write = since(start);
    start = Clock::now();
    fd = open(path.c_str(), O_RDONLY);
    for (size_t done = 0; done < kBytes; done += kChunk) (void)!read(fd, data.data(), kChunk);
    close(fd);
    t.read = since(start);
    // Removed only after the read time is taken, so the deletion is not measured.
    unlink(path.c_str());
    return t;
}

TEST(StorageBench, EightMebibytesThroughTheClient) {
    storage_fixture::Card card = storage_fixture::make_card(storage_fixture::Layout::Normal);
    Times client, fat, host;
    // The figures are captured by reference and outlive the callback. When the run reports failure
    // the test returns before dividing by times that may still be zero.
    if (!storage_fixture::run(card, [&](Storage* storage) {
            std::vector<uint8_t> data(kChunk);
            // The byte pattern repeats every 256 bytes: index 0 gives 3, 1 gives 10, and 37 gives
            // 262, cut to 6.
            for (size_t i = 0; i < kChunk; i++) data[i] = static_cast<uint8_t>(i * 7 + 3);
            client = through_client(storage, data);
            fat = through_fat(data);
            host = through_host(card.dir + "/host.bin", data);
        }))
        return;
    printf("host file 8 MiB: write %.2f ms, read %.2f ms (the reference)\n", host.write * 1e3, host.read * 1e3);
    // Each ratio is a time over a time, so above 1 means slower: 0.040 s against the host's 0.010
    // s prints 40.00 ms (4.00 x host).
    printf("FAT layer 8 MiB on the card model: write %.2f ms (%.2f x host), read %.2f ms (%.2f x host)\n",
           fat.write * 1e3, fat.write / host.write, fat.read * 1e3, fat.read / host.read);
    // Dividing by the FAT layer's time shows the cost the client adds on top of it, apart from the
    // card model's own.
    printf("storage client 8 MiB: write %.2f ms (%.2f x FAT layer, %.2f x host), read %.2f ms (%.2f x FAT layer, "
           "%.2f x host)\n",
           client.write * 1e3, client.write / fat.write, client.write / host.write, client.read * 1e3,
           client.read / fat.read, client.read / host.read);
}

}  // namespace
