// The storage client: transfers of any length, the waiting open, the composite operations (copy,
// rename, recursive removal, whole files, free names) and the FAT backend's modes.
#include <gmock/gmock.h>
#include <kelo_kernel.h>
#include <kelo_thread.h>
#include <storage_i.h>

#include <atomic>
#include <string>
#include <vector>

#include "storage_fixture.h"

using storage_fixture::Card;
using storage_fixture::Layout;

namespace {

bool write_file(Storage* storage, const char* path, const std::string& content) {
    return storage_simply_write_entire_file(storage, path, content.data(), content.size());
}

// The buffer is larger than any file read through here. One byte is kept for the terminator, so at
// most 299999 bytes come back. A missing file reads as 0 bytes and gives the same empty string as
// an empty one, so check existence separately where that matters.
std::string read_file(Storage* storage, const char* path) {
    std::vector<char> buffer(300000);
    size_t got = storage_simply_read_entire_file(storage, path, buffer.data(), buffer.size());
    return std::string(buffer.data(), got);
}

std::string pattern(size_t size) {
    std::string data(size, 0);
    // The second term breaks the 256-byte period of i * 31. Without it, byte 65536 would be 0 like
    // byte 0; with it, byte 65536 is 1, so a block repeated or lost at a 64 KiB distance shows up
    // in the comparison.
    for (size_t i = 0; i < size; i++) data[i] = static_cast<char>(i * 31 + i / 65535);
    return data;
}

TEST(StorageClient, LongTransfersAndTheBackendModes) {
    Card card = storage_fixture::make_card(Layout::Normal);
    // A false result means the body did not run in this process: either a child process ran the
    // whole test, or the card could not be opened. A failed ASSERT inside the lambda ends only the
    // lambda.
    if (!storage_fixture::run(card, [](Storage* storage) {
            // 250000 bytes do not fit a 16-bit count, so neither this write nor the 200000-byte
            // read below can pass as one transfer of at most 65535 bytes.
            const std::string data = pattern(250000);
            ASSERT_TRUE(write_file(storage, "/ext/big.bin", data));
            File* file = storage_file_alloc(storage);
            ASSERT_TRUE(storage_file_open(file, "/ext/big.bin", FSAM_READ, FSOM_OPEN_EXISTING));
            EXPECT_EQ(storage_file_size(file), data.size());
            std::string got(200000, 0);
            EXPECT_EQ(storage_file_read(file, got.data(), got.size()), 200000u);
            EXPECT_EQ(got, data.substr(0, 200000));
            // Only 250000 - 200000 = 50000 bytes remain, so the count falls short of the request.
            // The tail of the buffer still holds bytes from the first read, which is why just its
            // first 50000 are compared next.
            EXPECT_EQ(storage_file_read(file, got.data(), got.size()), 50000u) << "what was left";
            EXPECT_EQ(got.substr(0, 50000), data.substr(200000));
            EXPECT_TRUE(storage_file_eof(file));
            EXPECT_EQ(storage_file_read(file, got.data(), 0), 0u);
            ASSERT_TRUE(storage_file_seek(file, 100, true));
            // With true the offset counts from the start of the file, with false from the current
            // position: 100 + 10 = 110.
            ASSERT_TRUE(storage_file_seek(file, 10, false));
            EXPECT_EQ(storage_file_tell(file), 110u);
            EXPECT_FALSE(storage_file_eof(file));
            EXPECT_EQ(storage_file_write(file, "x", 1), 0u) << "a file open for reading takes no writes";
            EXPECT_EQ(storage_file_get_error(file), FSE_DENIED);
            storage_file_free(file);

            file = storage_file_alloc(storage);
            EXPECT_FALSE(storage_file_open(file, "/ext/none.txt", FSAM_READ, FSOM_OPEN_EXISTING));
            EXPECT_EQ(storage_file_get_error(file), FSE_NOT_EXIST);
            // The same File object serves several opens in a row. It is closed after a failed open
            // too, and its error is read before that close.
            storage_file_close(file);
            EXPECT_FALSE(storage_file_open(file, "/ext/big.bin", FSAM_WRITE, FSOM_CREATE_NEW));
            EXPECT_EQ(storage_file_get_error(file), FSE_EXIST);
            storage_file_close(file);
            // Append mode creates the missing file. The second append open below finds 4 bytes and
            // starts writing behind them.
            ASSERT_TRUE(storage_file_open(file, "/ext/log.txt", FSAM_WRITE, FSOM_OPEN_APPEND));
            EXPECT_EQ(storage_file_write(file, "one ", 4), 4u);
            storage_file_close(file);
            ASSERT_TRUE(storage_file_open(file, "/ext/log.txt", FSAM_READ_WRITE, FSOM_OPEN_APPEND));
            EXPECT_EQ(storage_file_tell(file), 4u) << "append places the position at the end";
            EXPECT_EQ(storage_file_write(file, "two", 3), 3u);
            ASSERT_TRUE(storage_file_seek(file, 2, true));
            // Truncation cuts at the current position, not at a given length. The file holds "one
            // two", 7 bytes; with the position at 2 only "on" is left.
            EXPECT_TRUE(storage_file_truncate(file));
            EXPECT_EQ(storage_file_size(file), 2u);
            storage_file_free(file);
            EXPECT_EQ(read_file(storage, "/ext/log.txt"), "on");

            uint32_t stamp = 0;
            EXPECT_EQ(storage_common_timestamp(storage, "/ext/log.txt", &stamp), FSE_OK);
            EXPECT_GT(stamp, 0u);
            // A path outside every known store is refused as a bad name, which differs from a
            // missing file inside a store.
            EXPECT_EQ(storage_common_timestamp(storage, "/nowhere", &stamp), FSE_INVALID_NAME);
        }))
        return;
}

TEST(StorageClient, DirectoryReadEndsWithNotExistAndRewinds) {
    Card card = storage_fixture::make_card(Layout::Normal);
    if (!storage_fixture::run(card, [](Storage* storage) {
            ASSERT_EQ(storage_common_mkdir(storage, "/ext/d"), FSE_OK);
            ASSERT_TRUE(write_file(storage, "/ext/d/A Long File Name.txt", "12345"));
            ASSERT_EQ(storage_common_mkdir(storage, "/ext/d/sub"), FSE_OK);
            File* dir = storage_file_alloc(storage);
            ASSERT_TRUE(storage_dir_open(dir, "/ext/d"));
            std::vector<std::string> names;
            // Room for 7 characters and the terminator, so "A Long File Name.txt" arrives as "A
            // Long ", its last character being the space.
            char name[8];
            FileInfo info;
            while (storage_dir_read(dir, &info, name, sizeof(name))) {
                names.push_back(std::string(name) + (file_info_is_dir(&info) ? "/" : ":" + std::to_string(info.size)));
            }
            // The read returns false both at the end and on a failure. Only this error code shows
            // that the loop stopped because the entries ran out.
            EXPECT_EQ(storage_file_get_error(dir), FSE_NOT_EXIST);
            // The comparison includes the order: the file was created before the subdirectory and
            // is expected first.
            EXPECT_EQ(names, (std::vector<std::string>{"A Long :5", "sub/"})) << "names are cut to the buffer";
            SAData data = {.file = {.file = dir}};
            SAReturn ret = {};
            KeloApiLock lock = kelo_event_flag_alloc();
            // The rewind is sent to the service as a raw message. The message carries pointers to
            // data and ret on this stack, so the wait on the flag must finish before ret is read,
            // the flag is freed or the scope ends.
            StorageMessage message = {lock, StorageCommandDirRewind, &data, &ret};
            ASSERT_EQ(kelo_message_queue_put(storage->message_queue, &message, KeloWaitForever), KeloStatusOk);
            kelo_event_flag_wait(lock, STORAGE_API_LOCK_DONE, KeloFlagWaitAny, KeloWaitForever);
            kelo_event_flag_free(lock);
            EXPECT_TRUE(ret.bool_value);
            // The caller may pass no info and no name buffer; the read then just reports whether
            // there was an entry.
            EXPECT_TRUE(storage_dir_read(dir, nullptr, nullptr, 0)) << "back at the first entry";
            storage_file_free(dir);
            EXPECT_EQ(storage_common_remove(storage, "/ext/d"), FSE_DENIED) << "not empty";
        }))
        return;
}

// State shared by the test and its reader thread. step is 0 before the reader runs, 1 just before
// its open, then 2 if the open succeeded or -1 if it failed. seen is a plain string without a
// lock, so the test may read it only after joining the thread.
struct Handoff {
    Storage* storage;
    std::atomic<int> step{0};
    std::string seen;
};

int32_t late_reader_main(void* context) {
    Handoff* handoff = static_cast<Handoff*>(context);
    File* file = storage_file_alloc(handoff->storage);
    // Set before the blocking call, so that a step still at 1 means the thread got this far and
    // its open has not returned.
    handoff->step = 1;
    bool opened = storage_file_open(file, "/ext/shared.txt", FSAM_READ, FSOM_OPEN_EXISTING);
    handoff->step = opened ? 2 : -1;
    char text[16] = {};
    // One byte less than the zeroed array is requested, so the text stays terminated at any length
    // read.
    storage_file_read(file, text, sizeof(text) - 1);
    handoff->seen = text;
    storage_file_free(file);
    return 0;
}

TEST(StorageClient, AReaderWaitsForTheWriterOfAnotherThread) {
    Card card = storage_fixture::make_card(Layout::Normal);
    if (!storage_fixture::run(card, [](Storage* storage) {
            File* writer = storage_file_alloc(storage);
            ASSERT_TRUE(storage_file_open(writer, "/ext/shared.txt", FSAM_WRITE, FSOM_CREATE_ALWAYS));
            Handoff handoff{storage};
            KeloThread* reader = kelo_thread_alloc_ex("Reader", 4096, late_reader_main, &handoff);
            kelo_thread_start(reader);
            kelo_delay_ms(100);
            EXPECT_EQ(handoff.step, 1) << "the reader waits while the file is open for writing";
            // An unrelated close wakes the waiter, which tries again and waits on.
            File* other = storage_file_alloc(storage);
            ASSERT_TRUE(storage_file_open(other, "/ext/other.txt", FSAM_WRITE, FSOM_CREATE_ALWAYS));
            storage_file_free(other);
            kelo_delay_ms(100);
            EXPECT_EQ(handoff.step, 1);
            // Written after the reader began waiting. Seeing this text proves that the reader's
            // open completed only after the writer was done.
            EXPECT_EQ(storage_file_write(writer, "written", 7), 7u);
            // Freeing the file also ends its open for writing, which lets the reader go on.
            // Joining before this point would never return, as the reader would still be waiting.
            storage_file_free(writer);
            kelo_thread_join(reader);
            kelo_thread_free(reader);
            EXPECT_EQ(handoff.step, 2);
            EXPECT_EQ(handoff.seen, "written");
        }))
        return;
}

TEST(StorageClient, CopyRenameAndRecursiveRemoval) {
    Card card = storage_fixture::make_card(Layout::Normal);
    if (!storage_fixture::run(card, [](Storage* storage) {
            ASSERT_EQ(storage_common_mkdir(storage, "/ext/tree"), FSE_OK);
            ASSERT_EQ(storage_common_mkdir(storage, "/ext/tree/a"), FSE_OK);
            ASSERT_EQ(storage_common_mkdir(storage, "/ext/tree/a/b"), FSE_OK);
            ASSERT_TRUE(write_file(storage, "/ext/tree/top.txt", "top"));
            ASSERT_TRUE(write_file(storage, "/ext/tree/a/b/deep.txt", pattern(70000)));
            ASSERT_TRUE(write_file(storage, "/ext/file.txt", "file"));

            struct Case {
                const char* what;
                FS_Error (*op)(Storage*, const char*, const char*);
                const char* from;
                const char* to;
                FS_Error expected;
            };
            // The cases run in this order on one card and build on each other. The first creates
            // /ext/copy, which later cases use; top.txt is moved out of it before the tree becomes
            // /ext/moved. Inserting or reordering a case can change the results after it and the
            // checks below.
            const Case cases[] = {
                {"copy a tree", storage_common_copy, "/ext/tree", "/ext/copy", FSE_OK},
                {"copy onto an existing file", storage_common_copy, "/ext/file.txt", "/ext/copy/top.txt", FSE_EXIST},
                {"copy a file onto itself", storage_common_copy, "/ext/file.txt", "/ext/FILE.txt", FSE_EXIST},
                {"copy a tree into itself", storage_common_copy, "/ext/tree", "/ext/tree/a/inner", FSE_INVALID_NAME},
                {"copy of a missing path", storage_common_copy, "/ext/missing", "/ext/x", FSE_NOT_EXIST},
                {"rename a file to its own name in other case", storage_common_rename, "/ext/file.txt", "/ext/File.TXT",
                 FSE_OK},
                {"rename a tree into itself", storage_common_rename, "/ext/copy", "/ext/copy/a/moved",
                 FSE_INVALID_NAME},
                {"rename a tree to itself", storage_common_rename, "/ext/copy", "/EXT/copy/", FSE_INVALID_NAME},
                {"rename a tree onto a file", storage_common_rename, "/ext/copy", "/ext/file.txt", FSE_INVALID_NAME},
                {"rename of a missing path", storage_common_rename, "/ext/missing", "/ext/y", FSE_INVALID_NAME},
                {"rename onto an existing file replaces it", storage_common_rename, "/ext/copy/top.txt",
                 "/ext/file.txt", FSE_OK},
                {"rename a tree", storage_common_rename, "/ext/copy", "/ext/moved", FSE_OK},
                {"copy a tree to the backup", storage_common_copy, "/ext/tree", "/bkp/tree", FSE_DENIED},
            };
            for (const Case& c : cases) {
                // EXPECT lets the remaining cases run after a mismatch, and the text names the
                // case. One failure may therefore bring on others that depend on its result.
                EXPECT_EQ(c.op(storage, c.from, c.to), c.expected) << c.what;
            }
            // The file was renamed to File.TXT and then replaced through the path file.txt. Names
            // match without regard to case, so this reads "top" and no longer "file".
            EXPECT_EQ(read_file(storage, "/ext/file.txt"), "top");
            // This file was first copied with its tree and then moved with it, so its contents
            // check both operations, with more than 65535 bytes.
            EXPECT_EQ(read_file(storage, "/ext/moved/a/b/deep.txt"), pattern(70000));
            EXPECT_FALSE(storage_common_exists(storage, "/ext/copy"));
            // The refused copy into itself must not leave a partly made target behind.
            EXPECT_FALSE(storage_common_exists(storage, "/ext/tree/a/inner"));
            EXPECT_FALSE(storage_common_exists(storage, "/ext/moved/top.txt")) << "it was renamed away before";

            // Removing what is not there counts as success; the call promises that the path is
            // gone, not that something was deleted.
            EXPECT_TRUE(storage_simply_remove_recursive(storage, "/ext/missing"));
            EXPECT_TRUE(storage_simply_remove_recursive(storage, "/ext/moved"));
            EXPECT_FALSE(storage_common_exists(storage, "/ext/moved"));
            EXPECT_TRUE(storage_simply_remove_recursive(storage, "/ext/file.txt"));
            EXPECT_TRUE(storage_dir_exists(storage, "/ext/tree"));
            // An existing directory counts as success here as well.
            EXPECT_TRUE(storage_simply_mkdir(storage, "/ext/tree"));
            EXPECT_FALSE(storage_simply_remove_recursive(storage, "/bkp")) << "nothing goes from the backup";
        }))
        return;
}

TEST(StorageClient, WholeFilesAndFreeNames) {
    Card card = storage_fixture::make_card(Layout::Normal);
    if (!storage_fixture::run(card, [](Storage* storage) {
            ASSERT_TRUE(write_file(storage, "/ext/long.txt", "0123456789abcdefghij"));
            char buffer[16];
            // Filling the buffer first proves that the read writes the terminator itself: of 20
            // characters, 15 fit into 16 bytes and the last byte becomes 0.
            memset(buffer, 'x', sizeof(buffer));
            EXPECT_EQ(storage_simply_read_entire_file(storage, "/ext/long.txt", buffer, sizeof(buffer)), 15u);
            EXPECT_STREQ(buffer, "0123456789abcde");
            EXPECT_EQ(storage_simply_read_entire_file(storage, "/ext/none", buffer, sizeof(buffer)), 0u);
            EXPECT_FALSE(write_file(storage, "/bkp/x", "x"));
            EXPECT_TRUE(write_file(storage, "/ext/empty", ""));
            EXPECT_TRUE(storage_file_exists(storage, "/ext/empty"));

            KeloString* name = kelo_string_alloc();
            ASSERT_EQ(storage_common_mkdir(storage, "/ext/n"), FSE_OK);
            // The result is the bare name, without directory or extension. A free name comes back
            // without a number; once shot.png and shot1.png exist, the next is shot2.
            storage_get_next_filename(storage, "/ext/n", "shot", ".png", name, 255);
            EXPECT_STREQ(kelo_string_get_cstr(name), "shot");
            ASSERT_TRUE(write_file(storage, "/ext/n/shot.png", "1"));
            ASSERT_TRUE(write_file(storage, "/ext/n/shot1.png", "2"));
            storage_get_next_filename(storage, "/ext/n", "shot", ".png", name, 255);
            EXPECT_STREQ(kelo_string_get_cstr(name), "shot2");
            // "shot2" needs 5 characters and the limit is 4, so the plain name comes back although
            // shot.png exists. A caller with a tight limit can therefore get a name that is taken.
            storage_get_next_filename(storage, "/ext/n", "shot", ".png", name, 4);
            EXPECT_STREQ(kelo_string_get_cstr(name), "shot") << "no room for the number";
            kelo_string_free(name);
        }))
        return;
}

}  // namespace
