// The port calls the networking library and mbed TLS get from the system: the file table over the
// storage service on a card image, the library's log line, the millisecond clock across the tick's
// wrap, and the random source with a failing generator.
#include <chip_host.h>
#include <gtest/gtest.h>
#include <kelo_hal_random.h>
#include <kelo_kernel.h>
#include <kelo_log.h>
#include <mg_net.h>
#include <net_glue.h>
#include <psa/crypto.h>

#include <algorithm>
#include <set>
#include <string>

#include "storage_fixture.h"

namespace {

using storage_fixture::Card;

bool has(const std::string& log, const std::string& text) { return log.find(text) != std::string::npos; }

TEST(NetGlue, FileTableOnTheCard) {
    Card card = storage_fixture::make_card(storage_fixture::Layout::Normal);
    // A false result ends the test at once, so the check on the card after the lambda runs only
    // when run returned true.
    if (!storage_fixture::run(card, [](Storage* storage) {
            const mg_fs* fs = http_fs_get();
            ASSERT_EQ(fs, &mg_fs_vantrel);
            // The fs_open line expected further down is a debug message, so the level has to be
            // raised before the open; Info is set again at the end of the body.
            kelo_log_set_level(KeloLogLevelDebug);
            ASSERT_TRUE(fs->mkd("/ext/web"));
            ASSERT_TRUE(storage_simply_write_entire_file(storage, "/ext/web/a.txt", "abc", 3));

            // Writing appends to what is there: nothing truncates.
            void* fd = fs->op("/ext/web/a.txt", MG_FS_WRITE);
            ASSERT_NE(fd, nullptr);
            EXPECT_EQ(fs->wr(fd, "defg", 4), 4u);
            fs->cl(fd);
            fd = fs->op("/ext/web/a.txt", MG_FS_READ);
            ASSERT_NE(fd, nullptr);
            // A seek reports 1 for success, not the new offset. From offset 2 of "abcdefg" five
            // bytes are left, so the read below returns 5 although 16 were asked for.
            EXPECT_EQ(fs->sk(fd, 2), 1u);
            // The zero fill ends the string for EXPECT_STREQ, since the read is expected to
            // deliver only the five file bytes.
            char buf[16] = {};
            EXPECT_EQ(fs->rd(fd, buf, sizeof(buf)), 5u);
            EXPECT_STREQ(buf, "cdefg");
            fs->cl(fd);
            EXPECT_EQ(fs->op("/ext/web/missing.txt", MG_FS_READ), nullptr);

            // Stat: missing 0, file 3 with its size and time, directory 7.
            size_t size = 0;
            // Starting from -1 makes the comparison with the storage timestamp fail if the stat
            // leaves the time unset.
            time_t mtime = -1;
            EXPECT_EQ(fs->st("/ext/web/missing.txt", &size, &mtime), 0);
            EXPECT_EQ(fs->st("/ext/web/a.txt", &size, &mtime), MG_FS_READ | MG_FS_WRITE);
            EXPECT_EQ(size, 7u);
            uint32_t timestamp = 0;
            ASSERT_EQ(storage_common_timestamp(storage, "/ext/web/a.txt", &timestamp), FSE_OK);
            EXPECT_EQ(mtime, static_cast<time_t>(timestamp));
            // Size and time are optional outputs: a caller that wants only the kind of entry
            // passes null for both.
            EXPECT_EQ(fs->st("/ext/web", nullptr, nullptr), MG_FS_READ | MG_FS_WRITE | MG_FS_DIR);

            // A directory is not a file handle.
            storage_fixture::log_take();
            // The log was emptied just before, so the two messages below come from this open. The
            // flags 0x5 are read (1) plus directory (4).
            EXPECT_EQ(fs->op("/ext/web", MG_FS_READ | MG_FS_DIR), nullptr);
            const std::string log = storage_fixture::log_take();
            EXPECT_TRUE(has(log, "[W][MongooseGlue] \x1b[0mTODO: fs_open MG_FS_DIR\r\n")) << log;
            EXPECT_TRUE(has(log, "[D][MongooseGlue] \x1b[0mfs_open: /ext/web (flags: 0x5)\r\n")) << log;

            // Rename, list, remove.
            EXPECT_TRUE(fs->mv("/ext/web/a.txt", "/ext/web/b.txt"));
            // The first rename took a.txt away, so the same source must now be refused.
            EXPECT_FALSE(fs->mv("/ext/web/a.txt", "/ext/web/c.txt"));
            ASSERT_TRUE(fs->mkd("/ext/web/sub"));
            EXPECT_FALSE(fs->mkd("/ext/none/deeper"));  // one level only
            std::set<std::string> names;
            // The callback is a plain function pointer, so the lambda cannot capture; the set
            // reaches it through the void pointer. Collecting into a set keeps the check
            // independent of the listing order.
            fs->ls(
                "/ext/web", [](const char* name, void* out) { static_cast<std::set<std::string>*>(out)->insert(name); },
                &names);
            // Names come without their directory, and a file and a subdirectory are listed alike.
            EXPECT_EQ(names, (std::set<std::string>{"b.txt", "sub"}));
            // Without this the names from the first listing would hide whether the missing
            // directory reported anything.
            names.clear();
            fs->ls(
                "/ext/nowhere",
                [](const char* name, void* out) { static_cast<std::set<std::string>*>(out)->insert(name); }, &names);
            EXPECT_TRUE(names.empty());
            EXPECT_TRUE(fs->rm("/ext/web/b.txt"));
            // Removing a file that is already gone reports failure, not success.
            EXPECT_FALSE(fs->rm("/ext/web/b.txt"));
            EXPECT_FALSE(storage_file_exists(storage, "/ext/web/b.txt"));
            kelo_log_set_level(KeloLogLevelInfo);
        }))
        return;
    // The host-side path starts at the card's root, so the /ext prefix of the storage calls is
    // dropped.
    EXPECT_EQ(storage_fixture::mtype(card, true, "/web/sub"), "");
}

TEST(NetGlue, LibraryLogLineHasTheSystemShape) {
    Card card = storage_fixture::make_card(storage_fixture::Layout::Normal);
    storage_fixture::run(card, [](Storage*) {
        struct Case {
            int level;
            const char* colour;
            const char* letter;
        };
        // Level 7 stands for a value outside the known ones: it gets the plain reset colour and a
        // blank letter instead of being dropped.
        const Case cases[] = {{1, "\x1b[0;31m", "E"},
                              {2, "\x1b[0;32m", "I"},
                              {3, "\x1b[0;34m", "D"},
                              {4, "\x1b[0;35m", "T"},
                              {7, "\x1b[0m", " "}};
        mg_init_early();
        EXPECT_EQ(mg_log_level, MG_LL_INFO);
        for (const Case& c : cases) {
            storage_fixture::log_take();
            // The expected line starts with this tick, so it is read directly before the prefix is
            // written, and the simulated clock must not advance between the two.
            const unsigned long tick = kelo_get_tick();
            // The prefix and the text are two calls that make one line. The file name is passed
            // but does not appear: level 1 gives the tick, the red colour, "[E][Mongoose]", then
            // "mg_thing:42 text 1". Calling the functions directly also gets levels 3 and 4
            // printed while mg_log_level is MG_LL_INFO.
            mg_log_prefix(c.level, "some/file.c", 42, "mg_thing");
            mg_log("%s %d", "text", c.level);
            const std::string expected = std::to_string(tick) + " " + c.colour + "[" + c.letter +
                                         "][Mongoose] \x1b[0mmg_thing:42 text " + std::to_string(c.level) + "\r\n";
            EXPECT_EQ(storage_fixture::log_take(), expected) << c.level;
        }
        // The library's own level filters its lines; it does not follow the system's.
        storage_fixture::log_take();
        // The macros take their arguments in a second pair of parentheses, which lets them compare
        // the level before the message is formatted.
        MG_DEBUG(("hidden"));
        MG_INFO(("shown"));
        EXPECT_EQ(storage_fixture::log_take().find("hidden"), std::string::npos);
    });
}

TEST(NetGlue, MillisecondsKeepCountingAcrossTheTickWrap) {
    Card card = storage_fixture::make_card(storage_fixture::Layout::Normal);
    storage_fixture::run(card, [](Storage*) {
        const uint64_t start = mg_millis();
        // 3000000000 is still below 2^32 (4294967296), so the middle reading normally falls before
        // the wrap and the next delay crosses it.
        kelo_delay_ms(3000000000u);  // about 35 days, then past the 32-bit tick's end
        const uint64_t middle = mg_millis();
        kelo_delay_ms(2000000000u);
        const uint32_t tick = kelo_get_tick();
        const uint64_t end = mg_millis();
        EXPECT_GE(middle, start + 3000000000ull);
        // 5000000000 minus 4294967296 leaves 705032704, plus the small start value, hence the
        // bound of 1000000000.
        EXPECT_LT(tick, 1000000000u);  // the tick has wrapped
        EXPECT_GE(end, start + 5000000000ull);
        // Exactly one wrap is counted, as 2^32 on top of the raw tick. The equality needs both
        // clocks read with no simulated time between them.
        EXPECT_EQ(end, (uint64_t{1} << 32) + tick);
    });
}

TEST(NetGlue, FailingGeneratorFailsTheRandomSources) {
    Card card = storage_fixture::make_card(storage_fixture::Layout::Normal);
    storage_fixture::run(card, [](Storage*) {
        kelo_hal_random_init();
        uint8_t a[32] = {}, b[32] = {};
        ASSERT_TRUE(mg_random(a, sizeof(a)));
        ASSERT_TRUE(mg_random(b, sizeof(b)));
        // Two independent 32-byte draws match with a chance of 2^-256, so equal buffers mean that
        // the output is stuck.
        EXPECT_FALSE(std::equal(a, a + sizeof(a), b));
        size_t length = 0;
        EXPECT_EQ(mbedtls_psa_external_get_random(nullptr, a, sizeof(a), &length), PSA_SUCCESS);
        EXPECT_EQ(length, sizeof(a));
        net_glue_tls_threading_init();
        // The library is started while the generator still works, so the failure of
        // psa_generate_random below belongs to the draw and not to a missing initialisation.
        ASSERT_EQ(psa_crypto_init(), PSA_SUCCESS);

        chip_rng_host_set_failed(true);
        EXPECT_FALSE(mg_random(a, sizeof(a)));
        EXPECT_EQ(mbedtls_psa_external_get_random(nullptr, a, sizeof(a), &length), PSA_ERROR_INSUFFICIENT_ENTROPY);
        // The length still held 32 from the successful call, so zero shows that the failing call
        // resets it.
        EXPECT_EQ(length, 0u);
        EXPECT_NE(psa_generate_random(a, sizeof(a)), PSA_SUCCESS);

        // A passing seed error is recovered from, as before.
        chip_rng_host_set_failed(false);
        // The lasting failure is cleared first; what remains is one injected seed error, which
        // both random paths must get over without telling the caller.
        chip_rng_host_inject_seed_error();
        EXPECT_TRUE(mg_random(a, sizeof(a)));
        EXPECT_EQ(psa_generate_random(a, sizeof(a)), PSA_SUCCESS);
    });
}

}  // namespace
