/*
 * Builds partitioned card images with host tools and runs a test body against a real storage
 * service that uses such an image as its card. make_card fills a Card with the image path and the
 * byte offsets of both partitions; run opens it, starts the threads and records the service needs
 * and passes the storage record to the body. The offsets also let mtype read files from the image
 * without going through the service. Services are started once per process, so later runs go to a
 * child process. publish_shutdown depends on the power record that run creates, so it belongs
 * inside a body.
 */
#include "storage_fixture.h"

#include <board_card_host.h>
#include <gtest/gtest.h>
#include <kelo.h>
#include <kelo_hal_rtc.h>
#include <kelo_hal_sd.h>
#include <kelo_pubsub.h>
#include <kelo_record.h>
#include <kelo_thread.h>
#include <power.h>
#include <rtos.h>
#include <storage_i.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "board_fixture.h"

// The power service's record as the storage service uses it: a channel of PowerEvent.
struct Power {
    KeloPubSub* pubsub;
};

extern "C" KeloPubSub* power_get_pubsub(Power* power) { return power->pubsub; }

namespace storage_fixture {
namespace {

constexpr uint64_t kMiB = 1024 * 1024;
constexpr uint64_t kSector = 512;
Power* g_power = nullptr;
int g_runs = 0;

enum class ExtFormat { Fat, Fat32, Exfat };

// The first partition is the backup, the second takes the rest of the card. The offsets in card
// must already be set and match this table: with an 8 MiB backup the second starts at sector 2048
// + 16384 = 18432, which is byte offset 9 MiB.
void write_partitions(const Card& card, uint64_t card_mib, uint64_t bkp_mib, ExtFormat ext = ExtFormat::Fat) {
    std::string script = "label: dos\nstart=2048, size=" + std::to_string(bkp_mib * kMiB / kSector) +
                         ", type=c\nstart=" + std::to_string(2048 + bkp_mib * kMiB / kSector) + ", type=c\n";
    std::ofstream(card.dir + "/table.sfdisk") << script;
    // Not told to the kernel: for a file, sfdisk would wait a quarter second and sync the whole machine.
    Command made = host("truncate -s " + std::to_string(card_mib) + "M " + card.image +
                        " && sfdisk -q --no-tell-kernel " + card.image + " < " + card.dir + "/table.sfdisk");
    ASSERT_EQ(made.status, 0) << made.output;
    // The 2048 sectors before the first partition are taken off as well: for 48 and 8 MiB this
    // gives 81920 - 2048 = 79872 sectors, or 39 MiB.
    uint64_t ext_sectors = (card_mib - bkp_mib) * kMiB / kSector - 2048;
    // Each partition is formatted as a file of its own and copied into place: mkfs.fat on an offset
    // of the whole image takes sizes from the partition table.
    for (auto [offset, sectors] :
         {std::pair{card.bkp_offset, bkp_mib * kMiB / kSector}, std::pair{card.ext_offset, ext_sectors}}) {
        const std::string part = card.dir + "/part.img";
        // mkfs.fat counts its size in blocks of 1024 bytes, hence half the number of sectors.
        std::string mkfs = "mkfs.fat -S 512 -C " + part + " " + std::to_string(sectors / 2);
        // One sector per cluster gives the 39 MiB partition more than the 65525 clusters that
        // FAT32 needs. The backup keeps the default format.
        if (offset == card.ext_offset && ext == ExtFormat::Fat32)
            mkfs = "mkfs.fat -F 32 -s 1 -S 512 -C " + part + " " + std::to_string(sectors / 2);
        if (offset == card.ext_offset && ext == ExtFormat::Exfat)
            mkfs = "truncate -s " + std::to_string(sectors * kSector) + " " + part + " && mkfs.exfat -c 4K " + part;
        // mkfs.fat -C refuses an existing file, so a leftover is removed first. notrunc keeps the
        // rest of the image, and sparse may skip zero blocks because the new image already reads
        // as zeros there.
        Command formatted = host("rm -f " + part + " && " + mkfs + " > /dev/null && dd if=" + part +
                                 " of=" + card.image + " bs=1M oflag=seek_bytes seek=" + std::to_string(offset) +
                                 " conv=notrunc,sparse status=none && rm " + part);
        ASSERT_EQ(formatted.status, 0) << formatted.output;
    }
}

}  // namespace

Card make_card(Layout layout) {
    Card card;
    card.dir = board_fixture::fresh_state_dir();
    card.image = card.dir + "/card.img";
    card.bkp_offset = 2048 * kSector;
    switch (layout) {
        case Layout::Normal:
            card.ext_offset = card.bkp_offset + 8 * kMiB;
            write_partitions(card, 48, 8);
            break;
        case Layout::Large:
            card.ext_offset = card.bkp_offset + 8 * kMiB;
            write_partitions(card, 264, 8);
            break;
        case Layout::Fat32:
        case Layout::Exfat:
            card.ext_offset = card.bkp_offset + 8 * kMiB;
            write_partitions(card, 48, 8, layout == Layout::Fat32 ? ExtFormat::Fat32 : ExtFormat::Exfat);
            break;
        // The external partition is again 640 - 600 - 1 = 39 MiB; only the backup and the offset
        // behind it grow.
        case Layout::BigBackup:
            card.ext_offset = card.bkp_offset + 600 * kMiB;
            write_partitions(card, 640, 600);
            break;
        case Layout::NoTable: host("truncate -s 16M " + card.image); break;
        case Layout::CorruptTable: {
            host("truncate -s 16M " + card.image);
            // One partition entry whose start and size lie far beyond the 16 MiB card, and the signature.
            std::fstream image(card.image, std::ios::in | std::ios::out | std::ios::binary);
            const unsigned char entry[16] = {0, 0, 0, 0, 0x0c, 0, 0, 0, 0x00, 0x00, 0x00, 0x40, 0x00, 0x00, 0x00, 0x40};
            // The stream is opened for reading and writing together, so these writes change the
            // image in place; opening for output alone would empty it.
            image.seekp(446);
            image.write(reinterpret_cast<const char*>(entry), sizeof(entry));
            image.seekp(510);
            image.write("\x55\xAA", 2);
            break;
        }
    }
    return card;
}

// Returns an empty string on failure, just as for an empty file.
std::string mtype(const Card& card, bool ext, const std::string& path) {
    Command typed = host("MTOOLS_SKIP_CHECK=1 mtype -i " + card.image + "@@" +
                         std::to_string(ext ? card.ext_offset : card.bkp_offset) + " ::" + path);
    return typed.status == 0 ? typed.output : std::string();
}

std::string log_take() { return board_fixture::log_take(); }

void publish_shutdown() {
    PowerEvent event = {PowerEventShutdown};
    kelo_pubsub_publish(g_power->pubsub, &event);
}

namespace {

int32_t background_main(void*) {
    kelo_background();
    return 0;
}

int32_t run_as_main(void* context) {
    (*static_cast<const std::function<void()>*>(context))();
    return 0;
}

}  // namespace

void run_as(const char* appid, const std::function<void()>& body) {
    KeloThread* thread = kelo_thread_alloc_ex("Worker", 8192, run_as_main, const_cast<std::function<void()>*>(&body));
    // The id is set before the start, so the body runs under it from its first call. The join
    // below keeps the borrowed body alive for as long as the thread uses it.
    kelo_thread_set_appid(thread, appid);
    kelo_thread_start(thread);
    kelo_thread_join(thread);
    kelo_thread_free(thread);
}

// Every run after the first of a process re-runs the current test alone in a child process.
static bool run_in_child() {
    const testing::TestInfo* info = testing::UnitTest::GetInstance()->current_test_info();
    // The filter selects just the current test. In the child g_runs starts at 0 again, so the
    // first run there executes its body.
    std::string filter = std::string(info->test_suite_name()) + "." + info->name();
    char self[4096];
    ssize_t length = readlink("/proc/self/exe", self, sizeof(self) - 1);
    if (length <= 0) return false;
    // readlink does not terminate its result; the buffer size passed above leaves room for this
    // byte.
    self[length] = 0;
    // A child that hangs is ended after 300 seconds with a non-zero status, which fails the test
    // and prints the child's output.
    Command child = host("timeout 300 " + std::string(self) + " --gtest_filter=" + filter);
    EXPECT_EQ(child.status, 0) << child.output;
    return true;
}

bool run(const Card& card, const std::function<void(Storage*)>& body) {
    if (g_runs++ > 0) {
        EXPECT_TRUE(run_in_child());
        return false;
    }
    BoardCardOptions options = board_card_host_default_options();
    if (!board_card_host_open(card.dir.c_str(), &options)) {
        ADD_FAILURE() << "no card image in " << card.dir;
        return false;
    }
    board_fixture::run([&] {
        kelo_hal_sdmmc_init(false);
        kelo_hal_rtc_init();
        // The background work of the "Init" thread: finished threads reach Stopped, so joins return.
        KeloThread* background = kelo_thread_alloc_service("Init", 4096, background_main, nullptr);
        kelo_thread_set_priority(background, KeloThreadPriorityHighest);
        kelo_thread_start(background);
        // Created before the storage service starts, because the service uses this channel. It is
        // not freed, so it stays valid for the service thread, which is not joined here.
        g_power = new Power{kelo_pubsub_alloc()};
        kelo_record_create(RECORD_POWER, g_power);
        KeloThread* service = kelo_thread_alloc_service("StorageSrv", 8192, storage_srv, nullptr);
        kelo_thread_set_appid(service, "storage");
        kelo_thread_start(service);
        Storage* storage = static_cast<Storage*>(kelo_record_open(RECORD_STORAGE));
        body(storage);
        kelo_record_close(RECORD_STORAGE);
    });
    board_card_host_close();
    return true;
}

}  // namespace storage_fixture
