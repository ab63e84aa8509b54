// A seeded random sequence of file and directory operations against an in-memory model, on a roomy
// and on a nearly full volume; afterwards the host tools must agree with the model too.
#include <gmock/gmock.h>

#include <algorithm>
#include <filesystem>
#include <random>
#include <set>

#include "fat_test_disk.h"

using namespace fat_test;

namespace {

// Folds a path into the key form of files_ and dirs_, so that two spellings of one name meet in a
// single entry. The cast to unsigned char matters because tolower is undefined for negative
// values, which the UTF-8 bytes of a name can be where char is signed.
std::string lower(std::string s) {
    for (char& c : s) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    return s;
}

// nearly_full relaxes the checks and ballast fills the volume, so they are set separately:
// fat12_small has the first without the second, since its 4096 sectors are just 2 MiB.
struct ModelCase {
    const char* name;
    BYTE fmt;
    LBA_t sectors;     // of the volume
    bool nearly_full;  // writes may come up short
    bool ballast;      // a big file leaves about 300 KiB
    uint32_t seed;
};

// Drives the FAT layer and the model side by side: step() draws an operation, predicts the result
// from files_ and dirs_, and then applies to the model what the layer accepted. The draws follow
// from the seed, the model's state and the layer's answers, so adding, removing or reordering an
// rng_() call changes the steps that follow it.
class FatModelTest : public testing::TestWithParam<ModelCase> {
protected:
    struct File {
        std::string path;  // as created
        std::vector<uint8_t> data;
    };

    void SetUp() override {
        dir_ = temp_dir();
        image_ = dir_ + "/card.img";
        disk_ = std::make_unique<ImageDisk>(image_, 96ull << 20);
        // Option 0 just registers fs_ and puts off reading the volume until first use; there is
        // nothing to mount yet, as the image is still blank.
        f_mount(&fs_, "0:", 0);
        // f_fdisk takes a value above 100 as a sector count and one up to 100 as a percentage. The
        // first partition thus gets the size of the case, and the second takes the space that is
        // left.
        LBA_t table[4] = {GetParam().sectors, 100, 0, 0};
        BYTE work[FAT_SECTOR_SIZE];
        ASSERT_EQ(f_fdisk(0, table, work), FR_OK);
        MKFS_PARM parm = {GetParam().fmt, 0, 0, 0, 0};
        ASSERT_EQ(f_mkfs("0:", &parm, work, sizeof work), FR_OK);
        // The root is the empty path. It has to be in dirs_ because parent("a.txt") gives "", and
        // the checks would otherwise expect FR_NO_PATH for files in the root.
        dirs_.insert("");
    }
    // Unregisters the volume while its disk still exists. Destroying the disk then frees drive 0,
    // which the next test's ImageDisk needs.
    void TearDown() override {
        f_mount(nullptr, "0:", 0);
        disk_.reset();
    }

    // A spelling of a model path with the case of some letters flipped: names match whatever their case
    // (new names are made as the model spells them, so the tree keeps the model's case).
    std::string spell(const std::string& path) {
        // Bit 0x20 is what separates the two cases of an ASCII letter: 'a' is 0x61 and 'A' is
        // 0x41. Digits, dots, spaces and slashes stay as they are.
        std::string s = path;
        for (char& c : s)
            if (isalpha(static_cast<unsigned char>(c)) && rng_() % 4 == 0) c = static_cast<char>(c ^ 0x20);
        return "0:/" + s;
    }
    std::string pick_dir() {
        // Parents and children are drawn independently, so "gamma/d" can come up before "gamma"
        // exists. "missing" is not in the list itself and is therefore never created, which makes
        // "missing/x" a lasting source of FR_NO_PATH.
        static const char* dirs[] = {"", "alpha", "alpha/Beta dir", "gamma", "gamma/d", "missing/x"};
        return dirs[rng_() % 6];
    }
    std::string pick_name() {
        // The names mix plain 8.3 forms, mixed case, several dots, non-ASCII letters and lengths
        // that need several directory entries. The last has 58 characters; at 13 per long-name
        // entry on FAT that takes five entries plus the short one.
        static const char* names[] = {"a.txt",
                                      "B.TXT",
                                      "long name number one.data",
                                      "Mixed.Case",
                                      "x",
                                      "file.with.many.dots",
                                      "\xc3\xa9t\xc3\xa9.txt",
                                      "NAME1234.EXT",
                                      "name1234.ex",
                                      "a name that is quite a bit longer than thirteen characters"};
        return names[rng_() % 10];
    }
    static std::string join(const std::string& dir, const std::string& name) {
        // Model paths carry no leading slash, even in the root; callers put "0:/" in front.
        // parent() undoes this join.
        return dir.empty() ? name : dir + "/" + name;
    }
    bool is_dir(const std::string& path) { return dirs_.count(lower(path)) > 0; }
    bool is_file(const std::string& path) { return files_.count(lower(path)) > 0; }
    bool exists(const std::string& path) { return is_dir(path) || is_file(path); }
    bool has_children(const std::string& dir) {
        // The slash keeps a directory from matching itself or a sibling with a longer name:
        // "gamma/" matches "gamma/d" but not "gamma". The keys are lowercase, so the prefix has to
        // be too.
        std::string prefix = lower(dir) + "/";
        for (auto& [k, v] : files_)
            if (k.rfind(prefix, 0) == 0) return true;
        for (auto& d : dirs_)
            if (d.rfind(prefix, 0) == 0) return true;
        return false;
    }
    std::string parent(const std::string& path) {
        size_t at = path.rfind('/');
        return at == std::string::npos ? "" : path.substr(0, at);
    }

    // Opens an existing model file (or expects the refusal), runs body on it and closes it.
    template <typename Body>
    void with_file(const std::string& path, BYTE mode, Body body) {
        FIL f;
        // FA_OPEN_APPEND contains the FA_OPEN_ALWAYS bit, so append mode counts as creating here.
        bool creates = mode & FA_OPEN_ALWAYS;
        // A mode that may create the file gets the path exactly as the model spells it, since a
        // flipped letter would end up in the new directory entry and differ from file.path.
        FRESULT r = f_open(&f, (creates ? "0:/" + path : spell(path)).c_str(), mode);
        // The expected refusals are tested from the outside in: a missing parent first, then a
        // directory in the file's place, then a missing file. After a refusal there is nothing to
        // close, so these branches return without running body.
        if (!is_dir(parent(path))) {
            EXPECT_EQ(r, FR_NO_PATH) << path;
            return;
        }
        if (is_dir(path)) {
            EXPECT_EQ(r, FR_DENIED) << path;
            return;
        }
        if (!is_file(path) && !creates) {
            EXPECT_EQ(r, FR_NO_FILE) << path;
            return;
        }
        if (r == FR_DENIED && creates && GetParam().nearly_full) return;  // no room for the entry
        ASSERT_EQ(r, FR_OK) << path;
        // operator[] adds an entry if the open has just created the file. The empty path marks
        // such a new entry, while an existing one keeps the spelling it was created with.
        File& file = files_[lower(path)];
        if (file.path.empty()) file.path = path;
        // A failed ASSERT in body leaves just the lambda, so the file is still closed below; the
        // main loop then stops on HasFatalFailure().
        body(f, file);
        ASSERT_EQ(f_close(&f), FR_OK) << path;
    }

    // Writes len random bytes at pos and mirrors in the model what the layer reports as written.
    // Callers pass a pos no greater than the file's size, so the write leaves no gap.
    void write_at(FIL& f, File& file, FSIZE_t pos, size_t len) {
        std::vector<uint8_t> data = random_bytes(len, static_cast<uint32_t>(rng_()));
        ASSERT_EQ(f_lseek(&f, pos), FR_OK);
        UINT bw = 0;
        ASSERT_EQ(f_write(&f, data.data(), static_cast<UINT>(len), &bw), FR_OK);
        // FatFs reports a full volume as FR_OK with bw below len. The result code is therefore
        // checked in both kinds of case, but the count just on roomy volumes.
        if (!GetParam().nearly_full) EXPECT_EQ(bw, len);
        // The model grows when the write passes its end and otherwise keeps its size. With 100
        // bytes held, 200 written at 40 give 240, while 20 written at 40 leave 100. Resizing has
        // to come before the copy, which needs the room.
        if (file.data.size() < pos + bw) file.data.resize(static_cast<size_t>(pos + bw));
        std::copy(data.begin(), data.begin() + bw, file.data.begin() + static_cast<long>(pos));
        EXPECT_EQ(f_size(&f), file.data.size());
    }

    // Runs one random operation. The path and len are drawn up front, even for operations that use
    // neither.
    void step() {
        std::string path = join(pick_dir(), pick_name());
        // About a third of the lengths go up to 69999 bytes and span many sectors; the others stay
        // below 2000, where partial sectors matter more.
        size_t len = rng_() % 3 == 0 ? rng_() % 70000 : rng_() % 2000;
        switch (rng_() % 10) {
            case 0: {  // create
                FIL f;
                FRESULT r = f_open(&f, ("0:/" + path).c_str(), FA_WRITE | FA_CREATE_NEW);
                if (!is_dir(parent(path)))
                    EXPECT_EQ(r, FR_NO_PATH) << path;
                else if (exists(path))
                    EXPECT_EQ(r, FR_EXIST) << path;
                else if (r == FR_DENIED && GetParam().nearly_full)
                    break;  // no room for the entry
                else {
                    ASSERT_EQ(r, FR_OK) << path;
                    // The model entry is made after the open has succeeded, so a refused create
                    // leaves no trace in files_.
                    File& file = files_[lower(path)];
                    file.path = path;
                    write_at(f, file, 0, len);
                    ASSERT_EQ(f_close(&f), FR_OK);
                }
                break;
            }
            case 1:
            case 2:  // write inside or at the end
                with_file(path, FA_READ | FA_WRITE, [&](FIL& f, File& file) {
                    // Adding 1 to the size makes the end itself a possible position, so this case
                    // sometimes appends.
                    write_at(f, file, file.data.empty() ? 0 : rng_() % (file.data.size() + 1), len);
                });
                break;
            case 3:  // append (creates a missing file)
                with_file(path, FA_WRITE | FA_OPEN_APPEND, [&](FIL& f, File& file) {
                    EXPECT_EQ(f_tell(&f), file.data.size());
                    write_at(f, file, file.data.size(), len);
                });
                break;
            case 4:  // seek past the end: the gap reads as zeros
                with_file(path, FA_READ | FA_WRITE, [&](FIL& f, File& file) {
                    // The target lies 1 to 50000 bytes past the end. With 100 bytes held and a
                    // draw of 49 it is 150, so bytes 100 to 149 must read as zeros.
                    FSIZE_t target = file.data.size() + 1 + rng_() % 50000;
                    FRESULT r = f_lseek(&f, target);
                    if (!GetParam().nearly_full)
                        ASSERT_EQ(r, FR_OK);
                    else
                        ASSERT_TRUE(r == FR_OK || r == FR_DENIED) << r;
                    // The model follows the size the layer reports, because a seek refused for
                    // lack of space may still have lengthened the file.
                    file.data.resize(static_cast<size_t>(f_size(&f)), 0);
                    if (r == FR_OK) {
                        EXPECT_EQ(f_tell(&f), target);
                        write_at(f, file, target, rng_() % 10);
                    }
                });
                break;
            case 5:  // truncate
                with_file(path, FA_WRITE, [&](FIL& f, File& file) {
                    // The cut lies between 0 and the current size, so the seek cannot lengthen the
                    // file; f_truncate then cuts at the file pointer.
                    size_t at = file.data.empty() ? 0 : rng_() % (file.data.size() + 1);
                    ASSERT_EQ(f_lseek(&f, at), FR_OK);
                    ASSERT_EQ(f_truncate(&f), FR_OK);
                    file.data.resize(at);
                });
                break;
            case 6: {  // unlink a file
                FRESULT r = f_unlink(spell(path).c_str());
                if (!is_dir(parent(path)))
                    EXPECT_EQ(r, FR_NO_PATH) << path;
                else if (is_file(path)) {
                    EXPECT_EQ(r, FR_OK) << path;
                    files_.erase(lower(path));
                } else if (!is_dir(path))
                    EXPECT_EQ(r, FR_NO_FILE) << path;
                break;
            }
            case 7: {  // mkdir
                std::string d = pick_dir();
                if (d.empty()) break;
                // Passed as listed and not through spell(), because created_dir_name() relies on
                // new directories having the list's case.
                FRESULT r = f_mkdir(("0:/" + d).c_str());
                if (!is_dir(parent(d)))
                    EXPECT_EQ(r, FR_NO_PATH) << d;
                else if (exists(d))
                    EXPECT_EQ(r, FR_EXIST) << d;
                else if (r == FR_DENIED && GetParam().nearly_full)
                    break;
                else {
                    EXPECT_EQ(r, FR_OK) << d;
                    dirs_.insert(lower(d));
                }
                break;
            }
            case 8: {  // rmdir
                std::string d = pick_dir();
                // The root and directories absent from the model are skipped, so the outcome
                // depends on has_children() alone.
                if (d.empty() || !is_dir(d)) break;
                FRESULT r = f_unlink(spell(d).c_str());
                if (has_children(d))
                    EXPECT_EQ(r, FR_DENIED) << d;
                else {
                    EXPECT_EQ(r, FR_OK) << d;
                    dirs_.erase(lower(d));
                }
                break;
            }
            default:  // read back one file, sometimes after a remount
                if (rng_() % 8 == 0) {
                    // Unmounting drops what the layer holds in memory, and option 1 mounts again
                    // at once, so later steps work from what reached the image. This is possible
                    // here because each step closes its file before it ends.
                    ASSERT_EQ(f_mount(nullptr, "0:", 0), FR_OK);
                    ASSERT_EQ(f_mount(&fs_, "0:", 1), FR_OK);
                }
                with_file(path, FA_READ, [&](FIL& f, File& file) {
                    std::vector<uint8_t> got(file.data.size());
                    UINT br = 0;
                    if (!got.empty()) {
                        ASSERT_EQ(f_read(&f, got.data(), static_cast<UINT>(got.size()), &br), FR_OK);
                    }
                    EXPECT_EQ(br, got.size());
                    EXPECT_TRUE(got == file.data) << path;
                });
        }
    }

    // Builds the tree that read_tree() should return: files under their created spelling,
    // directories with a trailing slash and no content. The root is left out, as read_tree() does
    // not list it either.
    Tree model_tree() {
        Tree t;
        for (auto& [k, file] : files_) t[file.path] = file.data;
        for (auto& d : dirs_) {
            if (d.empty()) continue;
            t[created_dir_name(d) + "/"] = {};
        }
        return t;
    }
    // Directory names are created from the fixed list, so their case is the list's.
    std::string created_dir_name(const std::string& lowered) {
        // dirs_ holds lowercase keys, so the original case is looked up: "alpha/beta dir" becomes
        // "alpha/Beta dir". A directory added to pick_dir() with capitals must be added here too,
        // or the trees will differ.
        for (const char* d : {"alpha", "alpha/Beta dir", "gamma", "gamma/d"})
            if (lower(d) == lowered) return d;
        return lowered;
    }

    std::mt19937 rng_{GetParam().seed};
    std::string dir_, image_;
    std::unique_ptr<ImageDisk> disk_;
    FATFS fs_;
    // Keyed by lower(path); the spelling on the volume is in File::path.
    std::map<std::string, File> files_;
    std::set<std::string> dirs_;
};

TEST_P(FatModelTest, RandomOperationsMatchTheModel) {
    if (GetParam().ballast) {
        DWORD free_clusters;
        FATFS* fs;
        ASSERT_EQ(f_getfree("0:", &free_clusters, &fs), FR_OK);
        // Free space in bytes is clusters times sectors per cluster times 512. It must exceed 300
        // KiB, as the subtraction below is unsigned; the smallest volumes with ballast have 16384
        // sectors, or 8 MiB.
        uint64_t room = static_cast<uint64_t>(free_clusters) * fs->csize * 512;
        FIL f;
        ASSERT_EQ(f_open(&f, "0:/ballast.bin", FA_WRITE | FA_CREATE_NEW), FR_OK);
        // The ballast belongs to the model like other files, so the tree comparisons check its
        // content as well. Its name is not in pick_name(), so no step changes it.
        File& file = files_["ballast.bin"];
        file.path = "ballast.bin";
        write_at(f, file, 0, static_cast<size_t>(room - 300 * 1024));
        ASSERT_EQ(f_close(&f), FR_OK);
    }
    // An ASSERT that fails inside step() returns from step() alone, hence the check in the loop
    // condition. The trees are compared after 1000, 2000 and 3000 steps.
    for (int i = 0; i < 3000 && !HasFatalFailure(); i++) {
        step();
        if (i % 1000 == 999) ASSERT_EQ(read_tree("0:"), model_tree()) << "after step " << i;
    }
    ASSERT_EQ(f_mount(nullptr, "0:", 0), FR_OK);
    ASSERT_EQ(f_mount(&fs_, "0:", 1), FR_OK);
    EXPECT_EQ(read_tree("0:"), model_tree());
    ASSERT_EQ(f_mount(nullptr, "0:", 0), FR_OK);

    std::string part = image_ + ".part";
    // Sector 2048 is where the first partition starts. In bytes that is 1 MiB, the same offset
    // that mcopy gets below as @@1M.
    extract(image_, 2048, GetParam().sectors, part);
    if (GetParam().fmt == FM_EXFAT) {
        CommandResult fsck = run("fsck.exfat -n " + quote(part));
        EXPECT_EQ(fsck.status, 0) << fsck.output;
        EXPECT_THAT(fsck.output, testing::HasSubstr("clean")) << fsck.output;
        // mtools cannot read exFAT, so for this format the host check ends with fsck.
        return;
    }
    CommandResult fsck = run("fsck.fat -n " + quote(part));
    EXPECT_EQ(fsck.status, 0) << fsck.output;
    // Exactly two lines of output are accepted, so an extra message from fsck.fat fails the test
    // even if the exit status is 0.
    EXPECT_EQ(std::count(fsck.output.begin(), fsck.output.end(), '\n'), 2) << fsck.output;
    std::string out = dir_ + "/out";
    std::filesystem::create_directories(out);
    // The UTF-8 locale lets mcopy write the accented name in the bytes the model uses. The quotes
    // around ::* leave the wildcard to mcopy instead of the shell.
    CommandResult copy = run("LANG=C.UTF-8 mcopy -s -n -m -i " + quote(image_) + "@@1M '::*' " + quote(out));
    ASSERT_EQ(copy.status, 0) << copy.output;
    EXPECT_EQ(read_host_tree(out), model_tree());
}

// FM_FAT covers both FAT12 and FAT16, and the cluster count decides between them, so changing a
// size can change the format under test. FAT32 needs at least 65525 clusters, which is why its
// nearly full volume cannot be as small as the others.
INSTANTIATE_TEST_SUITE_P(Volumes, FatModelTest,
                         testing::Values(ModelCase{"fat16_roomy", FM_FAT, 81920, false, false, 11},
                                         ModelCase{"fat32_roomy", FM_FAT32, 81920, false, false, 12},
                                         ModelCase{"fat32_nearly_full", FM_FAT32, 69632, true, true, 13},
                                         ModelCase{"fat16_nearly_full", FM_FAT, 16384, true, true, 14},
                                         ModelCase{"fat12_small", FM_FAT, 4096, true, false, 17},
                                         ModelCase{"exfat_roomy", FM_EXFAT, 81920, false, false, 15},
                                         ModelCase{"exfat_nearly_full", FM_EXFAT, 16384, true, true, 16}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
