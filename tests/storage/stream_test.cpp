// File streams: seeking within the file, copies, clean, and delete-and-insert through a scratch file.
#include <file_stream.h>
#include <gmock/gmock.h>

#include <string>

#include "storage_fixture.h"

using storage_fixture::Card;
using storage_fixture::Layout;

namespace {

// The byte at offset i is the digit i % 10, so a copy that is shifted or has a gap differs from
// the expected text.
std::string digits(size_t size) {
    std::string text(size, 0);
    for (size_t i = 0; i < size; i++) text[i] = static_cast<char>('0' + i % 10);
    return text;
}

// Replaces the whole file with content before opening it for reading and writing. The caller owns
// the stream and has to free it.
Stream* open_stream(Storage* storage, const char* path, const std::string& content) {
    EXPECT_TRUE(storage_simply_write_entire_file(storage, path, content.data(), content.size()));
    Stream* stream = file_stream_alloc(storage);
    EXPECT_TRUE(file_stream_open(stream, path, FSAM_READ_WRITE, FSOM_OPEN_EXISTING));
    return stream;
}

// Reads through a handle of its own, so a stream that has the file open for writing must be freed
// first. At most 4096 bytes come back, so larger files would be cut off.
std::string content(Storage* storage, const char* path) {
    char buffer[4096];
    size_t got = storage_simply_read_entire_file(storage, path, buffer, sizeof(buffer));
    return std::string(buffer, got);
}

TEST(FileStream, SeekStaysInsideTheFile) {
    Card card = storage_fixture::make_card(Layout::Normal);
    if (!storage_fixture::run(card, [](Storage* storage) {
            Stream* stream = open_stream(storage, "/ext/s.bin", digits(100));
            struct Case {
                int32_t offset;
                int whence;  // a StreamOffset, or a value outside it
                bool ok;
                size_t position;
            };
            // The rows run in order, each from the position the one before left. A target past the
            // end fails but moves to the end: 95 + 6 = 101 gives false and 100. A target before
            // the start fails at 0, and the unknown whence 3 fails and leaves the position at 0.
            const Case cases[] = {
                {-1, StreamOffsetFromCurrent, false, 0},
                {150, StreamOffsetFromStart, false, 100},
                {-10, StreamOffsetFromEnd, true, 90},
                {5, StreamOffsetFromCurrent, true, 95},
                {6, StreamOffsetFromCurrent, false, 100},
                {100, StreamOffsetFromStart, true, 100},
                {3, 3, false, 0},
            };
            for (const Case& c : cases) {
                EXPECT_EQ(stream_seek(stream, c.offset, static_cast<StreamOffset>(c.whence)), c.ok)
                    << c.offset << " " << c.whence;
                EXPECT_EQ(stream_tell(stream), c.position) << c.offset << " " << c.whence;
            }
            EXPECT_EQ(stream_size(stream), 100u) << "seeking never grows the file";
            EXPECT_TRUE(stream_rewind(stream));
            EXPECT_FALSE(stream_eof(stream));
            stream_clean(stream);
            EXPECT_EQ(stream_size(stream), 0u);
            EXPECT_EQ(stream_tell(stream), 0u);
            stream_free(stream);
            Stream* missing = file_stream_alloc(storage);
            EXPECT_FALSE(file_stream_open(missing, "/ext/none", FSAM_READ, FSOM_OPEN_EXISTING));
            EXPECT_EQ(file_stream_get_error(missing), FSE_NOT_EXIST);
            // The stream has to be freed even though its open failed.
            stream_free(missing);
        }))
        return;
}

TEST(FileStream, CopiesKeepEveryByte) {
    Card card = storage_fixture::make_card(Layout::Normal);
    if (!storage_fixture::run(card, [](Storage* storage) {
            Stream* from = open_stream(storage, "/ext/from.bin", digits(1000));
            Stream* to = open_stream(storage, "/ext/to.bin", std::string(1500, 'x'));
            // The second piece comes back short: its bytes are written too.
            EXPECT_EQ(stream_copy(from, to, 1300), 1000u);
            // Freed before the check, because content opens the same file for reading.
            stream_free(to);
            EXPECT_EQ(content(storage, "/ext/to.bin"), digits(1000) + std::string(500, 'x'));
            to = open_stream(storage, "/ext/to.bin", std::string(1500, 'y'));
            ASSERT_TRUE(stream_seek(to, 700, StreamOffsetFromStart));
            // The source stands at its end after the first copy and the destination at 700.
            // Without the rewinds nothing would be copied, or the digits would start at 700.
            EXPECT_EQ(stream_copy_full(from, to), 1000u);
            stream_free(to);
            EXPECT_EQ(content(storage, "/ext/to.bin"), digits(1000) + std::string(500, 'y'))
                << "both are rewound, and the destination's old tail stays";
            stream_free(from);
        }))
        return;
}

// Callback for stream_delete_and_insert: context is a zero-terminated text, and a short write is
// reported as false.
bool insert_text(Stream* stream, const void* context) {
    const char* text = static_cast<const char*>(context);
    return stream_write(stream, reinterpret_cast<const uint8_t*>(text), strlen(text)) == strlen(text);
}

TEST(FileStream, DeleteAndInsertThroughAFreeScratchFile) {
    Card card = storage_fixture::make_card(Layout::Normal);
    if (!storage_fixture::run(card, [](Storage* storage) {
            // Occupies the plain scratch name, so the edit has to pick another one and must leave
            // these three bytes alone.
            ASSERT_TRUE(storage_simply_write_entire_file(storage, "/ext/.scratch.pad", "old", 3));
            Stream* stream = open_stream(storage, "/ext/edit.txt", "hello cruel world");
            // Offset 6 is the "c" of "cruel", whose five letters are replaced. The nine of "brave
            // new" then end at 6 + 9 = 15.
            ASSERT_TRUE(stream_seek(stream, 6, StreamOffsetFromStart));
            EXPECT_TRUE(stream_delete_and_insert(stream, 5, insert_text, "brave new"));
            EXPECT_EQ(stream_tell(stream), 15u) << "just after the inserted data";
            // Deleting past the end deletes what is there; no callback inserts nothing.
            ASSERT_TRUE(stream_seek(stream, 1, StreamOffsetFromCurrent));
            EXPECT_TRUE(stream_delete_and_insert(stream, 100, nullptr, nullptr));
            EXPECT_EQ(stream_tell(stream), 16u);
            stream_free(stream);
            EXPECT_EQ(content(storage, "/ext/edit.txt"), "hello brave new ");
            EXPECT_FALSE(storage_common_exists(storage, "/ext/.scratch1.pad")) << "the scratch file is removed";
            EXPECT_EQ(content(storage, "/ext/.scratch.pad"), "old") << "an older file of the plain name stays";
        }))
        return;
}

// A stream built by hand with a table of its own is not a file stream, so asking it for a file
// error must stop the program. A null stream must be stopped as well.
TEST(FileStreamDeathTest, OtherStreamsAreABrokenContract) {
    static const StreamVTable other = {};
    Stream stream = {&other};
    EXPECT_DEATH(file_stream_get_error(&stream), "kelo_check failed");
    EXPECT_DEATH(stream_seek(nullptr, 0, StreamOffsetFromStart), "kelo_check failed");
}

}  // namespace
