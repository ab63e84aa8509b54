// The toolbox utilities over files: CRC-32 and digests checked against the host's tools on the same
// file taken out of the card image, the directory walk, and directory creation with parents.
#include <crc32_calc.h>
#include <dir_walk.h>
#include <gmock/gmock.h>
#include <md5_calc.h>
#include <path.h>
#include <sha256_calc.h>
#include <zlib.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "storage_fixture.h"

using storage_fixture::Card;
using storage_fixture::Layout;

namespace {

// Checks the file-based toolbox calls by running them on a card image and comparing the outcome
// with an independent answer. Inside storage_fixture::run the test body writes files through the
// storage service; whatever must be judged later is carried out of the lambda in a struct captured
// by reference. The checksum test then computes the same values with zlib and with host commands
// on the extracted file. The walk test compares complete ordered listings, so a missing, extra or
// misplaced entry fails it.
std::string data_of(size_t size) {
    std::string data(size, 0);
    // The fixed start value makes every run produce the same bytes, so a failure can be repeated.
    // Bits 16 to 23 of the state are used because the low bits of such a generator repeat with
    // short periods.
    uint32_t x = 12345;
    for (auto& c : data) {
        x = x * 1103515245u + 12345u;
        c = static_cast<char>(x >> 16);
    }
    return data;
}

// Filled while the storage body runs and checked after it has ended. The error fields and
// missing_ok start at values opposite to the expected ones, so a call that leaves them unset fails
// the test.
struct Digests {
    uint32_t crc = 0;
    std::vector<uint8_t> percents;
    std::string md5, sha256;
    FS_Error md5_error = FSE_INTERNAL, missing_error = FSE_OK;
    bool missing_ok = true;
};

// The context must be the Digests that collects the reports; each one is kept in order, so
// repeated percentages stay visible.
void progress(uint8_t percent, void* context) { static_cast<Digests*>(context)->percents.push_back(percent); }

TEST(ToolboxFile, CrcAndDigestsMatchTheHostTools) {
    Card card = storage_fixture::make_card(Layout::Normal);
    const std::string data = data_of(70000);  // more than two SHA-256 pieces, not a multiple of 512
    Digests got;
    if (!storage_fixture::run(card, [&](Storage* storage) {
            ASSERT_TRUE(storage_simply_write_entire_file(storage, "/ext/blob.bin", data.data(), data.size()));
            File* file = storage_file_alloc(storage);
            ASSERT_TRUE(storage_file_open(file, "/ext/blob.bin", FSAM_READ, FSOM_OPEN_EXISTING));
            // Moves away from the start on purpose: the CRC is later compared with that of the
            // whole data, so the calculation has to rewind by itself.
            storage_file_seek(file, 1234, true);
            got.crc = crc32_calc_file(file, progress, &got);
            storage_file_close(file);

            // The digest calls take a path and open the file themselves, which is why the same
            // File object is closed first and then reused.
            KeloString* text = kelo_string_alloc();
            EXPECT_TRUE(md5_string_calc_file(file, "/ext/blob.bin", text, &got.md5_error));
            got.md5 = kelo_string_get_cstr(text);
            EXPECT_FALSE(storage_file_is_open(file)) << "the digest closes the file";
            EXPECT_TRUE(sha256_string_calc_file(file, "/ext/blob.bin", text, nullptr));
            got.sha256 = kelo_string_get_cstr(text);
            // A known text shows that a failed digest leaves the output string alone.
            kelo_string_set_str(text, "untouched");
            got.missing_ok = sha256_string_calc_file(file, "/ext/none.bin", text, &got.missing_error);
            EXPECT_STREQ(kelo_string_get_cstr(text), "untouched");
            kelo_string_free(text);
            storage_file_free(file);
        }))
        return;

    EXPECT_EQ(got.crc, static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(data.data()), data.size())))
        << "from the start, wherever the file was";
    std::vector<uint8_t> percents;
    // One report is expected per full 512-byte piece. For 70000 bytes that is 136 reports, from
    // 512 * 100 / 70000 = 0 up to 69632 * 100 / 70000 = 99; the last 368 bytes add none, so 100
    // does not appear.
    for (size_t done = 512; done <= data.size(); done += 512)
        percents.push_back(static_cast<uint8_t>(done * 100 / data.size()));
    EXPECT_EQ(got.percents, percents);
    EXPECT_EQ(got.md5_error, FSE_OK);
    EXPECT_FALSE(got.missing_ok);
    EXPECT_EQ(got.missing_error, FSE_NOT_EXIST);

    const std::string out = card.dir + "/blob.out";
    // The part after "@@" is the byte offset of the partition inside the image, which lets mtools
    // read the file without mounting anything.
    storage_fixture::Command taken = storage_fixture::host("MTOOLS_SKIP_CHECK=1 mcopy -n -i " + card.image + "@@" +
                                                           std::to_string(card.ext_offset) + " ::/blob.bin " + out);
    ASSERT_EQ(taken.status, 0) << taken.output;
    // The tools print the digest followed by the file name; cut keeps the 32 or 64 hex digits and
    // still ends the line, hence the added newline.
    EXPECT_EQ(storage_fixture::host("md5sum " + out + " | cut -c1-32").output, got.md5 + "\n");
    EXPECT_EQ(storage_fixture::host("sha256sum " + out + " | cut -c1-64").output, got.sha256 + "\n");
}

TEST(ToolboxFileDeathTest, CrcOfAClosedFileIsABrokenContract) {
    File file = {};
    EXPECT_DEATH(crc32_calc_file(&file, nullptr, nullptr), "kelo_check failed");
}

// A filter returns true for an entry that should be reported.
bool only_files(const char* name, FileInfo* info, void* context) {
    (void)name;
    (void)context;
    return !file_info_is_dir(info);
}

// Turns a walk into a list that can be compared in one step: directories get a trailing "/", and a
// failed open or a read error becomes an entry of its own. The walk is closed and freed on either
// path.
std::vector<std::string> walk(Storage* storage, const char* path, bool recursive, DirWalkFilterCb filter) {
    DirWalk* walk = dir_walk_alloc(storage);
    dir_walk_set_recursive(walk, recursive);
    dir_walk_set_filter_cb(walk, filter, nullptr);
    std::vector<std::string> seen;
    if (!dir_walk_open(walk, path)) {
        seen.push_back("open failed: " + std::string(storage_error_get_desc(dir_walk_get_error(walk))));
    } else {
        KeloString* entry = kelo_string_alloc();
        FileInfo info;
        DirWalkResult result;
        while ((result = dir_walk_read(walk, entry, &info)) == DirWalkOK) {
            seen.push_back(std::string(kelo_string_get_cstr(entry)) + (file_info_is_dir(&info) ? "/" : ""));
        }
        if (result == DirWalkError) seen.push_back("error");
        kelo_string_free(entry);
    }
    dir_walk_close(walk);
    dir_walk_free(walk);
    return seen;
}

TEST(ToolboxFile, DirWalkInPreOrderWithOneHandle) {
    Card card = storage_fixture::make_card(Layout::Normal);
    if (!storage_fixture::run(card, [](Storage* storage) {
            // Directory e is made before c.txt is written into the same parent, and the listing
            // expected below has them in that order, with the contents of e straight after e
            // itself.
            KeloString* path = kelo_string_alloc_set_str("/ext/a/b/e");
            EXPECT_EQ(path_recursive_create_dir(storage, path), FSE_OK);
            EXPECT_EQ(path_recursive_create_dir(storage, path), FSE_OK) << "an existing directory is fine";
            kelo_string_set_str(path, "/bkp/no");
            EXPECT_EQ(path_recursive_create_dir(storage, path), FSE_DENIED);
            kelo_string_free(path);
            for (const char* file : {"/ext/a/b/c.txt", "/ext/a/d.txt", "/ext/a/b/e/f.txt"}) {
                ASSERT_TRUE(storage_simply_write_entire_file(storage, file, "x", 1));
            }
            EXPECT_EQ(walk(storage, "/ext/a", true, nullptr),
                      (std::vector<std::string>{"/ext/a/b/", "/ext/a/b/e/", "/ext/a/b/e/f.txt", "/ext/a/b/c.txt",
                                                "/ext/a/d.txt"}));
            EXPECT_EQ(walk(storage, "/ext/a", false, nullptr), (std::vector<std::string>{"/ext/a/b/", "/ext/a/d.txt"}));
            EXPECT_EQ(walk(storage, "/ext/a", true, only_files),
                      (std::vector<std::string>{"/ext/a/b/e/f.txt", "/ext/a/b/c.txt", "/ext/a/d.txt"}))
                << "filtered-out directories are still walked into";
            EXPECT_EQ(walk(storage, "/ext/none", true, nullptr),
                      (std::vector<std::string>{"open failed: file/dir not exist"}));
        }))
        return;
}

}  // namespace
