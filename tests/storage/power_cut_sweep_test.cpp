// Power cuts in the middle of what the device writes: new files in random pieces, appends, overwrites,
// truncations, renames, removals and setting-provider saves. Each cut is followed by the host's checker on the
// partition and by a fresh firmware start on the same image (a new process), which reads everything
// back through the storage service: every file closed before the cut is whole, a rename left one name,
// a setting reads its old or its new value. The checker's messages a FAT driver may leave behind (lost
// clusters, a chain longer than the file, a stale free-cluster count, a second FAT copy behind the
// first) are accepted by name; any other fails with the seed and the cut.
//
// Each step is a child process of this binary (PowerCutSweepChild): it checks what the step before
// left, then makes one operation with the card armed to lose power after a number of written blocks
// picked in the range the same kind of operation wrote last time. What the card must hold is kept in
// a model file beside the image.
#include <board_card_host.h>
#include <gtest/gtest.h>
#include <setting_provider.h>
#include <storage.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "storage_fixture.h"

using storage_fixture::Card;
using storage_fixture::Layout;

namespace {

constexpr const char* kDir = "/ext/sweep";
constexpr const char* kJournal = "journal.log";
constexpr const char* kSettings = "/ext/sweep/settings.json";
constexpr const char* kSettingsName = "settings.json";
constexpr int kSteps = 26;
constexpr int kSeeds[] = {11, 23, 37, 41};

enum Op : int { Create, Append, Overwrite, Rename, Remove, Settings, Truncate, OpCount };
const char* const kOpNames[OpCount] = {"create", "append", "overwrite", "rename", "remove", "settings", "truncate"};

// The setting record the sweep saves.
struct Record {
    int32_t count;
};
const SettingProviderIntInterface kCount = {nullptr, 0};
const SettingProviderSetting kMembers[] = {
    {"count", &kCount, nullptr, offsetof(Record, count), SettingProviderSettingTypeInt},
};
const SettingProviderStructInterface kRootInterface = {nullptr, kMembers, 1};
const SettingProviderSetting kRoot = {nullptr, &kRootInterface, nullptr, 0, SettingProviderSettingTypeStruct};

// What the card must hold, and the operation that was under way when the power went.
struct Model {
    std::map<std::string, std::string> files;  // in kDir, without the settings file
    bool setting_exists = false;
    int32_t setting = 0;
    int next_id = 0;
    uint64_t blocks[OpCount] = {};  // written blocks of the last finished operation of each kind
    bool pending = false;
    int op = 0;
    std::string name, name2;  // the file the operation works on (and a rename's new name)
    std::string after;        // the file's content once the operation is done
    int32_t setting_after = 0;
    // the cut of the last step, for the parent's messages
    uint32_t cut = 0;
};

void put(std::ostream& out, const std::string& text) {
    uint64_t size = text.size();
    out.write(reinterpret_cast<const char*>(&size), sizeof size);
    out.write(text.data(), static_cast<std::streamsize>(size));
}

std::string get(std::istream& in) {
    uint64_t size = 0;
    in.read(reinterpret_cast<char*>(&size), sizeof size);
    std::string text(size, '\0');
    in.read(text.data(), static_cast<std::streamsize>(size));
    return text;
}

void save(const Model& m, const std::string& path) {
    std::ofstream out(path + ".new", std::ios::binary);
    out << m.files.size() << ' ' << m.setting_exists << ' ' << m.setting << ' ' << m.next_id << ' ' << m.pending << ' '
        << m.op << ' ' << m.setting_after << ' ' << m.cut;
    for (uint64_t b : m.blocks) out << ' ' << b;
    out << '\n';
    for (const auto& [name, content] : m.files) {
        put(out, name);
        put(out, content);
    }
    put(out, m.name);
    put(out, m.name2);
    put(out, m.after);
    out.close();
    rename((path + ".new").c_str(), path.c_str());
}

Model load(const std::string& path) {
    Model m;
    std::ifstream in(path, std::ios::binary);
    if (!in) return m;
    size_t count = 0;
    in >> count >> m.setting_exists >> m.setting >> m.next_id >> m.pending >> m.op >> m.setting_after >> m.cut;
    for (uint64_t& b : m.blocks) in >> b;
    in.get();
    for (size_t i = 0; i < count; i++) {
        std::string name = get(in);
        m.files[name] = get(in);
    }
    m.name = get(in);
    m.name2 = get(in);
    m.after = get(in);
    return m;
}

std::string card_path(const std::string& name) { return std::string(kDir) + "/" + name; }

// The whole file, or nothing when it cannot be opened.
bool read_file(Storage* storage, const std::string& name, std::string* content) {
    File* file = storage_file_alloc(storage);
    bool ok = storage_file_open(file, card_path(name).c_str(), FSAM_READ, FSOM_OPEN_EXISTING);
    if (ok) {
        content->assign(storage_file_size(file), '\0');
        ok = storage_file_read(file, content->data(), content->size()) == content->size();
    }
    storage_file_free(file);
    return ok;
}

std::map<std::string, std::string> read_folder(Storage* storage) {
    std::map<std::string, std::string> found;
    File* dir = storage_file_alloc(storage);
    EXPECT_TRUE(storage_dir_open(dir, kDir));
    char name[256];
    FileInfo info;
    while (storage_dir_read(dir, &info, name, sizeof name)) {
        if (std::string(name) == kSettingsName) continue;
        std::string content;
        EXPECT_TRUE(read_file(storage, name, &content)) << name << " cannot be read";
        found[name] = content;
    }
    storage_file_free(dir);
    return found;
}

int32_t load_setting() {
    Record record = {};
    SettingProvider* provider = setting_provider_alloc(kSettings, 1, nullptr, 0);
    EXPECT_TRUE(setting_provider_load(provider, &kRoot, &record));
    setting_provider_free(provider);
    return record.count;
}

bool is_prefix(const std::string& prefix, const std::string& text) {
    return prefix.size() <= text.size() && text.compare(0, prefix.size(), prefix) == 0;
}

// Checks the card against the model after a cut and takes what the interrupted operation left.
void check(Storage* storage, Model& m) {
    bool setting_pending = m.pending && m.op == Settings;
    if (m.setting_exists || setting_pending) {
        int32_t value = load_setting();
        if (setting_pending) {
            EXPECT_TRUE(value == m.setting || value == m.setting_after)
                << "the setting reads " << value << ", neither the old " << m.setting << " nor the new "
                << m.setting_after;
        } else {
            EXPECT_EQ(value, m.setting) << "a saved setting changed";
        }
        m.setting = value;
        m.setting_exists = true;
    }
    std::map<std::string, std::string> found = read_folder(storage);
    std::map<std::string, std::string> expected = m.files;
    bool file_op = m.pending && m.op != Settings;
    if (file_op) {
        auto take = [&](const std::string& name) {
            auto it = found.find(name);
            if (it == found.end())
                expected.erase(name);
            else
                expected[name] = it->second;
        };
        const std::string old = m.files.count(m.name) ? m.files[m.name] : std::string();
        auto now = found.find(m.name);
        bool present = now != found.end();
        switch (m.op) {
            case Create:
                if (present) EXPECT_TRUE(is_prefix(now->second, m.after)) << m.name << " holds other data";
                take(m.name);
                break;
            case Append: {
                std::string got = present ? now->second : std::string();
                EXPECT_TRUE(is_prefix(old, got) && is_prefix(got, m.after))
                    << "the journal lost what it held before (" << got.size() << " bytes, had " << old.size() << ")";
                take(m.name);
                break;
            }
            case Overwrite: {
                EXPECT_TRUE(present) << m.name << " is gone";
                if (!present) break;
                const std::string& got = now->second;
                EXPECT_TRUE(got.size() == old.size() || got.size() == m.after.size()) << m.name << ": " << got.size();
                size_t wrong = 0;
                for (size_t i = 0; i < got.size() && i < m.after.size(); i++)
                    if (got[i] != m.after[i] && (i >= old.size() || got[i] != old[i])) wrong++;
                EXPECT_EQ(wrong, 0u) << m.name << " holds bytes of neither version";
                take(m.name);
                break;
            }
            case Rename: {
                bool renamed = found.count(m.name2) != 0;
                EXPECT_NE(present, renamed) << "after a rename of " << m.name << " to " << m.name2 << ": "
                                            << (present ? "both names" : "neither name");
                if (renamed) EXPECT_EQ(found[m.name2], old) << m.name2 << " is not what " << m.name << " held";
                take(m.name);
                take(m.name2);
                break;
            }
            case Remove:
                if (present) EXPECT_EQ(now->second, old) << m.name << " is damaged, not removed";
                take(m.name);
                break;
            case Truncate:
                EXPECT_TRUE(present) << m.name << " is gone";
                if (present)
                    EXPECT_TRUE(now->second == old || now->second == m.after)
                        << m.name << " is " << now->second.size() << " bytes, neither " << old.size() << " nor "
                        << m.after.size();
                take(m.name);
                break;
        }
    }
    for (const auto& [name, content] : expected) {
        auto it = found.find(name);
        if (it == found.end()) {
            ADD_FAILURE() << name << " (closed before the cut) is gone";
        } else if (it->second != content) {
            ADD_FAILURE() << name << " (closed before the cut) reads " << it->second.size() << " bytes, not the "
                          << content.size() << " it held";
        }
    }
    for (const auto& [name, content] : found)
        if (!expected.count(name)) ADD_FAILURE() << name << " is on the card, but nothing made it";
    m.files = found;
    m.pending = false;
}

std::string random_bytes(std::mt19937& rng, size_t size) {
    std::string bytes(size, '\0');
    for (char& c : bytes) c = static_cast<char>(rng());
    return bytes;
}

bool write_pieces(File* file, const std::string& data, std::mt19937& rng) {
    for (size_t at = 0; at < data.size();) {
        size_t piece = std::min<size_t>(data.size() - at, 1 + rng() % 6000);
        if (storage_file_write(file, data.data() + at, piece) != piece) return false;
        at += piece;
    }
    return true;
}

// Picks one operation and its file, notes it in the model, and makes it. False when it failed.
bool operate(Storage* storage, Model& m, std::mt19937& rng, int op) {
    std::vector<std::string> names;
    for (const auto& [name, content] : m.files)
        if (name != kJournal) names.push_back(name);
    bool on_file = op == Overwrite || op == Rename || op == Remove || op == Truncate;
    if (on_file && names.empty()) {
        op = Create;
        on_file = false;
    }
    m.op = op;
    m.pending = true;
    m.name2.clear();
    int id = m.next_id++;
    if (on_file) m.name = names[rng() % names.size()];
    File* file = storage_file_alloc(storage);
    bool ok = false;
    switch (op) {
        case Create: {
            m.name = rng() % 2 ? "f" + std::to_string(id) + ".bin" : "File " + std::to_string(id) + " of the sweep.bin";
            m.after = random_bytes(rng, rng() % 3 == 0 ? 36 * 1024 : 1 + rng() % (40 * 1024));
            ok = storage_file_open(file, card_path(m.name).c_str(), FSAM_WRITE, FSOM_CREATE_NEW) &&
                 write_pieces(file, m.after, rng);
            ok = storage_file_close(file) && ok;
            break;
        }
        case Append: {
            m.name = kJournal;
            m.after =
                (m.files.count(kJournal) ? m.files[kJournal] : std::string()) + random_bytes(rng, 16 + rng() % 1500);
            std::string record = m.after.substr(m.files.count(kJournal) ? m.files[kJournal].size() : 0);
            ok = storage_file_open(file, card_path(kJournal).c_str(), FSAM_WRITE, FSOM_OPEN_APPEND) &&
                 write_pieces(file, record, rng);
            ok = storage_file_close(file) && ok;
            break;
        }
        case Overwrite: {
            const std::string& old = m.files[m.name];
            size_t offset = old.empty() ? 0 : rng() % old.size();
            std::string piece = random_bytes(rng, 1 + rng() % 3000);
            m.after = old;
            if (m.after.size() < offset + piece.size()) m.after.resize(offset + piece.size());
            m.after.replace(offset, piece.size(), piece);
            ok = storage_file_open(file, card_path(m.name).c_str(), FSAM_READ_WRITE, FSOM_OPEN_EXISTING) &&
                 storage_file_seek(file, static_cast<uint32_t>(offset), true) && write_pieces(file, piece, rng);
            ok = storage_file_close(file) && ok;
            break;
        }
        case Rename:
            m.name2 = rng() % 2 ? "r" + std::to_string(id) + ".dat" : "Renamed file " + std::to_string(id) + ".dat";
            ok = storage_common_rename(storage, card_path(m.name).c_str(), card_path(m.name2).c_str()) == FSE_OK;
            break;
        case Remove: ok = storage_common_remove(storage, card_path(m.name).c_str()) == FSE_OK; break;
        case Truncate:
            m.after = m.files[m.name].substr(0, rng() % (m.files[m.name].size() + 1));
            ok = storage_file_open(file, card_path(m.name).c_str(), FSAM_WRITE, FSOM_OPEN_EXISTING) &&
                 storage_file_seek(file, static_cast<uint32_t>(m.after.size()), true) && storage_file_truncate(file);
            ok = storage_file_close(file) && ok;
            break;
        case Settings: {
            m.name = kSettingsName;
            m.setting_after = m.setting + 1 + static_cast<int32_t>(rng() % 1000);
            Record record = {m.setting_after};
            SettingProvider* provider = setting_provider_alloc(kSettings, 1, nullptr, 0);
            ok = setting_provider_save(provider, &kRoot, &record);
            setting_provider_free(provider);
            break;
        }
    }
    storage_file_free(file);
    if (!ok) return false;
    if (op == Settings) {
        m.setting = m.setting_after;
        m.setting_exists = true;
    } else if (op == Rename) {
        m.files[m.name2] = m.files[m.name];
        m.files.erase(m.name);
    } else if (op == Remove) {
        m.files.erase(m.name);
    } else {
        m.files[m.name] = m.after;
    }
    m.pending = false;
    return true;
}

std::string env(const char* name) {
    const char* value = getenv(name);
    return value ? value : "";
}

}  // namespace

// One step of the sweep, run by the test below in a process of its own.
TEST(PowerCutSweepChild, DISABLED_Step) {
    const std::string dir = env("SWEEP_DIR");
    ASSERT_FALSE(dir.empty());
    const int seed = std::stoi(env("SWEEP_SEED"));
    const int step = std::stoi(env("SWEEP_STEP"));
    const bool last = env("SWEEP_LAST") == "1";
    const std::string model_path = dir + "/model";
    Card card;
    card.dir = dir;
    card.image = dir + "/card.img";
    Model m = load(model_path);
    storage_fixture::run(card, [&](Storage* storage) {
        if (step == 0) ASSERT_TRUE(storage_simply_mkdir(storage, kDir));
        {
            SCOPED_TRACE("seed " + std::to_string(seed) + ", after step " + std::to_string(step - 1) + " (" +
                         kOpNames[m.op] + ", cut after " + std::to_string(m.cut) + " blocks)");
            check(storage, m);
        }
        save(m, model_path);
        if (last) return;
        std::mt19937 rng(static_cast<uint32_t>(seed * 7919 + step));
        // One whole operation first, so the card fills with files that later cuts must not harm.
        int whole = static_cast<int>(rng() % OpCount);
        uint64_t before = board_card_host_written_blocks();
        ASSERT_TRUE(operate(storage, m, rng, whole)) << kOpNames[m.op] << " failed";
        m.blocks[m.op] = board_card_host_written_blocks() - before;
        int op = (step + seed) % OpCount;
        uint64_t measured = m.blocks[op] ? m.blocks[op] : 24;
        m.cut = static_cast<uint32_t>(rng() % (measured + 1));
        before = board_card_host_written_blocks();
        board_card_host_inject_power_cut(m.cut);
        save(m, model_path);
        bool ok = operate(storage, m, rng, op);
        uint64_t written = board_card_host_written_blocks() - before;
        if (ok) {
            m.blocks[m.op] = written;
        } else {
            EXPECT_EQ(written, m.cut) << kOpNames[m.op] << " failed before the power went";
        }
        board_card_host_clear_faults();
        save(m, model_path);
    });
}

namespace {

// The checker's messages that a FAT driver may leave after a cut: lost clusters, a chain longer than
// its file, a stale free-cluster count, a second FAT copy behind the first. Lines of the report
// itself are skipped; every other line is a fault.
struct Checker {
    std::string command;                // run on the partition's copy
    std::vector<std::string> report;    // prefixes of lines that only report
    std::vector<std::string> accepted;  // prefixes of the faults a driver may leave
};

const Checker kFsckFat = {
    "fsck.fat -n",
    {"fsck.fat ", "Leaving filesystem unchanged.", "  Auto-correcting.", "  Truncating file to", "/"},
    {"Free cluster summary wrong", "Free cluster summary uninitialized", "Reclaimed ",
     "FATs differ but appear to be intact", "  Using first FAT.", "  File size is "},
};

const Checker kFsckExfat = {
    "fsck.exfat -n",
    {"exfatprogs version", "/"},
    {},
};

// Problems of the checker's output that are not accepted ("" when none). A "File size" line is
// accepted only for a chain longer than the size ("cluster chain length is > N bytes").
std::string unaccepted(const Checker& checker, const std::string& output) {
    std::istringstream lines(output);
    std::string line, bad;
    while (std::getline(lines, line)) {
        if (line.empty()) continue;
        bool ok = false;
        for (const std::string& p : checker.report) ok = ok || line.rfind(p, 0) == 0;
        for (const std::string& p : checker.accepted) ok = ok || line.rfind(p, 0) == 0;
        if (line.rfind("  File size is ", 0) == 0 && line.find("cluster chain length is > ") == std::string::npos)
            ok = false;
        if (!ok) bad += line + "\n";
    }
    return bad;
}

void sweep(Layout layout, const Checker& checker) {
    char self[4096];
    ssize_t length = readlink("/proc/self/exe", self, sizeof(self) - 1);
    ASSERT_GT(length, 0);
    self[length] = 0;
    for (int seed : kSeeds) {
        Card card = storage_fixture::make_card(layout);
        for (int step = 0; step <= kSteps; step++) {
            std::string vars = "SWEEP_DIR=" + card.dir + " SWEEP_SEED=" + std::to_string(seed) +
                               " SWEEP_STEP=" + std::to_string(step) + (step == kSteps ? " SWEEP_LAST=1" : "");
            auto child = storage_fixture::host(vars + " timeout 300 " + self +
                                               " --gtest_also_run_disabled_tests --gtest_filter=PowerCutSweepChild.*");
            ASSERT_EQ(child.status, 0) << "seed " << seed << ", step " << step << ":\n" << child.output;
            if (step == kSteps) break;
            Model m = load(card.dir + "/model");
            const std::string part = card.dir + "/ext.img";
            // Whole mebibytes: one read per 512-byte block took most of a step's time.
            auto copied = storage_fixture::host("dd if=" + card.image + " of=" + part +
                                                " bs=1M iflag=skip_bytes skip=" + std::to_string(card.ext_offset) +
                                                " conv=sparse status=none");
            ASSERT_EQ(copied.status, 0) << copied.output;
            auto checked = storage_fixture::host(checker.command + " " + part);
            std::string bad = unaccepted(checker, checked.output);
            EXPECT_EQ(bad, "") << "seed " << seed << ", step " << step << " (" << kOpNames[m.op] << ", cut after "
                               << m.cut << " blocks):\n"
                               << checked.output;
            unlink(part.c_str());
        }
    }
}

TEST(PowerCutSweep, Fat32CardKeepsEveryClosedFileAndOneOwnerPerChain) { sweep(Layout::Fat32, kFsckFat); }

TEST(PowerCutSweep, ExfatCardKeepsEveryClosedFileAndOneOwnerPerChain) { sweep(Layout::Exfat, kFsckExfat); }

}  // namespace
