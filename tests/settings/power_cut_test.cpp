// A power cut at every point of a settings save: after the card comes back and the volume is mounted
// again (what the next boot does), the load finds the old settings or the new ones, never defaults.
#include <board_card_host.h>
#include <gtest/gtest.h>
#include <json_config.h>
#include <kelo_event_flag.h>
#include <kelo_hal_sd.h>
#include <kelo_message_queue.h>
#include <setting_provider.h>
#include <storage_i.h>

#include <cstring>

#include "settings_fixture.h"
#include "storage_fixture.h"

using storage_fixture::Card;
using storage_fixture::Layout;

namespace {

// Both tests use this path, each on its own card. They supply a save and a load function to
// cut_at_every_block, which repeats a save with the power failing a little later each round.
constexpr const char* kPath = "/ext/power.json";

// The count tells which save a loaded record came from.
struct Record {
    int32_t count;
    char name[16];
};

const SettingProviderIntInterface kCount = {nullptr, 0};
// The defaults, 0 and "default", differ from what the test saves, so a load that fell back to them
// shows up as a count of 0.
const SettingProviderStringInterface kName = {nullptr, "default", 16};
const SettingProviderSetting kMembers[] = {
    {"count", &kCount, nullptr, offsetof(Record, count), SettingProviderSettingTypeInt},
    {"name", &kName, nullptr, offsetof(Record, name), SettingProviderSettingTypeString},
};
// The 2 has to match the number of entries in kMembers.
const SettingProviderStructInterface kRootInterface = {nullptr, kMembers, 2};
const SettingProviderSetting kRoot = {nullptr, &kRootInterface, nullptr, 0, SettingProviderSettingTypeStruct};

// Puts a command straight on the storage service's queue and waits for its answer. The message
// points to locals of this function, so it must not return before the flag is set.
void storage_command(Storage* storage, StorageCommand command, const char* path) {
    SAData data = {.path = {.path = path, .thread_id = kelo_thread_get_current_id()}};
    SAReturn ret = {};
    StorageMessage message = {kelo_event_flag_alloc(), static_cast<uint8_t>(command), &data, &ret};
    ASSERT_EQ(kelo_message_queue_put(storage->message_queue, &message, KeloWaitForever), KeloStatusOk);
    kelo_event_flag_wait(message.lock, STORAGE_API_LOCK_DONE, KeloFlagWaitAny, KeloWaitForever);
    kelo_event_flag_free(message.lock);
}

// The card gets its power back and the volume is read again from it, as at the next boot.
void power_back(Storage* storage) {
    board_card_host_clear_faults();
    board_card_host_power_restore();
    // The card lost its power and has to be initialised before the volume on it can be mounted.
    ASSERT_TRUE(kelo_hal_sdmmc_init_card());
    // Mounting registers the volume anew: nothing the file system held in memory survives.
    storage_command(storage, StorageCommandSDMount, "/ext");
}

// save(n) stores n and returns whether that worked; load returns the number it finds. 1 stands for
// the old file, 2 for the new one, and anything else means the settings were lost.
template <typename Save, typename Load>
void cut_at_every_block(Storage* storage, Save save, Load load) {
    int old_seen = 0, new_seen = 0;
    // The range must reach past the blocks one save writes, so that the last rounds finish before
    // the cut. If a save grew beyond it, new_seen would stay 0 and the last check would fail.
    for (uint32_t blocks = 0; blocks < 48; blocks++) {
        SCOPED_TRACE("cut after " + std::to_string(blocks) + " blocks");
        // Runs at full power and before the cut is armed, so that every round starts from a
        // complete old file and only the second save is interrupted.
        ASSERT_TRUE(save(1));
        board_card_host_inject_power_cut(blocks);
        // The result is ignored, because whether this save succeeds depends on where the cut
        // falls.
        save(2);
        power_back(storage);
        int loaded = load();
        EXPECT_TRUE(loaded == 1 || loaded == 2) << loaded;
        old_seen += loaded == 1;
        new_seen += loaded == 2;
    }
    // Both outcomes must occur, otherwise the cuts all fell on one side of the moment the new file
    // takes over.
    EXPECT_GT(old_seen, 0);
    EXPECT_GT(new_seen, 0);
}

TEST(PowerCut, ASettingsSaveLeavesTheOldOrTheNewFile) {
    Card card = storage_fixture::make_card(Layout::Normal);
    storage_fixture::run(card, [](Storage* storage) {
        auto save = [](int count) {
            Record record = {count, "name"};
            SettingProvider* provider = setting_provider_alloc(kPath, 1, nullptr, 0);
            bool ok = setting_provider_save(provider, &kRoot, &record);
            setting_provider_free(provider);
            return ok;
        };
        auto load = [] {
            Record record = {};
            SettingProvider* provider = setting_provider_alloc(kPath, 1, nullptr, 0);
            // A load that falls back to defaults also returns true, so the returned count is what
            // reveals a lost file.
            EXPECT_TRUE(setting_provider_load(provider, &kRoot, &record));
            setting_provider_free(provider);
            return static_cast<int>(record.count);
        };
        cut_at_every_block(storage, save, load);
    });
}

TEST(PowerCut, AJsonConfigRewriteLeavesTheOldOrTheNewFile) {
    Card card = storage_fixture::make_card(Layout::Normal);
    storage_fixture::run(card, [](Storage* storage) {
        auto save = [](int volume) {
            return json_config_write_single_int(kPath, "volume", volume) == JsonConfigStatusOk;
        };
        auto load = [] {
            JsonConfig* config = json_config_alloc();
            json_config_open(config, kPath);
            // Without a default a lost key leaves 0, which the caller rejects as neither old nor
            // new.
            int volume = 0;
            json_config_read_int(config, "volume", &volume, nullptr);
            json_config_free(config);
            return volume;
        };
        cut_at_every_block(storage, save, load);
    });
}

}  // namespace
