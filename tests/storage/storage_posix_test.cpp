// The POSIX file layer: descriptors, seeking, fstat, and dependency code whose fopen the link routes to
// the storage service while the rest of the program keeps the host's.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <storage_posix.h>
#include <sys/stat.h>

#include <cstdio>
#include <string>

#include "posix_dependency.h"
#include "storage_fixture.h"

using storage_fixture::Card;
using storage_fixture::Layout;

namespace {

// Descriptor numbers carry over from one step to the next, so the order of opens and closes
// decides each expected value. The first two opens get 0 and 1, closing 0 makes it free for the
// third, and the open after the failed one gets 2. The seek table and the fstat checks then work
// on descriptor 0, the reopened 100-byte file.
TEST(StoragePosix, DescriptorsSeeksAndFstat) {
    Card card = storage_fixture::make_card(Layout::Normal);
    if (!storage_fixture::run(card, [](Storage* storage) {
            const std::string hundred(100, 'h');
            ASSERT_TRUE(storage_simply_write_entire_file(storage, "/ext/a.bin", hundred.data(), hundred.size()));
            ASSERT_TRUE(storage_simply_write_entire_file(storage, "/ext/b.bin", "b", 1));
            int a = _open("/ext/a.bin", O_RDONLY);
            int b = _open("/ext/b.bin", O_RDONLY);
            EXPECT_EQ(a, 0);
            EXPECT_EQ(b, 1);
            EXPECT_EQ(_close(a), 0);
            EXPECT_EQ(_open("/ext/a.bin", O_RDONLY), 0) << "the lowest free number again";
            // Tried while 0 and 1 are taken: had this open kept a number, it would be 2 and the
            // next open would answer 3.
            EXPECT_EQ(_open("/ext/missing", O_RDONLY), -1);
            EXPECT_EQ(_open("/ext/b.bin", O_RDONLY), 2) << "a failed open leaves no descriptor behind";
            EXPECT_EQ(_close(2), 0);

            struct Case {
                off_t pos;
                int whence;
                off_t result;
            };
            // The rows run in order on one descriptor, since SEEK_CUR starts from where the row
            // before ended. Going 200 back from the end stops at 0, while 30 + 5 = 35 and then 35
            // - 40 gives -1 for a negative target. Position 150 lies past the 100 bytes and stops
            // at 100.
            for (const Case& c : {Case{0, SEEK_END, 100}, Case{-10, SEEK_END, 90}, Case{-200, SEEK_END, 0},
                                  Case{30, SEEK_SET, 30}, Case{5, SEEK_CUR, 35}, Case{-40, SEEK_CUR, -1},
                                  Case{-1, SEEK_SET, -1}, Case{1, 9, -1}, Case{150, SEEK_SET, 100}}) {
                EXPECT_EQ(_lseek(0, c.pos, c.whence), c.result) << c.pos << " " << c.whence;
            }
            struct stat st;
            // The pattern keeps a field that _fstat leaves alone from passing as zero, which
            // matters for st_nlink.
            memset(&st, 0xAB, sizeof(st));
            EXPECT_EQ(_fstat(0, &st), 0);
            EXPECT_TRUE(S_ISREG(st.st_mode));
            EXPECT_EQ(st.st_size, 100);
            EXPECT_EQ(st.st_nlink, 0u);
            EXPECT_EQ(_isatty(0), 0);
            char buffer[8];
            // From 96 there are 100 - 96 = 4 bytes left, so the read of 8 comes back short.
            EXPECT_EQ(_lseek(0, 96, SEEK_SET), 96);
            EXPECT_EQ(_read(0, buffer, sizeof(buffer)), 4);
            EXPECT_EQ(_close(0), 0);
            EXPECT_EQ(_close(1), 0);

            // Creation flags in their POSIX meanings.
            int w = _open("/ext/c.txt", O_WRONLY | O_CREAT | O_EXCL);
            ASSERT_GE(w, 0);
            EXPECT_EQ(_write(w, "abcdef", 6), 6);
            _close(w);
            // The file exists by now, so the same flags that created it must fail.
            EXPECT_EQ(_open("/ext/c.txt", O_WRONLY | O_CREAT | O_EXCL), -1);
            EXPECT_EQ(_open("/ext/new.txt", O_WRONLY | O_TRUNC), -1) << "no creation without O_CREAT";
            // No O_TRUNC here, so the six bytes stay and "gh" lands behind them.
            w = _open("/ext/c.txt", O_WRONLY | O_APPEND);
            EXPECT_EQ(_write(w, "gh", 2), 2);
            _close(w);
            char text[16] = {};
            storage_simply_read_entire_file(storage, "/ext/c.txt", text, sizeof(text));
            EXPECT_STREQ(text, "abcdefgh");
            w = _open("/ext/c.txt", O_RDWR | O_TRUNC);
            ASSERT_GE(w, 0);
            EXPECT_EQ(_lseek(w, 0, SEEK_END), 0) << "truncated";
            _close(w);
        }))
        return;
}

// EXPECT_DEATH runs the call in a child process and looks for the message on its error output, so
// the test process survives the abort. The body opens nothing, so 7 has no file behind it.
TEST(StoragePosixDeathTest, UnknownDescriptorIsABrokenContract) {
    Card card = storage_fixture::make_card(Layout::Normal);
    if (!storage_fixture::run(card, [](Storage*) { EXPECT_DEATH(_close(7), "unknown file descriptor"); })) return;
}

TEST(StoragePosix, DependencyStreamsReachTheStorage) {
    Card card = storage_fixture::make_card(Layout::Normal);
    const std::string host_file = card.dir + "/host.txt";
    if (!storage_fixture::run(card, [&](Storage* storage) {
            // 5000 bytes fit in the 8192-byte buffer, so the count returned is the file's length
            // and not the buffer's limit.
            const std::string animation(5000, 'L');
            ASSERT_TRUE(
                storage_simply_write_entire_file(storage, "/ext/anim.json", animation.data(), animation.size()));
            static char buffer[8192];
            EXPECT_EQ(posix_dependency_read_all("/ext/anim.json", buffer, sizeof(buffer)), 5000);
            EXPECT_EQ(std::string(buffer, 5000), animation);
            EXPECT_EQ(posix_dependency_read_all("/ext/none.json", buffer, sizeof(buffer)), -1);
            EXPECT_EQ(posix_dependency_write("/ext/out.txt", "w", "first "), 0);
            EXPECT_EQ(posix_dependency_write("/ext/out.txt", "a", "second"), 0);
            char text[32] = {};
            storage_simply_read_entire_file(storage, "/ext/out.txt", text, sizeof(text));
            EXPECT_STREQ(text, "first second");
            EXPECT_EQ(posix_dependency_write("/ext/out.txt", "wx", "x"), -1) << "exclusive creation";
            // This test's own code keeps the host's fopen.
            FILE* host = fopen(host_file.c_str(), "w");
            ASSERT_NE(host, nullptr);
            fclose(host);
        }))
        return;
    // Read from the image without the service. It also shows that the refused "wx" open did not
    // empty the file.
    EXPECT_EQ(storage_fixture::mtype(card, true, "/out.txt"), "first second");
}

}  // namespace
