// The bundle check, the pointer file and the updater service on the storage service over a card
// image, with a stand-in for the power service (charge and USB set by the test) and the co-processor's
// information record filled by the test.
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <string>
#include <vector>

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
#include "updater_i.h"

// The power service as the updater asks it.
static std::atomic<uint8_t> g_charge{100};
static std::atomic<bool> g_usb{false};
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

void put(Storage* storage, const std::string& path, const std::string& text) {
    KeloString* dir = kelo_string_alloc();
    path_extract_dirname(path.c_str(), dir);
    path_recursive_create_dir(storage, dir);
    kelo_string_free(dir);
    ASSERT_TRUE(storage_simply_write_entire_file(storage, path.c_str(), text.data(), text.size())) << path;
}

std::string get(Storage* storage, const std::string& path) {
    std::string text(16384, '\0');
    text.resize(storage_simply_read_entire_file(storage, path.c_str(), text.data(), text.size()));
    return text;
}

// A valid manifest of the test's stage for the device (target 1, the model's security flags), with
// some members replaced or added: {"key", "raw JSON value"}.
using Members = std::vector<std::pair<std::string, std::string>>;
std::string manifest(const Members& changes = {}, uint32_t crc = crc_of(kStage)) {
    Members members = {{"version", "1"},
                       {"target", "1"},
                       {"updater_stage", "\"stage.bin\""},
                       {"updater_stage_crc32", std::to_string(crc)},
                       {"security_flags", "11"}};
    for (const auto& change : changes) {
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
        padded.insert(1, std::string(UPDATE_MANIFEST_MAX_SIZE - padded.size(), ' '));
        struct Case {
            std::string json;
            UpdateConfigValidation result;
        };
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
    storage_fixture::run(card, [&](Storage* storage) {
        EXPECT_FALSE(update_config_write_pointer_file(storage, "/ext/missing/update.json"));
        EXPECT_FALSE(storage_file_exists(storage, UPDATE_CONFIG_POINTER_FILE)) << "no pointer for a missing manifest";
        put_bundle(storage, "/ext/update/staging");
        put(storage, UPDATE_CONFIG_POINTER_FILE, std::string(300, 'x'));  // a longer old pointer is replaced whole
        EXPECT_TRUE(update_config_write_pointer_file(storage, "/ext/update/staging/update.json"));
    });
    EXPECT_EQ(storage_fixture::mtype(card, true, "/.sys_update.txt"), "/ext/update/staging/update.json");
}

// ---- the service ----

struct Service {
    Updater* updater = nullptr;
    std::vector<UpdaterUpdateState> states;  // every set of the update state after the first
    KeloStateSub* sub = nullptr;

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
    kelo_record_create(SL_INFO_RECORD, info);
}

// Starts the service thread as the service table does, then runs body with the record open.
void with_service(const std::function<void(Storage*, Service&)>& body, bool sl_info_ready = true,
                  const std::function<void(Storage*)>& before = {}) {
    storage_fixture::Card card = storage_fixture::make_card(storage_fixture::Layout::Normal);
    storage_fixture::run(card, [&](Storage* storage) {
        if (before) before(storage);
        make_sl_info(sl_info_ready);
        KeloThread* thread = kelo_thread_alloc_service("UpdaterSvc", 4096, updater_srv, nullptr);
        kelo_thread_set_appid(thread, "updater");
        kelo_thread_start(thread);
        Service service;
        service.updater = static_cast<Updater*>(kelo_record_open(RECORD_UPDATER));
        service.sub = kelo_state_subscribe(updater_get_update_state(service.updater), Service::on_state, &service);
        service.states.clear();
        body(storage, service);
        kelo_state_unsubscribe(service.sub);
        kelo_record_close(RECORD_UPDATER);
    });
}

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
        kelo_delay_ms(10);
        EXPECT_EQ(s.count(UpdaterUpdateEventSessionStart), 1u) << "the refused starts queued nothing";
        updater_session_stop(s.updater);
        kelo_delay_ms(10);
        EXPECT_EQ(s.count(UpdaterUpdateEventSessionStop), 1u);

        g_charge = 10;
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
        put_bundle(storage, "/ext/update/staging",
                   manifest({{"updater_dfu", R"("fw.bin")"}, {"updater_sil_radio_fw", R"("radio.rps")"}}));
        ASSERT_EQ(updater_session_start(s.updater), UpdaterStatusOk);
        EXPECT_EQ(updater_installation_prepare(s.updater, nullptr, true), UpdaterStatusOk);
        updater_session_stop(s.updater);
        EXPECT_EQ(get(storage, UPDATE_CONFIG_POINTER_FILE), "/ext/update/staging/update.json");
        std::string session = get(storage, UPDATER_SESSION_FILE);
        for (const char* pair :
             {R"("do_update_u5_firmware":	true)", R"("do_update_917_firmware":	false)",
              R"("do_update_917_radio_stack":	true)", R"("do_update_resources":	false)"}) {
            EXPECT_NE(session.find(pair), std::string::npos) << pair << "\n" << session;
        }
        // ActionBegin (Busy) and ActionDone (Ok) of the prepare, between the session's events.
        std::vector<std::pair<uint8_t, uint8_t>> seen;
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
        big.insert(1, std::string(2048 - big.size(), ' '));
        put_bundle(storage, "/ext/big", big);
        put_bundle(storage, "/ext/mismatch", manifest({{"security_flags", "3"}}));
        put_bundle(storage, "/ext/u5", manifest({{"security_flags", "27"}}));
        std::string long_folder = "/ext/" + std::string(120, 'a') + "/" + std::string(120, 'b');
        put_bundle(storage, long_folder);  // a pointer of 258 bytes
        put_bundle(storage, "/ext/empty_stage");
        put(storage, "/ext/empty_stage/stage.bin", "");
        put(storage, "/ext/empty_stage/update.json", manifest({}, crc_of("")));

        ASSERT_EQ(updater_session_start(s.updater), UpdaterStatusOk);
        struct Case {
            std::string path;
            UpdaterStatus status;
        };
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
    static std::atomic<int> published{0};
    with_service(
        [](Storage* storage, Service& s) {
            UpdaterSettings settings;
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

}  // namespace
