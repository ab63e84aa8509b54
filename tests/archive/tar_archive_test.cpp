// Tar archives on the card: archives of GNU tar (ustar, GNU, gzip, heatshrink) put on the card with
// mcopy unpack to trees identical to their sources; archives the device packs list and extract with
// GNU tar; bad and hostile archives fail cleanly.
#include <gmock/gmock.h>
#include <kelo_kernel.h>
#include <kelo_log.h>
#include <tar_archive.h>

#include <string>

#include "damaged_tar.h"
#include "storage_fixture.h"

using storage_fixture::Card;
using storage_fixture::Command;
using storage_fixture::host;
using storage_fixture::Layout;
using testing::HasSubstr;

namespace {

// ARCHIVE_FIXTURES must reach the compiler as a string literal. The folder it names holds the
// archives put on the card as well as the source trees they are compared with.
const std::string kFixtures = ARCHIVE_FIXTURES;

// Gives the start of an mcopy command, to which callers add options, source and target. The "@@"
// part makes mcopy take the file system at byte ext_offset of the image, and -n overwrites without
// asking, so the command cannot stop at a prompt.
std::string mtools(const Card& card) {
    return "MTOOLS_SKIP_CHECK=1 mcopy -n -i " + card.image + "@@" + std::to_string(card.ext_offset);
}

// Copies fixture files onto the card's main partition, by their names.
void put(const Card& card, std::initializer_list<std::string> names) {
    // Every name lands in the root of the partition, which the device side sees as /ext/<name>.
    // The tests call this before run, and a failed assertion leaves this helper alone, not the
    // calling test.
    for (const std::string& name : names) {
        Command copied = host(mtools(card) + " " + kFixtures + "/" + name + " ::/" + name);
        ASSERT_EQ(copied.status, 0) << copied.output;
    }
}

// Copies a folder of the card out and compares it (or a folder inside it) with a host folder.
void expect_same_tree(const Card& card, const std::string& card_dir, const std::string& inside,
                      const std::string& source) {
    const std::string out = card.dir + "/out";
    // The folder is emptied first, because files left by an earlier copy would show up in the diff
    // as extra ones.
    host("rm -rf " + out + " && mkdir -p " + out);
    // With -s mcopy copies the folder recursively under its own name, so card_dir "new" arrives as
    // out/new, and with inside "/tree" the diff reads out/new/tree.
    Command copied = host(mtools(card) + " -s ::/" + card_dir + " " + out + "/");
    ASSERT_EQ(copied.status, 0) << copied.output;
    // diff -r also returns non-zero for a file found on one side alone, so this catches surplus
    // files as well as missing or altered ones.
    Command diff = host("diff -r " + source + " " + out + "/" + card_dir + inside);
    EXPECT_EQ(diff.status, 0) << diff.output;
}

// Opens and unpacks in one go, with names taken as they stand (no converter). A failed open skips
// the unpacking, and the archive is freed on both paths, so callers get one result for either
// failure.
bool unpack(Storage* storage, const std::string& archive_path, const std::string& destination,
            TarOpenMode mode = TarOpenModeReadAuto) {
    TarArchive* archive = tar_archive_alloc(storage);
    bool ok = tar_archive_open(archive, archive_path.c_str(), mode) &&
              tar_archive_unpack_to(archive, destination.c_str(), nullptr);
    tar_archive_free(archive);
    return ok;
}

struct Fixture {
    const char* file;
    const char* source;  // the tree it was made of
    // Part of the log line that tells which format automatic detection settled on.
    const char* detected;
};

class TarUnpack : public testing::TestWithParam<Fixture> {};

// Proves two things for each fixture: that detection took the expected branch, and that the tree
// is right. The log is checked too because a correct tree alone would not show how the format was
// found.
TEST_P(TarUnpack, GivesTheSourceTree) {
    const Fixture& fixture = GetParam();
    Card card = storage_fixture::make_card(Layout::Normal);
    put(card, {fixture.file});
    // Both results leave the run through references, so they are judged after it, when the card
    // image is read from the host.
    bool ok = false;
    std::string log;
    if (!storage_fixture::run(card, [&](Storage* storage) {
            // The level is raised before the archive is opened, since detection happens during the
            // open and its message would otherwise depend on the default level.
            kelo_log_set_level(KeloLogLevelDebug);
            // The test makes neither "new" nor "tree", so the unpacking has to create both levels
            // of the destination.
            ok = unpack(storage, std::string("/ext/") + fixture.file, "/ext/new/tree");
            log = storage_fixture::log_take();
        }))
        return;
    ASSERT_TRUE(ok) << log;
    EXPECT_THAT(log, HasSubstr(fixture.detected));
    expect_same_tree(card, "new", "/tree", kFixtures + "/" + fixture.source);
}

// The two plain GNU archives carry no mark that detection accepts, so they take the fallback to
// TAR. The compressed ones share the src_gnu tree and differ in their packing alone.
INSTANTIATE_TEST_SUITE_P(Archives, TarUnpack,
                         testing::Values(Fixture{"ustar.tar", "src", "Tarball detected"},
                                         Fixture{"gnu.tar", "src_gnu",
                                                 "File format cannot be recognized, assuming TAR"},
                                         Fixture{"bare_names.tar", "src_gnu", "assuming TAR"},
                                         Fixture{"gnu.tar.gz", "src_gnu", "Gzip detected"},
                                         Fixture{"gnu_8_4.hs", "src_gnu", "Heatshrink detected"},
                                         Fixture{"gnu_10_5.hs", "src_gnu", "Heatshrink detected"},
                                         Fixture{"gnu_13_4.hs", "src_gnu", "Heatshrink detected"},
                                         Fixture{"gnu_14_7.hs", "src_gnu", "Heatshrink detected"}),
                         [](const auto& info) {
                             std::string name = info.param.file;
                             // GoogleTest accepts only letters, digits and underscores in a
                             // parameter name, so "gnu.tar.gz" becomes "gnu_tar_gz". Two files
                             // whose names differ in punctuation alone would collide here.
                             for (char& c : name)
                                 if (!isalnum(static_cast<unsigned char>(c))) c = '_';
                             return name;
                         });

TEST(TarArchive, BadArchivesFailCleanly) {
    Card card = storage_fixture::make_card(Layout::Normal);
    put(card, {"truncated.tar", "truncated.tar.gz", "bad_crc.tar.gz", "bad_length.tar.gz", "no_trailer.tar.gz", "pax.tar", "bad_window.hs", "bad_lookahead.hs", "dotdot.tar"});
    if (!storage_fixture::run(card, [&](Storage* storage) {
            EXPECT_FALSE(unpack(storage, "/ext/truncated.tar", "/ext/t1"));
            EXPECT_FALSE(unpack(storage, "/ext/truncated.tar.gz", "/ext/t2"));
            // The tar archive inside is whole, but the gzip trailer disagrees: read to the stream's end.
            for (const char* bad : {"/ext/bad_crc.tar.gz", "/ext/bad_length.tar.gz", "/ext/no_trailer.tar.gz"}) {
                // Taking the log empties it, so the check below can match only what this archive
                // wrote and not the same message from the round before.
                storage_fixture::log_take();
                // The three archives share one destination, so the later rounds unpack over what
                // the earlier ones left there. The expected failure comes from the end check named
                // in the log.
                EXPECT_FALSE(unpack(storage, bad, "/ext/t4")) << bad;
                EXPECT_THAT(storage_fixture::log_take(), HasSubstr("Compressed stream failed its end check")) << bad;
            }
            storage_fixture::log_take();
            EXPECT_FALSE(unpack(storage, "/ext/pax.tar", "/ext/t3"));
            EXPECT_THAT(storage_fixture::log_take(), HasSubstr("pax records are not supported"));

            // One archive object goes through all the failed opens below, so each of them must
            // leave it fit for another open and for the final free.
            TarArchive* archive = tar_archive_alloc(storage);
            EXPECT_FALSE(tar_archive_open(archive, "/ext/bad_window.hs", TarOpenModeReadAuto));
            EXPECT_FALSE(tar_archive_open(archive, "/ext/bad_lookahead.hs", TarOpenModeReadHeatshrink));
            // An explicit mode must not fall back the way automatic detection does: a plain tar
            // asked for as heatshrink is refused.
            EXPECT_FALSE(tar_archive_open(archive, "/ext/truncated.tar", TarOpenModeReadHeatshrink)) << "no HSDS";
            storage_fixture::log_take();
            EXPECT_FALSE(tar_archive_open(archive, "/ext/none.tar", TarOpenModeReadAuto));
            EXPECT_THAT(storage_fixture::log_take(), HasSubstr("Cannot open file: /ext/none.tar"));
            // The path is one copied to the card above, so this refusal is not the missing-file
            // case again; the mode itself is no named enumerator here.
            EXPECT_FALSE(tar_archive_open(archive, "/ext/truncated.tar", static_cast<TarOpenMode>('z')));
            tar_archive_free(archive);

            // "../" never leaves the destination: the whole archive is refused.
            EXPECT_FALSE(unpack(storage, "/ext/dotdot.tar", "/ext/d/inner"));
            EXPECT_THAT(storage_fixture::log_take(), HasSubstr("refusing entry"));
            EXPECT_FALSE(storage_file_exists(storage, "/ext/d/evil.txt"));
            EXPECT_FALSE(storage_file_exists(storage, "/ext/evil.txt"));
            EXPECT_TRUE(storage_file_exists(storage, "/ext/d/inner/fine.txt")) << "what came before stays";
        }))
        return;
}

// The returned byte count cuts off the zero padding, so the result compares equal to the plain
// text. The buffer takes 256 bytes, which limits this to small files.
std::string read_file(Storage* storage, const std::string& path) {
    std::string text(256, '\0');
    text.resize(storage_simply_read_entire_file(storage, path.c_str(), text.data(), text.size()));
    return text;
}

// A header whose checksum disagrees stops the unpacking there: what came before it stays, neither it
// nor anything after it is written.
TEST(TarArchive, AHeaderFailingItsChecksumStopsTheUnpacking) {
    Card card = storage_fixture::make_card(Layout::Normal);
    if (!storage_fixture::run(card, [&](Storage* storage) {
            // The undamaged archive is unpacked first as a control: once it succeeds, a failure in
            // the loop below can be put down to the damage.
            const std::string whole = damaged_tar::archive();
            ASSERT_TRUE(storage_simply_write_entire_file(storage, "/ext/whole.tar", whole.data(), whole.size()));
            ASSERT_TRUE(unpack(storage, "/ext/whole.tar", "/ext/whole"));
            for (const damaged_tar::Entry& entry : damaged_tar::kEntries) {
                EXPECT_EQ(read_file(storage, "/ext/whole/" + entry.name), entry.data) << "the archive itself is sound";
            }
            for (const damaged_tar::Damage& damage : damaged_tar::kDamages) {
                SCOPED_TRACE(damage.field);
                const std::string bytes = damaged_tar::archive(&damage);
                // The field name serves as both archive name and destination folder. A folder of
                // its own for each damage matters, because a file left by another round would
                // upset the checks on what was written.
                const std::string path = std::string("/ext/") + damage.field + ".tar";
                const std::string into = std::string("/ext/") + damage.field;
                ASSERT_TRUE(storage_simply_write_entire_file(storage, path.c_str(), bytes.data(), bytes.size()));
                storage_fixture::log_take();
                EXPECT_FALSE(unpack(storage, path, into));
                EXPECT_THAT(storage_fixture::log_take(), HasSubstr("Archive error: bad checksum"));
                EXPECT_EQ(read_file(storage, into + "/before.txt"), "before\n");
                for (const std::string& name : damaged_tar::kNeverWritten) {
                    EXPECT_FALSE(storage_common_exists(storage, (into + "/" + name).c_str())) << name;
                }
            }
        }))
        return;
}

// Records each name it is asked about, with "/" after a folder, and returns false to have the
// entry skipped. The context must point to a vector of strings that outlives the unpacking.
bool skip_one(const char* name, bool is_directory, void* context) {
    static_cast<std::vector<std::string>*>(context)->push_back(name + std::string(is_directory ? "/" : ""));
    return std::string(name) != "skip.txt";
}

// Changes the name in place. The filter above still sees "skip.txt" and not "skip.txt.new", so it
// is asked with the name stored in the archive, before this suffix is added.
void add_suffix(KeloString* name) { kelo_string_cat_str(name, ".new"); }

TEST(TarArchive, FilterLinksAndTheRootEntry) {
    Card card = storage_fixture::make_card(Layout::Normal);
    put(card, {"mixed.tar"});
    std::vector<std::string> seen;
    if (!storage_fixture::run(card, [&](Storage* storage) {
            TarArchive* archive = tar_archive_alloc(storage);
            ASSERT_TRUE(tar_archive_open(archive, "/ext/mixed.tar", TarOpenModeRead));
            tar_archive_set_file_callback(archive, skip_one, &seen);
            storage_fixture::log_take();
            // The unpacking succeeds although a link is left out: an unsupported type is logged
            // and passed over, whereas the pax archive in the test above fails as a whole.
            EXPECT_TRUE(tar_archive_unpack_to(archive, "/ext/m", add_suffix));
            const std::string log = storage_fixture::log_take();
            EXPECT_THAT(log, HasSubstr("not extracting unsupported type \"link\""));
            EXPECT_THAT(log, HasSubstr("filter: skipping entry \"skip.txt\""));
            tar_archive_free(archive);
            EXPECT_TRUE(storage_file_exists(storage, "/ext/m/keep.txt.new"));
            EXPECT_TRUE(storage_file_exists(storage, "/ext/m/sub/x.txt.new"));
            EXPECT_FALSE(storage_file_exists(storage, "/ext/m/skip.txt.new"));
            EXPECT_FALSE(storage_common_exists(storage, "/ext/m/link"));
        }))
        return;
    // "link" is in the list, so the filter is consulted before an entry is dropped for its type.
    // The order is that of the archive.
    EXPECT_EQ(seen, (std::vector<std::string>{"keep.txt", "link", "skip.txt", "sub/x.txt"})) << "\"/\" is ignored";
}

TEST(TarArchive, ALockedTargetIsTriedTenTimesWithoutWaiting) {
    Card card = storage_fixture::make_card(Layout::Normal);
    put(card, {"locked.tar"});
    if (!storage_fixture::run(card, [&](Storage* storage) {
            ASSERT_TRUE(storage_simply_mkdir(storage, "/ext/l"));
            // The holder keeps the target open for writing until it is freed at the end, so each
            // attempt to open it during the unpacking meets the lock.
            File* holder = storage_file_alloc(storage);
            ASSERT_TRUE(storage_file_open(holder, "/ext/l/locked.txt", FSAM_WRITE, FSOM_CREATE_ALWAYS));
            storage_fixture::log_take();
            uint32_t start = kelo_get_tick();
            EXPECT_FALSE(unpack(storage, "/ext/locked.tar", "/ext/l"));
            // The time covers the whole unpacking. Spread over ten attempts, 250 to 399 ticks are
            // roughly 25 to 40 each; a longer pause between attempts would break the upper bound.
            uint32_t took = kelo_get_tick() - start;
            EXPECT_GE(took, 250u);
            EXPECT_LT(took, 400u);
            const std::string log = storage_fixture::log_take();
            // The count of tries left runs from 9 down to 0, which makes ten attempts. The
            // spelling "reties" is part of the logged text and has to match it.
            EXPECT_THAT(log, HasSubstr("Failed to open '/ext/l/locked.txt', reties: 9"));
            EXPECT_THAT(log, HasSubstr("Failed to open '/ext/l/locked.txt', reties: 0"));
            storage_file_free(holder);
        }))
        return;
}

TEST(TarArchive, PackedTreesListAndExtractWithGnuTar) {
    Card card = storage_fixture::make_card(Layout::Normal);
    put(card, {"gnu.tar"});
    if (!storage_fixture::run(card, [&](Storage* storage) {
            // The tree to pack is made on the card by unpacking, so the comparison at the end
            // covers the full round trip from GNU tar to the device and back.
            ASSERT_TRUE(unpack(storage, "/ext/gnu.tar", "/ext/tree"));
            // An empty prefix puts the entries at the top of the archive, while "top" puts the
            // same tree below one folder.
            for (auto [file, prefix] : {std::pair{"/ext/packed.tar", ""}, std::pair{"/ext/prefixed.tar", "top"}}) {
                TarArchive* archive = tar_archive_alloc(storage);
                ASSERT_TRUE(tar_archive_open(archive, file, TarOpenModeWrite));
                EXPECT_TRUE(tar_archive_add_dir(archive, "/ext/tree", prefix));
                EXPECT_TRUE(tar_archive_finalize(archive));
                tar_archive_free(archive);
            }
            // Entries take exactly the size their header announced.
            TarArchive* archive = tar_archive_alloc(storage);
            ASSERT_TRUE(tar_archive_open(archive, "/ext/steps.tar", TarOpenModeWrite));
            // The header announces 4 bytes. A block of 5 is refused and uses up nothing, since 3
            // bytes still fit afterwards; closing the entry then fails because 3 is short of 4.
            EXPECT_TRUE(tar_archive_file_add_header(archive, "a.txt", 4));
            EXPECT_FALSE(tar_archive_file_add_data_block(archive, reinterpret_cast<const uint8_t*>("hello"), 5));
            EXPECT_TRUE(tar_archive_file_add_data_block(archive, reinterpret_cast<const uint8_t*>("hel"), 3));
            EXPECT_FALSE(tar_archive_file_finalize(archive));
            tar_archive_free(archive);
        }))
        return;
    for (const char* name : {"packed.tar", "prefixed.tar"}) {
        const std::string local = card.dir + "/" + name;
        Command copied = host(mtools(card) + " ::/" + name + " " + local);
        ASSERT_EQ(copied.status, 0) << copied.output;
        // The listing itself is thrown away, so anything left in the output is a complaint, which
        // fails the test even when tar exits with 0.
        Command listed = host("tar -tvf " + local + " >/dev/null");
        EXPECT_EQ(listed.status, 0);
        EXPECT_EQ(listed.output, "") << "no warning";
        // The "x_" keeps the folder from clashing with the archive of the same name beside it.
        const std::string into = card.dir + "/x_" + name;
        Command extracted = host("mkdir -p " + into + " && tar -xf " + local + " -C " + into);
        EXPECT_EQ(extracted.status, 0);
        EXPECT_EQ(extracted.output, "") << "no warning";
        std::string root = std::string(name) == "packed.tar" ? into : into + "/top";
        Command diff = host("diff -r " + kFixtures + "/src_gnu " + root);
        EXPECT_EQ(diff.status, 0) << diff.output;
    }
    // Counts the names that do not begin with "top/". An empty listing would also give 0, but the
    // comparison above has already shown that the archive holds the tree.
    Command names = host("tar -tf " + card.dir + "/prefixed.tar | grep -v '^top/' | wc -l");
    EXPECT_EQ(names.output, "0\n") << "every entry starts with the prefix";
}

}  // namespace
