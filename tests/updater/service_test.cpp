// The bundle check, the pointer file and the updater service on the storage service over a card
// image, with a stand-in for the power service (charge and USB set by the test) and the co-processor's
// information record filled by the test.
#include <cjson/cJSON.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "damaged_tar.h"
#include "json_nesting.h"
#include "kelo_hal_nvm.h"
#include "kelo_kernel.h"
#include "kelo_record.h"
#include "kelo_state.h"
#include "kelo_thread.h"
#include "path.h"
#include "power.h"
#include "sl_info_i.h"
#include "storage_fixture.h"
#include "update_config.h"
#include "update_parser.h"
#include "updater_i.h"

// The power service as the updater asks it.
static std::atomic<uint8_t> g_charge{100};
static std::atomic<bool> g_usb{false};
// These two definitions take the place of the power service's own at link time. They ignore the
// Power pointer, so what a test puts into the two globals is what the updater sees.
extern "C" void power_get_info(Power*, PowerInfo* info) {
    *info = PowerInfo{};
    info->charge = g_charge;
}
extern "C" bool power_is_usb_connected(Power*) { return g_usb; }

namespace {

const std::string kStage = "the updater stage: a small program the boot-time loader runs from RAM";

uint32_t crc_of(const std::string& bytes) {
    return static_cast<uint32_t>(::crc32(0, reinterpret_cast<const Bytef*>(bytes.data()), bytes.size()));
}

// Parent folders are made first, because the folder of the path may not exist yet. A failed ASSERT
// returns from this helper alone, so the calling test records the failure and goes on.
void put(Storage* storage, const std::string& path, const std::string& text) {
    KeloString* dir = kelo_string_alloc();
    path_extract_dirname(path.c_str(), dir);
    path_recursive_create_dir(storage, dir);
    kelo_string_free(dir);
    ASSERT_TRUE(storage_simply_write_entire_file(storage, path.c_str(), text.data(), text.size())) << path;
}

// Reads at most 16384 bytes: the string offers that room and is then cut to the count the read
// returned, so a longer file would be compared by its start alone.
std::string get(Storage* storage, const std::string& path) {
    std::string text(16384, '\0');
    text.resize(storage_simply_read_entire_file(storage, path.c_str(), text.data(), text.size()));
    return text;
}

// A valid manifest of the test's stage for the device (target 1, the model's security flags), with
// some members replaced or added: {"key", "raw JSON value"}.
using Members = std::vector<std::pair<std::string, std::string>>;
// Values are pasted in as raw JSON, so a string carries its own quotes and a test can give 1.9 as
// the version. The default flags, 11, equal the 0xB that the record of make_sl_info yields.
std::string manifest(const Members& changes = {}, uint32_t crc = crc_of(kStage)) {
    Members members = {{"version", "1"},
                       {"target", "1"},
                       {"updater_stage", "\"stage.bin\""},
                       {"updater_stage_crc32", std::to_string(crc)},
                       {"security_flags", "11"}};
    for (const auto& change : changes) {
        // A key already in the list is replaced where it stands; appending it would give the
        // object the same key twice and leave the outcome to the reader's choice.
        auto at = std::find_if(members.begin(), members.end(), [&](const auto& m) { return m.first == change.first; });
        if (at != members.end()) {
            at->second = change.second;
        } else {
            members.push_back(change);
        }
    }
    std::string json = "{";
    for (const auto& [key, value] : members) json += (json.size() > 1 ? ", \"" : "\"") + key + "\": " + value;
    return json + "}";
}

// A bundle in folder: its manifest and stage.
void put_bundle(Storage* storage, const std::string& folder, const std::string& json = manifest()) {
    put(storage, folder + "/stage.bin", kStage);
    put(storage, folder + "/update.json", json);
}

UpdateConfigValidation load(const std::string& path, std::string* stage = nullptr) {
    UpdateConfig* config = update_config_alloc();
    UpdateConfigValidation result = update_config_load(config, path.c_str());
    // The text belongs to the manifest inside the config, so it is copied before the config is
    // freed.
    if (stage)
        *stage = kelo_string_get_cstr(
            updater_manifest_get_path(update_config_get_manifest(config), UpdateManifestPathStage));
    update_config_free(config);
    return result;
}

// ---- the bundle check ----

TEST(UpdateConfig, ManifestSizeVersionAndTarget) {
    storage_fixture::Card card = storage_fixture::make_card(storage_fixture::Layout::Normal);
    storage_fixture::run(card, [&](Storage* storage) {
        std::string padded = manifest();
        // Spaces after the opening brace keep the JSON valid and bring it to exactly
        // UPDATE_MANIFEST_MAX_SIZE bytes. The row with one more space then fails for its size and
        // not for its syntax.
        padded.insert(1, std::string(UPDATE_MANIFEST_MAX_SIZE - padded.size(), ' '));
        struct Case {
            std::string json;
            UpdateConfigValidation result;
        };
        // A missing version reads as 0 and is refused like 2, since the check expects 1. The
        // version is judged before the stage: the row with version 2 names no stage either, yet it
        // is reported as outdated. The target keeps 8 bits, so 258 becomes 2 and is refused, while
        // 257 becomes 1 and passes. A resource path that climbs out makes the manifest invalid
        // although its stage is sound.
        const Case cases[] = {
            {"", UpdateConfigValidationManifestInvalid},
            {padded + " ", UpdateConfigValidationManifestInvalid},  // 10241 bytes
            {padded, UpdateConfigValidationOK},                     // 10240 bytes
            {"not json", UpdateConfigValidationManifestInvalid},
            {R"({"target": 1, "updater_stage": "stage.bin"})", UpdateConfigValidationOutdatedManifestVersion},
            {R"({"version": 2, "target": 1})", UpdateConfigValidationOutdatedManifestVersion},
            {manifest({{"version", "1.9"}}), UpdateConfigValidationOK},
            {manifest({{"target", "258"}}), UpdateConfigValidationTargetMismatch},
            {manifest({{"target", "257"}}), UpdateConfigValidationOK},
            {R"({"version": 1, "target": 1})", UpdateConfigValidationStageMissing},
            {manifest({{"updater_stage", R"("gone.bin")"}}), UpdateConfigValidationStageMissing},
            {manifest({{"updater_resources", R"("../../bkp/secret")"}}), UpdateConfigValidationManifestInvalid},
        };
        for (const Case& c : cases) {
            put_bundle(storage, "/ext/b", c.json);
            EXPECT_EQ(load("/ext/b/update.json"), c.result) << c.json.substr(0, 120);
        }
        EXPECT_EQ(load("/ext/none/update.json"), UpdateConfigValidationManifestPathInvalid);
        // Taken once after all the rows, so the texts are searched in the log of the whole run.
        // The 0 comes from the row without a version and the 2 from the target 258.
        std::string log = storage_fixture::log_take();
        EXPECT_NE(log.find("Manifest version mismatch: expected 1, got 0"), std::string::npos) << log;
        EXPECT_NE(log.find("Target mismatch: manifest for '2', device is '1'"), std::string::npos) << log;
        EXPECT_NE(log.find("Failed to open manifest '/ext/none/update.json'"), std::string::npos) << log;
    });
}

TEST(UpdateConfig, StagePathAndIntegrity) {
    storage_fixture::Card card = storage_fixture::make_card(storage_fixture::Layout::Normal);
    storage_fixture::run(card, [&](Storage* storage) {
        put_bundle(storage, "/ext/update/staging", manifest({{"updater_dfu", R"("")"}}));
        std::string stage;
        EXPECT_EQ(load("/ext/update/staging/update.json", &stage), UpdateConfigValidationOK);
        EXPECT_EQ(stage, "/ext/update/staging/stage.bin");

        std::string changed = kStage;
        // One flipped bit leaves the size as it was, so the CRC in the unchanged manifest is what
        // tells the two stages apart.
        changed[10] ^= 0x01;
        put(storage, "/ext/update/staging/stage.bin", changed);
        storage_fixture::log_take();
        EXPECT_EQ(load("/ext/update/staging/update.json"), UpdateConfigValidationStageIntegrityError);
        char expected[160];
        snprintf(expected, sizeof(expected),
                 "Stage /ext/update/staging/stage.bin CRC mismatch: expected %08X, got %08X", crc_of(kStage),
                 crc_of(changed));
        EXPECT_NE(storage_fixture::log_take().find(expected), std::string::npos) << expected;
    });
}

TEST(UpdateConfig, PointerFileHoldsThePathOnly) {
    storage_fixture::Card card = storage_fixture::make_card(storage_fixture::Layout::Normal);
    // A run after the process's first takes place in a child, which checks the card itself.
    if (!storage_fixture::run(card, [&](Storage* storage) {
            EXPECT_FALSE(update_config_write_pointer_file(storage, "/ext/missing/update.json"));
            EXPECT_FALSE(storage_file_exists(storage, UPDATE_CONFIG_POINTER_FILE))
                << "no pointer for a missing manifest";
            put_bundle(storage, "/ext/update/staging");
            put(storage, UPDATE_CONFIG_POINTER_FILE, std::string(300, 'x'));  // a longer old pointer is replaced whole
            EXPECT_TRUE(update_config_write_pointer_file(storage, "/ext/update/staging/update.json"));
        }))
        return;
    // The card is read from outside the firmware once the run is over, so this sees the bytes on
    // the card. The exact comparison rules out a line break, a terminator or a rest of the 300 old
    // bytes.
    EXPECT_EQ(storage_fixture::mtype(card, true, "/.sys_update.txt"), "/ext/update/staging/update.json");
}

// ---- the service ----

struct Service {
    Updater* updater = nullptr;
    std::vector<UpdaterUpdateState> states;  // every set of the update state after the first
    KeloStateSub* sub = nullptr;

    // The subscription hands the Service back as context. The state is copied, so the list keeps
    // one entry per set even when a later set overwrites the value.
    static void on_state(const void* value, void* context) {
        static_cast<Service*>(context)->states.push_back(*static_cast<const UpdaterUpdateState*>(value));
    }
    size_t count(UpdaterUpdateEvent event) const {
        size_t n = 0;
        for (const auto& s : states) n += s.event == event;
        return n;
    }
};

// The co-processor's information as the model reports it (or not yet complete).
void make_sl_info(bool ready, const char* nwp_firmware = "1.4.2-model") {
    // All five pairs are sent either way; ready decides whether the last frame carries the final
    // mark. The values give the device flags 0xB: 1 and 2 for the signatures and 8 for the
    // encrypted M4.
    const std::pair<const char*, const char*> pairs[] = {
        {"sl_nwp_firmware", nwp_firmware}, {"sl_nwp_signature", "true"}, {"sl_m4_signature", "true"},
        {"sl_nwp_encrypt", "none"},        {"sl_m4_encrypt", "true"},
    };
    SlInfo* info = sl_info_alloc();
    for (size_t i = 0; i < 5; i++) {
        std::vector<uint8_t> f(SL_INFO_FRAME_SIZE, 0);
        memcpy(f.data(), pairs[i].first, strlen(pairs[i].first));
        memcpy(f.data() + SL_INFO_TEXT_SIZE, pairs[i].second, strlen(pairs[i].second));
        f[2 * SL_INFO_TEXT_SIZE] = ready && i == 4;
        sl_info_rx(f.data(), f.size(), info);
    }
    // The record refers to info for the rest of the run, so info is not freed here. The updater's
    // security check takes the device flags from it.
    kelo_record_create(SL_INFO_RECORD, info);
}

// Starts the service thread as the service table does, then runs body with the record open.
void with_service(const std::function<void(Storage*, Service&)>& body, bool sl_info_ready = true,
                  const std::function<void(Storage*)>& before = {}) {
    storage_fixture::Card card = storage_fixture::make_card(storage_fixture::Layout::Normal);
    storage_fixture::run(card, [&](Storage* storage) {
        // Runs before the thread starts, so files it puts on the card, such as a settings file,
        // are there when the service loads them.
        if (before) before(storage);
        make_sl_info(sl_info_ready);
        KeloThread* thread = kelo_thread_alloc_service("UpdaterSvc", 4096, updater_srv, nullptr);
        kelo_thread_set_appid(thread, "updater");
        kelo_thread_start(thread);
        Service service;
        service.updater = static_cast<Updater*>(kelo_record_open(RECORD_UPDATER));
        service.sub = kelo_state_subscribe(updater_get_update_state(service.updater), Service::on_state, &service);
        // Drops what was delivered on subscribing, so the list starts with the events the test
        // itself causes.
        service.states.clear();
        body(storage, service);
        // The subscription holds a pointer to service on this stack, so it ends before the object
        // does; a set arriving later would write into a dead list.
        kelo_state_unsubscribe(service.sub);
        kelo_record_close(RECORD_UPDATER);
    });
}

// Walks one service through refused and granted sessions, so each step depends on the lock the
// step before it left. The battery rule applies: 40 is enough alone, and below it debug and USB
// must both be present.
TEST(UpdaterService, SessionRule) {
    with_service([](Storage*, Service& s) {
        UpdaterUpdateState initial;
        kelo_state_get(updater_get_update_state(s.updater), &initial);
        EXPECT_EQ(initial.event, UpdaterUpdateEventNone);
        EXPECT_EQ(initial.action, UpdaterUpdateActionNone);

        g_charge = 39;
        EXPECT_EQ(updater_session_start(s.updater), UpdaterStatusBatteryLow);
        g_usb = true;
        EXPECT_EQ(updater_session_start(s.updater), UpdaterStatusBatteryLow) << "USB alone is not enough";
        g_charge = 40;
        g_usb = false;
        // The refusals left the lock free: this start takes it.
        EXPECT_EQ(updater_session_start(s.updater), UpdaterStatusOk);
        EXPECT_EQ(updater_session_start(s.updater), UpdaterStatusBusy);
        // The session events are queued and passed on by the service thread, so the delay gives
        // that thread time to deliver them before they are counted.
        kelo_delay_ms(10);
        EXPECT_EQ(s.count(UpdaterUpdateEventSessionStart), 1u) << "the refused starts queued nothing";
        updater_session_stop(s.updater);
        kelo_delay_ms(10);
        EXPECT_EQ(s.count(UpdaterUpdateEventSessionStop), 1u);

        g_charge = 10;
        // Debug is a flag in the non-volatile store, and it takes effect at the next session start
        // without a restart of the service. It is cleared at the end of the test.
        kelo_hal_nvm_set_flag(KeloHalNvmFlagDebug);
        EXPECT_EQ(updater_session_start(s.updater), UpdaterStatusBatteryLow) << "debug without USB";
        g_usb = true;
        EXPECT_EQ(updater_session_start(s.updater), UpdaterStatusOk) << "debug with USB";
        updater_session_stop(s.updater);
        kelo_hal_nvm_reset_flag(KeloHalNvmFlagDebug);
    });
}

TEST(UpdaterService, PrepareWritesTheSessionAndThePointer) {
    with_service([](Storage* storage, Service& s) {
        // The firmware and radio files are named but not put on the card: the session's flags
        // follow from the paths in the manifest, and prepare succeeds without those files.
        put_bundle(storage, "/ext/update/staging",
                   manifest({{"updater_dfu", R"("fw.bin")"}, {"updater_sil_radio_fw", R"("radio.rps")"}}));
        ASSERT_EQ(updater_session_start(s.updater), UpdaterStatusOk);
        // A null path means the default manifest, /ext/update/staging/update.json, as the pointer
        // file below confirms.
        EXPECT_EQ(updater_installation_prepare(s.updater, nullptr, true), UpdaterStatusOk);
        updater_session_stop(s.updater);
        EXPECT_EQ(get(storage, UPDATE_CONFIG_POINTER_FILE), "/ext/update/staging/update.json");
        std::string session = get(storage, UPDATER_SESSION_FILE);
        // The tab after each colon is how cJSON prints an object. The two paths given turn their
        // flags to true, while the 917 firmware and the resources, which are not named, stay
        // false.
        for (const char* pair : {R"("do_update_u5_firmware":	true)", R"("do_update_917_firmware":	false)",
                                 R"("do_update_917_radio_stack":	true)", R"("do_update_resources":	false)"}) {
            EXPECT_NE(session.find(pair), std::string::npos) << pair << "\n" << session;
        }
        // ActionBegin (Busy) and ActionDone (Ok) of the prepare, between the session's events.
        std::vector<std::pair<uint8_t, uint8_t>> seen;
        // The session's own events are left out and the rest is compared as a whole list. A
        // repeated, missing or swapped event would fail here, which a search for single events
        // would not show.
        for (const auto& st : s.states) {
            bool action_event = st.event == UpdaterUpdateEventActionBegin || st.event == UpdaterUpdateEventActionDone;
            if (!action_event) continue;
            seen.push_back({st.event, st.status});
            EXPECT_EQ(st.action, UpdaterUpdateActionInstallationPrepare);
        }
        const std::vector<std::pair<uint8_t, uint8_t>> expected = {{UpdaterUpdateEventActionBegin, UpdaterStatusBusy},
                                                                   {UpdaterUpdateEventActionDone, UpdaterStatusOk}};
        EXPECT_EQ(seen, expected);
        std::string log = storage_fixture::log_take();
        EXPECT_NE(log.find("Security flags OK (0xb)"), std::string::npos) << log;
        EXPECT_NE(log.find("Update bundle prepared for installation successfully"), std::string::npos);
    });
}

TEST(UpdaterService, PrepareRefusals) {
    with_service([](Storage* storage, Service& s) {
        std::string big = manifest();
        // Prepare has a tighter limit than the bundle check: this manifest of exactly 2048 bytes
        // is refused here, while update_config_load accepts one of 10240.
        big.insert(1, std::string(2048 - big.size(), ' '));
        put_bundle(storage, "/ext/big", big);
        put_bundle(storage, "/ext/mismatch", manifest({{"security_flags", "3"}}));
        put_bundle(storage, "/ext/u5", manifest({{"security_flags", "27"}}));
        // The folder takes 5 + 120 + 1 + 120 = 246 bytes and /update.json another 12, which makes
        // 258. The bundle in it is a valid one, so the refusal comes from the length of the
        // pointer.
        std::string long_folder = "/ext/" + std::string(120, 'a') + "/" + std::string(120, 'b');
        put_bundle(storage, long_folder);  // a pointer of 258 bytes
        put_bundle(storage, "/ext/empty_stage");
        put(storage, "/ext/empty_stage/stage.bin", "");
        // The CRC of no bytes matches the empty stage, so the refusal is for its emptiness and not
        // for a wrong checksum.
        put(storage, "/ext/empty_stage/update.json", manifest({}, crc_of("")));

        ASSERT_EQ(updater_session_start(s.updater), UpdaterStatusOk);
        struct Case {
            std::string path;
            UpdaterStatus status;
        };
        // The accepted bundle stands last, because it leaves a pointer and a session file that
        // would fail the checks of a refused row after it. Its flags 27 are 16 + 11, and the low
        // four bits equal the device's.
        const Case cases[] = {
            {"/ext/nothing/update.json", UpdaterStatusInstallationPrepareManifestNotFound},
            {"/ext/big/update.json", UpdaterStatusInstallationPrepareManifestInvalid},
            {"/ext/empty_stage/update.json", UpdaterStatusInstallationPrepareManifestInvalid},
            {"/ext/mismatch/update.json", UpdaterStatusInstallationPrepareSecurityMismatch},
            {long_folder + "/update.json", UpdaterStatusInstallationPreparePointerSetupFailure},
            {"/ext/u5/update.json", UpdaterStatusOk},  // bit 16 takes no part
        };
        for (const Case& c : cases) {
            EXPECT_EQ(updater_installation_prepare(s.updater, c.path.c_str(), true), c.status) << c.path;
            if (c.status != UpdaterStatusOk) {
                // A refusal must leave neither file, whichever step it came from. The long path
                // gets as far as the pointer and fails there, and still no session file remains.
                EXPECT_FALSE(storage_file_exists(storage, UPDATE_CONFIG_POINTER_FILE)) << c.path;
                EXPECT_FALSE(storage_file_exists(storage, UPDATER_SESSION_FILE)) << c.path;
            }
        }
        updater_session_stop(s.updater);
        std::string log = storage_fixture::log_take();
        EXPECT_NE(log.find("Manifest file not found: /ext/nothing/update.json"), std::string::npos) << log;
        EXPECT_NE(log.find("Security mismatch: manifest=0x3, device=0xb"), std::string::npos) << log;
        EXPECT_NE(log.find("Failed to set up pointer file"), std::string::npos) << log;
    });
}

TEST(UpdaterService, SecurityCheckPassesWhileTheInformationIsNotReady) {
    with_service(
        [](Storage* storage, Service& s) {
            // Flags of 0 would be a mismatch against the device's 0xB, so success here depends on
            // the comparison being skipped.
            put_bundle(storage, "/ext/update/staging", manifest({{"security_flags", "0"}}));
            ASSERT_EQ(updater_session_start(s.updater), UpdaterStatusOk);
            EXPECT_EQ(updater_installation_prepare(s.updater, nullptr, true), UpdaterStatusOk);
            updater_session_stop(s.updater);
            EXPECT_NE(
                storage_fixture::log_take().find("[W][Updater] \x1b[0mSL info not ready, skipping security check"),
                std::string::npos);
        },
        false);
}

TEST(UpdaterService, SettingsLoadSaveAndPublish) {
    // Static, because the subscriber is a lambda without captures and could not reach a local
    // variable; atomic, because the callback may run on another thread.
    static std::atomic<int> published{0};
    with_service(
        [](Storage* storage, Service& s) {
            UpdaterSettings settings;
            // Each stored value is judged alone: 3599999 and 1440 fall back to their defaults,
            // while the valid 1200000 and "beta" from the same file are kept. Members the file
            // leaves out, such as autoupdate_enabled, take their defaults too.
            updater_get_settings(s.updater, &settings);
            EXPECT_EQ(settings.check_interval, 18000000) << "one below the minimum";
            EXPECT_EQ(settings.check_startup_interval, 1200000) << "the maximum is valid";
            EXPECT_EQ(settings.autoupdate_interval_end, 300) << "above 1439";
            EXPECT_STREQ(settings.check_channel_id, "beta");
            EXPECT_STREQ(settings.check_url, UPDATER_DEFAULT_CHECK_URL);
            EXPECT_TRUE(settings.autoupdate_enabled);

            kelo_pubsub_subscribe(
                updater_get_pubsub(s.updater), [](const void*, void*) { published++; }, nullptr);
            settings.autoupdate_enabled = false;
            settings.autoupdate_interval_start = 1439;
            EXPECT_TRUE(updater_set_settings(s.updater, &settings));
            EXPECT_EQ(published, 1);
            // One value out of range rejects the whole structure: nothing is published, and the
            // interval read back is still the 18000000 from the load.
            settings.check_interval = 72000001;
            EXPECT_FALSE(updater_set_settings(s.updater, &settings)) << "an invalid value is not saved";
            EXPECT_EQ(published, 1);
            UpdaterSettings now;
            updater_get_settings(s.updater, &now);
            EXPECT_FALSE(now.autoupdate_enabled);
            EXPECT_EQ(now.autoupdate_interval_start, 1439);
            EXPECT_EQ(now.check_interval, 18000000);
            std::string file = get(storage, "/ext/apps_data/updater/settings.json");
            EXPECT_NE(file.find("\"autoupdate_enabled\":\tfalse"), std::string::npos) << file;
        },
        true,
        [](Storage* storage) {
            put(storage, "/ext/apps_data/updater/settings.json",
                R"({"version": 1, "values": {"check_interval": 3599999, "check_startup_interval": 1200000,
                    "autoupdate_interval_end": 1440, "check_channel_id": "beta"}})");
        });
}

// Pauses are counted, so two callers can hold them independently: after two pauses one resume
// still leaves automatic updates paused, and the second ends the pause.
TEST(UpdaterService, PausesNest) {
    with_service([](Storage*, Service& s) {
        EXPECT_FALSE(updater_autoupdates_paused(s.updater));
        updater_pause_autoupdates(s.updater);
        updater_pause_autoupdates(s.updater);
        updater_resume_autoupdates(s.updater);
        EXPECT_TRUE(updater_autoupdates_paused(s.updater));
        updater_resume_autoupdates(s.updater);
        EXPECT_FALSE(updater_autoupdates_paused(s.updater));
    });
}

// ---- the update directory ----

const std::string kSha(64, 'a');

// A directory document: channels of {id, versions}; a version is raw JSON.
std::string file_json(const std::string& target, const std::string& type, const std::string& sha = kSha,
                      const std::string& url = "http://h/b") {
    // The pieces are joined without escaping, so no argument may contain a quote or a backslash.
    return R"({"target": ")" + target + R"(", "type": ")" + type + R"(", "url": ")" + url + R"(", "sha256": ")" + sha +
           R"("})";
}
std::string version_json(const std::string& version, const std::vector<std::string>& files) {
    std::string list;
    for (const auto& f : files) list += (list.empty() ? "" : ", ") + f;
    return R"({"version": ")" + version + R"(", "changelog": "log )" + version + R"(", "files": [)" + list + "]}";
}
std::string channel_json(const std::string& id, const std::vector<std::string>& versions) {
    std::string list;
    for (const auto& v : versions) list += (list.empty() ? "" : ", ") + v;
    return R"({"id": ")" + id + R"(", "versions": [)" + list + "]}";
}
std::string directory_json(const std::vector<std::string>& channels) {
    std::string list;
    for (const auto& c : channels) list += (list.empty() ? "" : ", ") + c;
    return R"({"channels": [)" + list + "]}";
}

struct Found {
    bool ok = false;
    std::string version, url, sha256, changelog, id;
};

Found parse(const std::string& json, const char* type = UPDATE_PARSER_FILE_TYPE) {
    cJSON* root = cJSON_Parse(json.c_str());
    // Filled by position in the order the structure declares. All five are allocated because each
    // is read back below, although the parser also takes a null for a member that is not wanted.
    UpdaterCheckerInfo info = {kelo_string_alloc(), kelo_string_alloc(), kelo_string_alloc(), kelo_string_alloc(),
                               kelo_string_alloc()};
    Found found;
    found.ok = parse_update_json(root, "release", type, &info);
    // The texts are copied into Found before the strings and the parsed document are freed, so the
    // result depends on neither. They are copied after a failure too, which lets the table check
    // that no version was left behind.
    found.url = kelo_string_get_cstr(info.url);
    found.id = kelo_string_get_cstr(info.id);
    found.version = kelo_string_get_cstr(info.version);
    found.sha256 = kelo_string_get_cstr(info.sha256);
    found.changelog = kelo_string_get_cstr(info.changelog);
    for (KeloString* s : {info.url, info.id, info.version, info.sha256, info.changelog}) kelo_string_free(s);
    cJSON_Delete(root);
    return found;
}

// Three picks are nested: the first channel with the wanted id, in it the last version that has a
// file for us, and in that version the first file that matches. A file matches with the target f1,
// the wanted type, a text as its url and a sha256 of 64 lower-case digits.
TEST(UpdateDirectory, WhichVersionIsFound) {
    const std::string ok = file_json("f1", "update_tgz");
    struct Case {
        const char* what;
        std::string json;
        bool found;
        std::string version;
        const char* type = UPDATE_PARSER_FILE_TYPE;
    };
    // In the row of wrong types a bad entry is skipped and does not end the walk: the channel 7,
    // the channel with a numeric id, the version 3, the one whose files are an object and the file
    // with a numeric url are all passed over, and the last file of 1.2 is still reached. A first
    // matching channel with nothing for us, in contrast, does end it.
    const Case cases[] = {
        {"the last matching version wins",
         directory_json({channel_json("release", {version_json("1.0", {ok}), version_json("1.1", {ok})})}), true,
         "1.1"},
        {"a later version without a file for us",
         directory_json({channel_json(
             "release", {version_json("1.0", {ok}), version_json("1.1", {file_json("f2", "update_tgz")})})}),
         true, "1.0"},
        {"only the first channel with the id",
         directory_json({channel_json("beta", {version_json("9.0", {ok})}),
                         channel_json("release", {version_json("1.0", {ok})}),
                         channel_json("release", {version_json("2.0", {ok})})}),
         true, "1.0"},
        {"a first matching channel with nothing for us ends the walk",
         directory_json({channel_json("release", {version_json("1.0", {file_json("f2", "update_tgz")})}),
                         channel_json("release", {version_json("2.0", {ok})})}),
         false, ""},
        {"unsigned bundle on a signed device", directory_json({channel_json("release", {version_json("1.0", {ok})})}),
         false, "", UPDATE_PARSER_FILE_TYPE_SIGNED},
        {"signed bundle on a signed device",
         directory_json({channel_json("release", {version_json("1.0", {ok, file_json("f1", "update_signed_tgz")})})}),
         true, "1.0", UPDATE_PARSER_FILE_TYPE_SIGNED},
        {"the first matching file of a version",
         directory_json(
             {channel_json("release", {version_json("1.0", {file_json("f1", "update_tgz", kSha, "first"),
                                                            file_json("f1", "update_tgz", kSha, "second")})})}),
         true, "1.0"},
        {"wrong JSON types skipped",
         R"({"channels": [7, {"id": 1}, {"id": "release", "versions": [3, {"version": 2, "changelog": "", "files": []},
             {"version": "1.0", "changelog": "c", "files": {}},
             {"version": "1.2", "changelog": "c", "files": [5, {"target": "f1", "type": "update_tgz", "url": 1,
              "sha256": ")" +
             kSha + R"("}, )" + ok + "]}]}]}",
         true, "1.2"},
        {"versions not an array", R"({"channels": [{"id": "release", "versions": {}}]})", false, ""},
        {"channels not an array", R"({"channels": {}})", false, ""},
        {"root not an object", "[]", false, ""},
        {"an empty sha256",
         directory_json({channel_json("release", {version_json("1.0", {file_json("f1", "update_tgz", "")})})}), false,
         ""},
        {"an upper-case sha256",
         directory_json(
             {channel_json("release", {version_json("1.0", {file_json("f1", "update_tgz", std::string(64, 'A'))})})}),
         false, ""},
        {"a short sha256",
         directory_json(
             {channel_json("release", {version_json("1.0", {file_json("f1", "update_tgz", std::string(63, 'a'))})})}),
         false, ""},
    };
    for (const Case& c : cases) {
        Found found = parse(c.json, c.type);
        EXPECT_EQ(found.ok, c.found) << c.what;
        EXPECT_EQ(found.version, c.version) << c.what;
    }
    // Index 6 is the row with two matching files, whose urls "first" and "second" tell which one
    // was taken. A row added above it moves the index.
    Found first = parse(cases[6].json);
    EXPECT_EQ(first.url, "first");
    EXPECT_EQ(first.id, "release");
    EXPECT_EQ(first.sha256, kSha);
    EXPECT_EQ(first.changelog, "log 1.0");
}

// The second argument is the version offered and the third the one running. They are compared as
// plain text with no sense of order, so 1.3.9 is offered over 1.4.0 and a trailing space makes a
// difference. A failed parse gives Failure even when the texts are equal.
TEST(UpdateDirectory, CheckResultIsAnExactTextComparison) {
    EXPECT_EQ(updater_check_result(true, "1.4.0", "1.4.0"), UpdaterCheckResultNotAvailable);
    EXPECT_EQ(updater_check_result(true, "1.3.9", "1.4.0"), UpdaterCheckResultAvailable) << "an older text too";
    EXPECT_EQ(updater_check_result(true, "1.4.0 ", "1.4.0"), UpdaterCheckResultAvailable);
    EXPECT_EQ(updater_check_result(false, "1.4.0", "1.4.0"), UpdaterCheckResultFailure);
}

// ---- automatic updates ----

TEST(Autoupdate, Window) {
    struct Case {
        int32_t start, end, hour, minute;
        bool inside;
    };
    // The start belongs to the window and the end does not. 1380 to 60 runs from 23:00 over
    // midnight to 1:00: 23:30 is minute 1410, after the start, and 0:30 is minute 30, before the
    // end, so both are inside, while 1:00 is out. Equal start and end give an empty window, not a
    // whole day.
    const Case cases[] = {
        {1380, 60, 23, 30, true}, {1380, 60, 0, 30, true}, {1380, 60, 1, 0, false}, {1380, 60, 22, 59, false},
        {1380, 60, 23, 0, true},  {120, 300, 2, 0, true},  {120, 300, 4, 59, true}, {120, 300, 5, 0, false},
        {120, 300, 1, 59, false}, {300, 300, 5, 0, false}, {0, 0, 0, 0, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(updater_autoupdate_in_window(c.start, c.end, c.hour * 60 + c.minute), c.inside)
            << c.start << "-" << c.end << " at " << c.hour << ":" << c.minute;
    }
    // Every minute of the day is tried, the one equal to both ends included, since a rule that
    // took equal ends for a wrap over midnight would cover the whole day here.
    for (int32_t m = 0; m < 1440; m++) EXPECT_FALSE(updater_autoupdate_in_window(700, 700, m)) << m;
}

TEST(Autoupdate, SkipReasonsInOrder) {
    // Every reason at once, then each one cleared in the order of the rules: the next one shows.
    UpdaterAutoupdateFacts facts = {true, true, 120, 300, 600, {UpdaterCheckResultNone, UpdaterCheckEventStart}, true};
    // One entry more than the list of steps below: the verdict before anything is cleared, then
    // one after each of the six steps, the last being Go.
    const UpdaterAutoupdateVerdict order[] = {UpdaterAutoupdatePaused,
                                              UpdaterAutoupdateDebug,
                                              UpdaterAutoupdateOutsideWindow,
                                              UpdaterAutoupdateNotAvailable,
                                              UpdaterAutoupdateCheckRunning,
                                              UpdaterAutoupdateAlreadyTried,
                                              UpdaterAutoupdateGo};
    const std::function<void(UpdaterAutoupdateFacts&)> clear[] = {
        [](UpdaterAutoupdateFacts& f) { f.paused = false; },
        [](UpdaterAutoupdateFacts& f) { f.debug = false; },
        [](UpdaterAutoupdateFacts& f) { f.minutes = 150; },
        [](UpdaterAutoupdateFacts& f) { f.check.result = UpdaterCheckResultAvailable; },
        [](UpdaterAutoupdateFacts& f) { f.check.event = UpdaterCheckEventStop; },
        [](UpdaterAutoupdateFacts& f) { f.already_tried = false; },
    };
    for (size_t i = 0; i < 7; i++) {
        EXPECT_EQ(updater_autoupdate_verdict(&facts), order[i]) << i;
        if (i < 6) clear[i](facts);
    }
}

// The record is the offered version, a line break and the version that was running. Both must
// match in full, so "2" is not taken for "2.0", and a new offer or a changed firmware allows
// another attempt. An empty record or one without the line break does not match, even when a
// version is empty too.
TEST(Autoupdate, TheRecordOfTheLastAttempt) {
    EXPECT_TRUE(updater_autoupdate_already_tried("2.0\n1.0", "2.0", "1.0"));
    EXPECT_FALSE(updater_autoupdate_already_tried("2.0\n1.0", "2.0", "1.1")) << "another firmware runs";
    EXPECT_FALSE(updater_autoupdate_already_tried("2.0\n1.0", "2.1", "1.0")) << "another version is offered";
    EXPECT_FALSE(updater_autoupdate_already_tried("2.0\n1.0", "2", "1.0"));
    EXPECT_FALSE(updater_autoupdate_already_tried("", "", ""));
    EXPECT_FALSE(updater_autoupdate_already_tried("2.0", "2.0", ""));
}

TEST(Download, DetailTextIsCutAtACharacterBoundary) {
    char detail[UPDATER_UPDATE_DETAIL_SIZE];
    updater_detail_copy(detail, "Downloading 12%");
    EXPECT_STREQ(detail, "Downloading 12%");
    updater_detail_copy(detail, std::string(200, 'x').c_str());
    EXPECT_EQ(strlen(detail), 127u);
    // 126 bytes and a two-byte "é": the cut would split it, so it goes whole.
    std::string text = std::string(126, 'x') + "\xc3\xa9" + "y";
    updater_detail_copy(detail, text.c_str());
    EXPECT_EQ(std::string(detail), std::string(126, 'x'));
    text = std::string(125, 'x') + "\xc3\xa9" + "y";  // it fits exactly
    updater_detail_copy(detail, text.c_str());
    EXPECT_EQ(std::string(detail), std::string(125, 'x') + "\xc3\xa9");
    text = std::string(125, 'x') + "\xf0\x9f\x98\x80";  // a four-byte one across the end
    updater_detail_copy(detail, text.c_str());
    EXPECT_EQ(std::string(detail), std::string(125, 'x'));
}

// ---- verification and unpacking on the service ----

std::string host_file(const std::string& path) {
    // Reads a file of the host, not of the card. Binary mode keeps the bytes as they are, and a
    // file that cannot be opened gives an empty string, which put_fixture turns into a failed
    // assertion.
    std::ifstream in(path, std::ios::binary);
    std::stringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

std::string bundle_sha(const std::string& name) {
    std::string sha = host_file(std::string(UPDATER_BUNDLES_DIR) + "/" + name + "/bundle.sha256");
    return sha.substr(0, 64);
}

// Puts a fixture archive at the bundle's default path.
void put_fixture(Storage* storage, const std::string& name, const std::string& archive = "bundle.tar.gz") {
    // All forms of the archive go to the same path on the card, so its name tells the updater
    // nothing about the compression.
    std::string bytes = host_file(std::string(UPDATER_BUNDLES_DIR) + "/" + name + "/" + archive);
    ASSERT_FALSE(bytes.empty()) << name;
    put(storage, UPDATER_DEFAULT_BUNDLE_PATH, bytes);
}

TEST(UpdaterService, VerifyTheBundlesDigest) {
    with_service([](Storage* storage, Service& s) {
        put_fixture(storage, "gzip");
        std::string sha = bundle_sha("gzip");
        std::string upper = sha;
        for (char& c : upper) c = static_cast<char>(toupper(c));
        // Without a letter among its digits the digest would equal its upper-case form, and the
        // case check below would test nothing.
        ASSERT_NE(upper, sha);
        ASSERT_EQ(updater_session_start(s.updater), UpdaterStatusOk);
        EXPECT_EQ(updater_verify_bundle_sha(s.updater, nullptr, sha.c_str(), true), UpdaterStatusOk);
        EXPECT_EQ(updater_verify_bundle_sha(s.updater, nullptr, upper.c_str(), true), UpdaterStatusShaMismatch);
        EXPECT_EQ(updater_verify_bundle_sha(s.updater, nullptr, "", true), UpdaterStatusShaMismatch);
        // A file that is not there gives the same status as a wrong digest, so a caller cannot
        // tell the two apart by it.
        EXPECT_EQ(updater_verify_bundle_sha(s.updater, "/ext/none.tar", sha.c_str(), true), UpdaterStatusShaMismatch);
        std::string other = sha;
        // Changes the last digit alone, which a comparison that stops early would miss.
        other[63] = other[63] == '0' ? '1' : '0';
        EXPECT_EQ(updater_verify_bundle_sha(s.updater, nullptr, other.c_str(), true), UpdaterStatusShaMismatch);
        updater_session_stop(s.updater);
        std::string log = storage_fixture::log_take();
        EXPECT_NE(log.find("SHA256 checksum verified successfully"), std::string::npos) << log;
        EXPECT_NE(log.find("SHA256 checksum verification failed for /ext/update/bundle.tar"), std::string::npos);
        std::vector<uint8_t> statuses;
        for (const auto& st : s.states) {
            if (st.event == UpdaterUpdateEventActionDone && st.action == UpdaterUpdateActionShaVerification) {
                statuses.push_back(st.status);
            }
        }
        // One Done for each of the five calls, in their order: 0 is Ok for the right digest and 5
        // the mismatch for the other four, so refused calls report their end as well.
        EXPECT_EQ(statuses, (std::vector<uint8_t>{0, 5, 5, 5, 5}));
    });
}

TEST(UpdaterService, UnpackIntoAFreshStagingFolder) {
    with_service([](Storage* storage, Service& s) {
        put(storage, "/ext/update/staging/old.txt", "left from before");
        ASSERT_EQ(updater_session_start(s.updater), UpdaterStatusOk);
        struct Case {
            const char* name;
            const char* archive;
        };
        for (const Case& c :
             {Case{"gzip", "bundle.tar.gz"}, Case{"heatshrink", "bundle.tar.hs"}, Case{"plain", "bundle.tar"}}) {
            put_fixture(storage, c.name, c.archive);
            KeloString* manifest_path = kelo_string_alloc();
            // Null for the archive and the folder means the defaults. The manifest path is a
            // result written on success; the tests of refused archives below show it untouched on
            // failure.
            EXPECT_EQ(updater_unpack(s.updater, nullptr, nullptr, manifest_path, true), UpdaterStatusOk) << c.name;
            EXPECT_STREQ(kelo_string_get_cstr(manifest_path), "/ext/update/staging/update.json");
            kelo_string_free(manifest_path);
            EXPECT_EQ(get(storage, "/ext/update/staging/update.json"),
                      host_file(std::string(UPDATER_BUNDLES_DIR) + "/" + c.name + "/bundle/update.json"))
                << c.name;
            EXPECT_FALSE(storage_file_exists(storage, "/ext/update/staging/old.txt")) << "the folder was cleaned";
            // The unpacked bundle is one the prepare accepts.
            EXPECT_EQ(updater_installation_prepare(s.updater, nullptr, true), UpdaterStatusOk) << c.name;
            // Puts the leftover back for the next archive, which must clean the folder again, this
            // time also of the bundle unpacked before.
            put(storage, "/ext/update/staging/old.txt", "left from before");
        }
        updater_session_stop(s.updater);
    });
}

TEST(UpdaterService, UnpackRefusals) {
    with_service([](Storage* storage, Service& s) {
        ASSERT_EQ(updater_session_start(s.updater), UpdaterStatusOk);
        // Two of the archives hold entries that climb out with "..", and all three give the same
        // status, so a caller learns that unpacking failed but has to look in the log for the
        // reason.
        for (const char* name : {"climb", "climb_nested", "truncated"}) {
            put_fixture(storage, name);
            KeloString* manifest_path = kelo_string_alloc_set_str("untouched");
            EXPECT_EQ(updater_unpack(s.updater, nullptr, nullptr, manifest_path, true),
                      UpdaterStatusUnpackArchiveUnpackFailure)
                << name;
            EXPECT_STREQ(kelo_string_get_cstr(manifest_path), "untouched");
            kelo_string_free(manifest_path);
            // From the staging folder both ../x and a/../../x lead to /ext/update/x. The two paths
            // inside staging are looked at as well, since a refusal that merely dropped the ".."
            // would leave x there.
            for (const char* outside : {"/ext/update/x", "/ext/x", "/ext/update/staging/x", "/ext/update/staging/a"}) {
                EXPECT_FALSE(storage_common_exists(storage, outside)) << name << ": " << outside;
            }
        }
        EXPECT_EQ(updater_unpack(s.updater, "/ext/none.tar", nullptr, nullptr, true),
                  UpdaterStatusUnpackArchiveOpenFailure);
        // A file stands where the parent folder would be, so the staging folder cannot be made.
        // The archive at the default path is still the truncated one, yet the folder's status is
        // reported, so its contents were not reached.
        put(storage, "/ext/file", "a file where a folder should be");
        EXPECT_EQ(updater_unpack(s.updater, nullptr, "/ext/file/staging", nullptr, true),
                  UpdaterStatusUnpackCreateStagingDirectoryFailure);
        updater_session_stop(s.updater);
        std::string log = storage_fixture::log_take();
        EXPECT_NE(log.find("refusing entry with \"..\": \"../x\""), std::string::npos) << log;
        EXPECT_NE(log.find("refusing entry with \"..\": \"a/../../x\""), std::string::npos) << log;
        EXPECT_NE(log.find("Failed to unpack /ext/update/bundle.tar contents into /ext/update/staging"),
                  std::string::npos);
    });
}

// A bundle with a header that fails its checksum stops unpacking at that entry: what came before it
// stays in the staging folder, neither it nor anything after it is written.
TEST(UpdaterService, UnpackStopsAtAHeaderFailingItsChecksum) {
    with_service([](Storage* storage, Service& s) {
        ASSERT_EQ(updater_session_start(s.updater), UpdaterStatusOk);
        const std::string staging = "/ext/update/staging/";
        // The undamaged archive is unpacked first. Without this a missing after.txt would prove
        // nothing, because a broken fixture would lack it too.
        put(storage, UPDATER_DEFAULT_BUNDLE_PATH, damaged_tar::archive());
        ASSERT_EQ(updater_unpack(s.updater, nullptr, nullptr, nullptr, true), UpdaterStatusOk);
        EXPECT_EQ(get(storage, staging + "after.txt"), "after\n") << "the archive itself is sound";
        for (const damaged_tar::Damage& damage : damaged_tar::kDamages) {
            SCOPED_TRACE(damage.field);
            put(storage, UPDATER_DEFAULT_BUNDLE_PATH, damaged_tar::archive(&damage));
            storage_fixture::log_take();
            KeloString* manifest_path = kelo_string_alloc_set_str("untouched");
            EXPECT_EQ(updater_unpack(s.updater, nullptr, nullptr, manifest_path, true),
                      UpdaterStatusUnpackArchiveUnpackFailure);
            EXPECT_STREQ(kelo_string_get_cstr(manifest_path), "untouched");
            kelo_string_free(manifest_path);
            EXPECT_NE(storage_fixture::log_take().find("Archive error: bad checksum"), std::string::npos);
            // There is no rollback: an entry written before the bad header stays, so a caller must
            // go by the status and not by what the folder holds.
            EXPECT_EQ(get(storage, staging + "before.txt"), "before\n");
            for (const std::string& name : damaged_tar::kNeverWritten) {
                // Unpacking starts with a cleaned folder, so the files of the sound archive are
                // gone and a name found here would have been written in this round.
                EXPECT_FALSE(storage_common_exists(storage, (staging + name).c_str())) << name;
            }
        }
        updater_session_stop(s.updater);
    });
}

TEST(UpdaterService, DirectoryFileReading) {
    with_service([](Storage* storage, Service&) {
        UpdaterCheckerInfo info = {nullptr, nullptr, kelo_string_alloc(), nullptr, nullptr};
        const std::string good = directory_json({channel_json(
            "release", {version_json("3.0", {file_json("f1", "update_signed_tgz")})})});  // the model is signed
        put(storage, "/ext/d.json", good);
        EXPECT_TRUE(update_parser_metadata_parse("/ext/d.json", "release", &info));
        EXPECT_STREQ(kelo_string_get_cstr(info.version), "3.0") << "NULL members are left out";
        // The directory may nest up to the limit around what it holds, not one level more.
        put(storage, "/ext/d.json", json_nested_object(JSON_LIMIT_MAX_DEPTH, good.substr(1)));
        EXPECT_TRUE(update_parser_metadata_parse("/ext/d.json", "release", &info));
        put(storage, "/ext/d.json", json_nested_object(JSON_LIMIT_MAX_DEPTH + 1, good.substr(1)));
        EXPECT_FALSE(update_parser_metadata_parse("/ext/d.json", "release", &info));
        put(storage, "/ext/d.json", "");
        EXPECT_FALSE(update_parser_metadata_parse("/ext/d.json", "release", &info));
        put(storage, "/ext/d.json", good.substr(0, good.size() / 2));
        EXPECT_FALSE(update_parser_metadata_parse("/ext/d.json", "release", &info));
        // Spaces after the JSON keep it valid, so the refusal comes from the size: the text is
        // longer than UPDATE_PARSER_MAX_FILE_SIZE by the length of good.
        put(storage, "/ext/d.json", good + std::string(UPDATE_PARSER_MAX_FILE_SIZE, ' '));
        EXPECT_FALSE(update_parser_metadata_parse("/ext/d.json", "release", &info));
        EXPECT_FALSE(update_parser_metadata_parse("/ext/none.json", "release", &info));
        kelo_string_free(info.version);
        std::string log = storage_fixture::log_take();
        EXPECT_NE(log.find("Using update file type: update_signed_tgz"), std::string::npos) << log;
        EXPECT_NE(log.find("Failed to open file: /ext/none.json"), std::string::npos) << log;
    });
}

}  // namespace
