// The storage service: start-up on good and bad cards, the path namespace, the open rule, the
// aliases, the read-only backup partition and the Shutdown path, checked on the card image with the
// host's FAT tools.
#include <gmock/gmock.h>
#include <kelo_kernel.h>
#include <kelo_record.h>
#include <kelo_thread.h>
#include <storage_i.h>

#include <atomic>
#include <string>

#include "storage_fixture.h"

using storage_fixture::Card;
using storage_fixture::Layout;
using testing::HasSubstr;
using testing::Not;

namespace {

// The length comes from the string, so no terminating zero reaches the file.
bool write_file(Storage* storage, const char* path, const std::string& content) {
    return storage_simply_write_entire_file(storage, path, content.data(), content.size());
}

// The flags and sizes are checked through the service, the start-up itself through the captured
// log, which must hold no error line of the service.
TEST(StorageStartup, GoodCardMountsBothPartitionsAndLocksTheBackup) {
    Card card = storage_fixture::make_card(Layout::Normal);
    if (!storage_fixture::run(card, [](Storage* storage) {
            EXPECT_EQ(storage_sd_status(storage, "/ext"), FSE_OK);
            EXPECT_EQ(storage_sd_status(storage, "/bkp"), FSE_OK);
            // Starts as false, so that the true expected for "/bkp" must have been written by the
            // call.
            bool read_only = false;
            uint64_t total = 0, free_space = 0;
            EXPECT_EQ(storage_common_fs_info(storage, "/bkp", &total, &free_space, &read_only), FSE_OK);
            EXPECT_TRUE(read_only);
            // The file system's own tables take part of the 8 MiB, hence a bound of 7 MiB and not
            // an exact size.
            EXPECT_GT(total, 7u * 1024 * 1024);
            EXPECT_LE(free_space, total);
            // The path names nothing that exists: the part below the prefix does not matter here.
            // The flag still holds true from "/bkp", so false must come from this call.
            EXPECT_EQ(storage_common_fs_info(storage, "/ext/anything", &total, nullptr, &read_only), FSE_OK);
            EXPECT_FALSE(read_only);
            EXPECT_GT(total, 30u * 1024 * 1024);
            EXPECT_EQ(storage_common_fs_info(storage, "/ext", nullptr, nullptr, nullptr), FSE_OK)
                << "callers that do not ask for the read-only flag";
        }))
        return;
    EXPECT_THAT(storage_fixture::log_take(), Not(HasSubstr("[E][Storage]")));
}

// One faulty card: the suffix of the test's name, the layout to build, and a piece of the log line
// that start-up must leave.
struct BadCard {
    const char* name;
    Layout layout;
    const char* line;
};

class StorageStartupBadCard : public testing::TestWithParam<BadCard> {};

// A problem with the backup partition takes "/ext" out of service as well, though the log lines
// looked for speak of the backup alone.
TEST_P(StorageStartupBadCard, ServesNeitherPartition) {
    Card card = storage_fixture::make_card(GetParam().layout);
    if (!storage_fixture::run(card, [](Storage* storage) {
            EXPECT_EQ(storage_sd_status(storage, "/ext"), FSE_NOT_READY);
            EXPECT_EQ(storage_sd_status(storage, "/bkp"), FSE_NOT_READY);
            File* file = storage_file_alloc(storage);
            // The mode would create the file, so the failure cannot come from the file being
            // absent.
            EXPECT_FALSE(storage_file_open(file, "/ext/x", FSAM_WRITE, FSOM_CREATE_ALWAYS));
            EXPECT_EQ(storage_file_get_error(file), FSE_NOT_READY);
            storage_file_free(file);
        }))
        return;
    EXPECT_THAT(storage_fixture::log_take(), HasSubstr(GetParam().line));
}

// The last argument turns the name field into the test's suffix. GoogleTest wants these unique and
// made of letters, digits or underscores, so a new row needs such a name.
INSTANTIATE_TEST_SUITE_P(Cards, StorageStartupBadCard,
                         testing::Values(BadCard{"BigBackup", Layout::BigBackup,
                                                 "Backup partition is too big, probably old partition table, size: 59"},
                                         BadCard{"NoTable", Layout::NoTable, "Backup mount failed: not ready"},
                                         BadCard{"CorruptTable", Layout::CorruptTable,
                                                 "Backup mount failed: not ready"}),
                         [](const testing::TestParamInfo<BadCard>& info) { return std::string(info.param.name); });

// Covers how a path picks its drive. The same prefixes are checked through the service's status
// call and through the plain lookup by path, where ST_MAX stands for no match.
TEST(StorageService, PathNamespace) {
    Card card = storage_fixture::make_card(Layout::Normal);
    if (!storage_fixture::run(card, [](Storage* storage) {
            struct Case {
                const char* path;
                FS_Error status;
            };
            // A prefix counts only when a slash or the end follows, so "/extra" is refused
            // although it begins with "/ext". "/ext/a/b" was never created and still answers
            // FSE_OK, because the status is that of the drive and not of the file.
            for (const Case& c : {Case{"/ext", FSE_OK}, Case{"/bkp", FSE_OK}, Case{"/ext/a/b", FSE_OK},
                                  Case{"/extra", FSE_INVALID_NAME}, Case{"/bk", FSE_INVALID_NAME},
                                  Case{"ext/a", FSE_INVALID_NAME}, Case{"/", FSE_INVALID_NAME},
                                  Case{"/database", FSE_INVALID_NAME}, Case{"/assetsx", FSE_INVALID_NAME}}) {
                EXPECT_EQ(storage_sd_status(storage, c.path), c.status) << c.path;
            }
            EXPECT_EQ(storage_get_type_by_path("/ext"), ST_EXT);
            EXPECT_EQ(storage_get_type_by_path("/bkp/x"), ST_BKP);
            EXPECT_EQ(storage_get_type_by_path("/extra"), ST_MAX);
        }))
        return;
}

// Opens path and reports the error (FSE_OK on success); the handle is kept open in files.
FS_Error open_kept(Storage* storage, std::vector<File*>& files, const char* path, FS_AccessMode access) {
    // The handle goes into files before the open, so the caller's loop also frees one whose open
    // was refused.
    File* file = storage_file_alloc(storage);
    files.push_back(file);
    // FSOM_OPEN_ALWAYS creates a missing file, which lets the row with "/ext/Note.txt2" succeed
    // without preparing it.
    return storage_file_open(file, path, access, FSOM_OPEN_ALWAYS) ? FSE_OK : storage_file_get_error(file);
}

// In every row a first handle holds "/ext/Note.txt" with the access in held, then a second open is
// tried with another spelling or access. Two readers may share the file, a writer shares with
// nobody, and a different file is not affected.
TEST(StorageService, OpenRuleComparesTheCanonicalPath) {
    Card card = storage_fixture::make_card(Layout::Normal);
    if (!storage_fixture::run(card, [](Storage* storage) {
            ASSERT_TRUE(write_file(storage, "/ext/Note.txt", "hello"));
            struct Case {
                FS_AccessMode held;
                const char* second;
                FS_AccessMode access;
                FS_Error expected;
            };
            const Case cases[] = {
                {FSAM_READ, "/ext/Note.txt", FSAM_READ, FSE_OK},  // readers share
                {FSAM_READ, "/ext/Note.txt", FSAM_READ_WRITE, FSE_ALREADY_OPEN},
                {FSAM_WRITE, "/ext/Note.txt", FSAM_READ, FSE_ALREADY_OPEN},
                // One FAT entry under other spellings: case, doubled and trailing separators.
                {FSAM_WRITE, "/ext/note.TXT", FSAM_WRITE, FSE_ALREADY_OPEN},
                {FSAM_WRITE, "/ext//Note.txt", FSAM_READ, FSE_ALREADY_OPEN},
                {FSAM_READ_WRITE, "/EXT/Note.txt", FSAM_READ, FSE_INVALID_NAME},  // not a storage prefix
                {FSAM_WRITE, "/ext/Note.txt2", FSAM_WRITE, FSE_OK},
            };
            for (const Case& c : cases) {
                SCOPED_TRACE(c.second);
                // New for each row, and freed at its end: a handle left over from one row would
                // make the first open of the next one fail.
                std::vector<File*> files;
                ASSERT_EQ(open_kept(storage, files, "/ext/Note.txt", c.held), FSE_OK);
                // The conflicting handle is this thread's own: the open answers at once instead of
                // waiting for a close that cannot come.
                EXPECT_EQ(open_kept(storage, files, c.second, c.access), c.expected);
                // A third spelling again. The file cannot be removed while it is held, even in the
                // rows where the holder is a reader.
                EXPECT_EQ(storage_common_remove(storage, "/ext/NOTE.txt"), FSE_ALREADY_OPEN);
                for (File* file : files) storage_file_free(file);
            }
            // Created by the last row and closed with its handles, so this removal goes through
            // where the one above was refused.
            EXPECT_EQ(storage_common_remove(storage, "/ext/Note.txt2"), FSE_OK);
            File* dir = storage_file_alloc(storage);
            ASSERT_TRUE(storage_dir_open(dir, "/ext"));
            File* second = storage_file_alloc(storage);
            // The trailing slash does not make this a second directory: both spellings lead to the
            // same record.
            EXPECT_FALSE(storage_dir_open(second, "/ext/"));
            EXPECT_EQ(storage_file_get_error(second), FSE_ALREADY_OPEN) << "one listing of a directory at a time";
            storage_file_free(second);
            storage_file_free(dir);
        }))
        return;
}

// Two kinds of failed open are told apart. A path outside the namespace is refused before a record
// exists, so file_id stays 0 and the close fails without an event. A missing file on a valid drive
// gets a record, so its close is a real one and is published.
TEST(StorageService, RefusedOpenLeavesNoRecordAndItsCloseFails) {
    Card card = storage_fixture::make_card(Layout::Normal);
    if (!storage_fixture::run(card, [](Storage* storage) {
            File* file = storage_file_alloc(storage);
            EXPECT_FALSE(storage_file_open(file, "/nowhere/x", FSAM_READ, FSOM_OPEN_EXISTING));
            EXPECT_EQ(storage_file_get_error(file), FSE_INVALID_NAME);
            EXPECT_EQ(file->file_id, 0u);
            EXPECT_TRUE(storage_file_is_open(file)) << "a handle whose open failed still counts as open";
            // Atomic, so that the count stays correct whichever thread runs the callback.
            std::atomic<int> closes{0};
            KeloPubSubSubscription* sub = kelo_pubsub_subscribe(
                storage_get_pubsub(storage), [](const void*, void* c) { ++*static_cast<std::atomic<int>*>(c); },
                &closes);
            EXPECT_FALSE(storage_file_close(file));
            EXPECT_EQ(storage_file_get_error(file), FSE_INVALID_PARAMETER);
            EXPECT_EQ(closes, 0) << "nothing is published";
            // A missing file with open-existing: the record stays until the close, which publishes.
            EXPECT_FALSE(storage_file_open(file, "/ext/missing", FSAM_READ, FSOM_OPEN_EXISTING));
            EXPECT_EQ(storage_file_get_error(file), FSE_NOT_EXIST);
            EXPECT_NE(file->file_id, 0u);
            storage_file_close(file);
            // Exactly one event in all: the close of the refused open added none.
            EXPECT_EQ(closes, 1);
            EXPECT_FALSE(storage_file_is_open(file));
            // The callback points at closes, a local of this body, so the subscription has to end
            // before the body returns.
            kelo_pubsub_unsubscribe(storage_get_pubsub(storage), sub);
            storage_file_free(file);
        }))
        return;
}

// "/data" and "/assets" lead to a folder named after the calling thread's application id. Two
// threads with different ids therefore write the same alias path and must end up with two files,
// which the host tools confirm on the image.
TEST(StorageService, DataFoldersFollowTheApplicationId) {
    Card card = storage_fixture::make_card(Layout::Normal);
    if (!storage_fixture::run(card, [](Storage* storage) {
            storage_fixture::run_as("alpha", [storage] {
                // Has to come before the first write, because the write below creates the
                // application's folder and would hide a stat that does so too.
                EXPECT_EQ(storage_common_stat(storage, "/data/x.json", nullptr), FSE_NOT_EXIST);
                EXPECT_FALSE(storage_dir_exists(storage, "/ext/apps_data/alpha")) << "a stat creates nothing";
                // The folder was just shown to be missing, so this write succeeds only if the
                // folder is created on the way.
                EXPECT_TRUE(write_file(storage, "/data/x.json", "{\"app\":\"alpha\"}"));
                // The alias and its resolved form are one path for the open rule.
                File* held = storage_file_alloc(storage);
                ASSERT_TRUE(storage_file_open(held, "/data/x.json", FSAM_WRITE, FSOM_OPEN_EXISTING));
                File* other = storage_file_alloc(storage);
                EXPECT_FALSE(storage_file_open(other, "/ext/apps_data/alpha/x.json", FSAM_READ, FSOM_OPEN_EXISTING));
                EXPECT_EQ(storage_file_get_error(other), FSE_ALREADY_OPEN);
                storage_file_free(other);
                storage_file_free(held);
                // The call rewrites the string in place, which is why one string is set anew for
                // each case and freed once at the end.
                KeloString* resolved = kelo_string_alloc_set_str("/data/settings.json");
                storage_common_resolve_path_and_ensure_app_directory(storage, resolved);
                EXPECT_STREQ(kelo_string_get_cstr(resolved), "/ext/apps_data/alpha/settings.json");
                kelo_string_set_str(resolved, "/assets/logo.image");
                storage_common_resolve_path_and_ensure_app_directory(storage, resolved);
                EXPECT_STREQ(kelo_string_get_cstr(resolved), "/ext/apps_assets/alpha/logo.image");
                kelo_string_set_str(resolved, "/database");
                storage_common_resolve_path_and_ensure_app_directory(storage, resolved);
                EXPECT_STREQ(kelo_string_get_cstr(resolved), "/database") << "only /data followed by / or the end";
                kelo_string_free(resolved);
                // Equivalence is checked on the resolved form, ignoring letter case and the
                // trailing slash.
                EXPECT_TRUE(storage_common_equivalent_path(storage, "/data", "/ext/apps_data/ALPHA/"));
            });
            // run_as waits for its thread, so alpha's file is complete before beta writes to the
            // same alias.
            storage_fixture::run_as("beta", [storage] {
                EXPECT_TRUE(write_file(storage, "/data/x.json", "{\"app\":\"beta\"}"));
                EXPECT_FALSE(storage_common_equivalent_path(storage, "/data", "/ext/apps_data/alpha"));
            });
        }))
        return;
    EXPECT_EQ(storage_fixture::mtype(card, true, "/apps_data/alpha/x.json"), "{\"app\":\"alpha\"}");
    EXPECT_EQ(storage_fixture::mtype(card, true, "/apps_data/beta/x.json"), "{\"app\":\"beta\"}");
    // With -b, mdir prints bare paths without headers, so an empty output means an empty root. The
    // number after @@ is the byte offset at which the partition starts in the image.
    storage_fixture::Command listing = storage_fixture::host("MTOOLS_SKIP_CHECK=1 mdir -b -i " + card.image + "@@" +
                                                             std::to_string(card.bkp_offset) + " ::/");
    EXPECT_EQ(listing.output, "") << "nothing new on the backup partition";
}

// Covers the lock from both sides: writes, folders, removal and formatting are refused while reads
// and listings work, and the debug unlock lifts the refusal until it is set again.
TEST(StorageService, BackupIsReadOnlyAfterStartUp) {
    Card card = storage_fixture::make_card(Layout::Normal);
    // Placed by the host before the service starts, so the reads and the refused removal below
    // have a real file to work on.
    storage_fixture::host("echo kept > " + card.dir + "/kept.txt && MTOOLS_SKIP_CHECK=1 mcopy -i " + card.image + "@@" +
                          std::to_string(card.bkp_offset) + " " + card.dir + "/kept.txt ::/kept.txt");
    if (!storage_fixture::run(card, [](Storage* storage) {
            File* file = storage_file_alloc(storage);
            EXPECT_FALSE(storage_file_open(file, "/bkp/new.txt", FSAM_WRITE, FSOM_CREATE_ALWAYS));
            EXPECT_EQ(storage_file_get_error(file), FSE_DENIED);
            storage_file_free(file);
            EXPECT_EQ(storage_common_mkdir(storage, "/bkp/dir"), FSE_DENIED);
            EXPECT_EQ(storage_common_remove(storage, "/bkp/kept.txt"), FSE_DENIED);
            EXPECT_EQ(storage_sd_format(storage, "/bkp"), FSE_DENIED);
            // "/" means the whole card, backup included, so the lock refuses it. A single
            // partition such as "/ext" is no valid target for this call and fails for its name
            // instead.
            EXPECT_EQ(storage_sd_make_filesystem(storage, "/"), FSE_DENIED);
            EXPECT_EQ(storage_sd_make_filesystem(storage, "/ext"), FSE_INVALID_NAME);
            char text[16];
            // Four letters and the newline that echo adds make five bytes.
            EXPECT_EQ(storage_simply_read_entire_file(storage, "/bkp/kept.txt", text, sizeof(text)), 5u);
            EXPECT_STREQ(text, "kept\n");
            File* dir = storage_file_alloc(storage);
            ASSERT_TRUE(storage_dir_open(dir, "/bkp"));
            char name[64];
            FileInfo info;
            ASSERT_TRUE(storage_dir_read(dir, &info, name, sizeof(name)));
            EXPECT_STREQ(name, "kept.txt");
            EXPECT_EQ(info.size, 5u);
            // The end of a listing is reported as false with FSE_NOT_EXIST. That it comes after
            // one entry also shows that the refused calls above left nothing behind.
            EXPECT_FALSE(storage_dir_read(dir, &info, name, sizeof(name)));
            EXPECT_EQ(storage_file_get_error(dir), FSE_NOT_EXIST);
            storage_file_free(dir);
            // The debug unlock.
            storage_backup_set_readonly(storage, false);
            EXPECT_TRUE(write_file(storage, "/bkp/new.txt", "n"));
            storage_backup_set_readonly(storage, true);
            // The file was just written, so the refusal comes from the renewed lock and not from a
            // missing file.
            EXPECT_EQ(storage_common_remove(storage, "/bkp/new.txt"), FSE_DENIED);
        }))
        return;
}

TEST(StorageService, FormattingExtGivesItTheLabel) {
    Card card = storage_fixture::make_card(Layout::Normal);
    if (!storage_fixture::run(card, [](Storage* storage) {
            ASSERT_TRUE(write_file(storage, "/ext/gone.txt", "x"));
            EXPECT_EQ(storage_sd_format(storage, "/ext"), FSE_OK);
            // Looked up without a new mount call: the drive must be usable straight after the
            // format.
            EXPECT_FALSE(storage_file_exists(storage, "/ext/gone.txt"));
            SDInfo ext, bkp;
            EXPECT_EQ(storage_sd_info(storage, "/ext", &ext), FSE_OK);
            EXPECT_EQ(storage_sd_info(storage, "/bkp", &bkp), FSE_OK);
            // FAT keeps labels in capitals.
            EXPECT_STRCASEEQ(ext.label, "Vantrel SD");
            EXPECT_STRCASENE(bkp.label, "Vantrel SD");
            EXPECT_EQ(ext.kb_total % 512, 0u);
            EXPECT_GT(ext.kb_total, 0u);
            EXPECT_EQ(ext.sector_size, 512u);
            // Both partitions are on one card, so the fields that describe the card agree while
            // the labels differ.
            EXPECT_EQ(ext.manufacturer_id, bkp.manufacturer_id);
            EXPECT_STREQ(ext.product_name, bkp.product_name);
            EXPECT_EQ(ext.product_serial_number, bkp.product_serial_number);
            EXPECT_TRUE(write_file(storage, "/ext/after.txt", "y"));
        }))
        return;
    EXPECT_EQ(storage_fixture::mtype(card, true, "/after.txt"), "y");
}

TEST(StorageService, MakePartitionsLaysOutTheCardAnew) {
    Card card = storage_fixture::make_card(Layout::Large);
    if (!storage_fixture::run(card, [](Storage* storage) {
            ASSERT_TRUE(write_file(storage, "/ext/old.txt", "old"));
            // Needed because making the partitions anew also rewrites the backup, which the lock
            // refuses.
            storage_backup_set_readonly(storage, false);
            EXPECT_EQ(storage_sd_make_filesystem(storage, "/"), FSE_OK);
            // The drives stay registered and mount again on their next use.
            EXPECT_FALSE(storage_file_exists(storage, "/ext/old.txt"));
            EXPECT_TRUE(write_file(storage, "/ext/new.txt", "new"));
            // The unlock from before the repartitioning still holds here, otherwise this write
            // would be denied.
            EXPECT_TRUE(write_file(storage, "/bkp/new.txt", "bkp"));
            SDInfo info;
            EXPECT_EQ(storage_sd_info(storage, "/ext", &info), FSE_OK);
            // The fixture made "/ext" as FAT, so exFAT proves that a new file system was made and
            // not just the old one emptied.
            EXPECT_EQ(info.fs_type, FST_EXFAT);
            EXPECT_STREQ(sd_api_get_fs_type_text(info.fs_type), "EXFAT");
            char text[8];
            EXPECT_EQ(storage_simply_read_entire_file(storage, "/ext/new.txt", text, sizeof(text)), 3u);
        }))
        return;
    // sfdisk lists sectors of 512 bytes: a start of 2048 is 1 MiB, and a size of 524288 is 256
    // MiB.
    storage_fixture::Command table = storage_fixture::host("sfdisk -d " + card.image);
    EXPECT_THAT(table.output, testing::ContainsRegex("start= *2048, size= *524288,"));
    // 264 MiB are 540672 sectors. Without the first 2048 and the first partition's 524288, 14336
    // are left, which is 7 MiB. The second partition starts at 2048 + 524288 = 526336.
    const uint64_t rest = 264 * 2048 - 2048 - 524288;
    EXPECT_THAT(table.output, testing::ContainsRegex("start= *526336, size= *" + std::to_string(rest) + ","))
        << "the second takes what remains";
}

// Sets the flag only after the stat has returned, so a flag that stays false means the request got
// no answer.
int32_t late_stat_main(void* context) {
    Storage* storage = static_cast<Storage*>(kelo_record_open(RECORD_STORAGE));
    storage_common_stat(storage, "/ext", nullptr);
    static_cast<std::atomic<bool>*>(context)->store(true);
    return 0;
}

// The file is left open on purpose: what the host finds on the image afterwards can only have got
// there through the Shutdown handling or earlier writes, not through a close.
TEST(StorageService, ShutdownSyncsOpenWritersAndClosesTheGate) {
    Card card = storage_fixture::make_card(Layout::Normal);
    std::string content(100000, 'v');
    // The period of 26 does not divide 512, so neighbouring sectors differ and one written to the
    // wrong place would show in the comparison.
    for (size_t i = 0; i < content.size(); i++) content[i] = static_cast<char>('a' + i % 26);
    // Static, because the late thread keeps a pointer to it and is never joined, so it may outlive
    // this function's locals.
    static std::atomic<bool> answered{false};
    if (!storage_fixture::run(card, [&](Storage* storage) {
            File* file = storage_file_alloc(storage);
            ASSERT_TRUE(storage_file_open(file, "/ext/open.bin", FSAM_WRITE, FSOM_CREATE_ALWAYS));
            ASSERT_EQ(storage_file_write(file, content.data(), content.size()), content.size());
            storage_fixture::publish_shutdown();
            EXPECT_THAT(storage_fixture::log_take(), HasSubstr("Storage shutdown done"));
            // A later request is never answered: it waits at the gate until the reset.
            KeloThread* late = kelo_thread_alloc_ex("Late", 4096, late_stat_main, &answered);
            kelo_thread_start(late);
            // Gives a wrongly admitted request ample time to finish. Joining the thread instead
            // would hang, as it is expected to stay blocked.
            kelo_delay_ms(5000);
            EXPECT_FALSE(answered.load());
            // The process ends with the file still open, as at a power cut after the Shutdown event.
        }))
        return;
    EXPECT_FALSE(answered.load());
    // All 100000 bytes must be readable, so the file's size in its directory entry has to be on
    // the card as well as the data.
    EXPECT_EQ(storage_fixture::mtype(card, true, "/open.bin"), content);
    // fsck.fat expects the file system at the start of its input, so the partition is first cut
    // out of the image. iflag=skip_bytes makes skip count bytes instead of blocks of 1 MiB, and -n
    // checks without repairing.
    storage_fixture::Command fsck =
        storage_fixture::host("truncate -s 0 " + card.dir + "/ext.img && dd if=" + card.image + " of=" + card.dir +
                              "/ext.img bs=1M iflag=skip_bytes skip=" + std::to_string(card.ext_offset) +
                              " status=none && fsck.fat -n " + card.dir + "/ext.img");
    EXPECT_EQ(fsck.status, 0) << fsck.output;
}

}  // namespace
