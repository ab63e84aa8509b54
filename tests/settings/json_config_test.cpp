// JsonConfig: key reads with defaults, writes at free only when something changed, the one-call
// family, and files that are missing, not JSON, too large or left half-replaced by a power cut.
#include <cjson/cJSON.h>
#include <gtest/gtest.h>
#include <json_config.h>

#include "json_nesting.h"
#include "settings_fixture.h"
#include "storage_fixture.h"

using settings_fixture::read;
using settings_fixture::write;
using storage_fixture::Card;
using storage_fixture::Layout;

namespace {

// The tests below share this path without disturbing each other, because on_card starts every test
// on a card of its own; inside a test, each step builds on the file the step before it left. A
// config object goes through alloc, open, reads or writes, and free. The file is compared after
// free, since changes are collected in memory and reach the card there.
constexpr const char* kPath = "/ext/audio.json";
// The temporary of a rewrite has the target's name plus ".tmp". If the two names drifted apart,
// the checks that the temporary is gone would pass without testing anything.
constexpr const char* kTemp = "/ext/audio.json.tmp";

// Runs body on a fresh card.
void on_card(const std::function<void(Storage*)>& body) {
    Card card = storage_fixture::make_card(Layout::Normal);
    storage_fixture::run(card, body);
}

// A default handed out by a read counts as a change, so free has something to write although no
// write function was called.
TEST(JsonConfig, MissingFileGetsTheDefaultAndIsWrittenAtFree) {
    on_card([](Storage* storage) {
        JsonConfig* config = json_config_alloc();
        ASSERT_EQ(json_config_open(config, kPath), JsonConfigStatusMissing);
        // The result is an optional, and an empty optional does not equal "", so this passes only
        // when the file could be read and had no content.
        EXPECT_EQ(read(storage, kPath), "") << "open creates the file";
        // -1 is neither the default nor zero, so finding 5 afterwards proves that the read stored
        // the default.
        int volume = -1;
        const int volume_default = 5;
        EXPECT_EQ(json_config_read_int(config, "volume", &volume, &volume_default), JsonConfigStatusMissing);
        EXPECT_EQ(volume, 5);
        EXPECT_EQ(json_config_free(config), JsonConfigStatusOk);
        EXPECT_EQ(read(storage, kPath), "{\n\t\"volume\":\t5\n}");
        EXPECT_FALSE(storage_file_exists(storage, kTemp));
    });
}

// With a null default the caller's value stays as it was and no key is added. The file is still
// written: it ends as an empty object instead of the empty text that open left.
TEST(JsonConfig, NoDefaultLeavesTheValueAndWritesAnEmptyObject) {
    on_card([](Storage* storage) {
        JsonConfig* config = json_config_alloc();
        ASSERT_EQ(json_config_open(config, kPath), JsonConfigStatusMissing);
        int volume = 42;
        EXPECT_EQ(json_config_read_int(config, "volume", &volume, nullptr), JsonConfigStatusMissing);
        EXPECT_EQ(volume, 42);
        EXPECT_EQ(json_config_free(config), JsonConfigStatusOk);
        EXPECT_EQ(read(storage, kPath), "{\n}");
    });
}

TEST(JsonConfig, ReadsTakeNumbersAndStringsOfTheRightType) {
    on_card([](Storage* storage) {
        // Each key serves one case: a fraction read as an integer, a name in another case, a
        // string where a number is asked for, and a number where a string is asked for.
        write(storage, kPath, R"({"level": 3.7, "Name": "desk", "gain": "loud", "title": 7})");
        JsonConfig* config = json_config_alloc();
        ASSERT_EQ(json_config_open(config, kPath), JsonConfigStatusOk);
        int level = 0;
        EXPECT_EQ(json_config_read_int(config, "level", &level, nullptr), JsonConfigStatusOk);
        EXPECT_EQ(level, 3) << "the fraction is dropped";
        float number = 0;
        EXPECT_EQ(json_config_read_number(config, "level", &number, nullptr), JsonConfigStatusOk);
        EXPECT_FLOAT_EQ(number, 3.7f);
        KeloString* text = kelo_string_alloc();
        EXPECT_EQ(json_config_read_str(config, "name", text, nullptr), JsonConfigStatusOk) << "keys match in any case";
        EXPECT_STREQ(kelo_string_get_cstr(text), "desk");
        // A key of the wrong type is treated like an absent one: the status is Missing, the caller
        // gets the default, and the default replaces the stored 7.
        EXPECT_EQ(json_config_read_str(config, "title", text, "none"), JsonConfigStatusMissing);
        EXPECT_STREQ(kelo_string_get_cstr(text), "none");
        kelo_string_free(text);
        int gain = 0;
        const int gain_default = 2;
        EXPECT_EQ(json_config_read_int(config, "gain", &gain, &gain_default), JsonConfigStatusMissing);
        EXPECT_EQ(gain, 2);
        EXPECT_EQ(json_config_free(config), JsonConfigStatusOk);

        // Comparing parsed values keeps this check independent of key order and layout. If the
        // file could not be read, the empty text does not parse and the assertion below stops the
        // test.
        cJSON* written = cJSON_Parse(read(storage, kPath).value_or("").c_str());
        ASSERT_TRUE(written);
        EXPECT_DOUBLE_EQ(cJSON_GetObjectItem(written, "gain")->valuedouble, 2.0) << "the string became the default";
        EXPECT_STREQ(cJSON_GetObjectItem(written, "title")->valuestring, "none");
        // Reading "level" as an integer gave the caller 3, but the stored number keeps its
        // fraction because a successful read changes nothing.
        EXPECT_DOUBLE_EQ(cJSON_GetObjectItem(written, "level")->valuedouble, 3.7);
        cJSON_Delete(written);
    });
}

TEST(JsonConfig, OnlyReadingExistingKeysLeavesTheFileAsItWas) {
    on_card([](Storage* storage) {
        // The odd spacing and the trailing blanks matter: printing the tree again would normalise
        // them, so an identical text proves that free wrote nothing.
        const std::string original = "{ \"volume\" : 4 }   ";
        write(storage, kPath, original);
        JsonConfig* config = json_config_alloc();
        ASSERT_EQ(json_config_open(config, kPath), JsonConfigStatusOk);
        int volume = 0;
        EXPECT_EQ(json_config_read_int(config, "volume", &volume, nullptr), JsonConfigStatusOk);
        EXPECT_EQ(json_config_free(config), JsonConfigStatusOk);
        EXPECT_EQ(read(storage, kPath), original);
    });
}

// An existing key is removed and appended again, so "a" starts before "b" and ends after it. New
// keys follow in the order of the calls.
TEST(JsonConfig, WritingAKeyMovesItToTheEnd) {
    on_card([](Storage* storage) {
        write(storage, kPath, R"({"a": 1, "b": 2})");
        JsonConfig* config = json_config_alloc();
        ASSERT_EQ(json_config_open(config, kPath), JsonConfigStatusOk);
        json_config_write_int(config, "a", 3);
        json_config_write_bool(config, "on", true);
        json_config_write_str(config, "key", "x\"y");
        // 0.5 has an exact binary form, so the float prints as 0.5. A value such as 0.1f would
        // bring extra digits into the expected text.
        json_config_write_number(config, "ratio", 0.5f);
        EXPECT_EQ(json_config_free(config), JsonConfigStatusOk);
        EXPECT_EQ(read(storage, kPath),
                  "{\n\t\"b\":\t2,\n\t\"a\":\t3,\n\t\"on\":\ttrue,\n\t\"key\":\t\"x\\\"y\",\n\t\"ratio\":\t0.5\n}");
    });
}

// Unusable content is reported as Missing, not as an error, and the config starts from an empty
// object, so only the newly written key is in the file afterwards.
TEST(JsonConfig, InvalidFilesOpenEmptyAndAreReplaced) {
    // Not JSON, JSON but not an object, and a file above the 64 KiB limit.
    const std::string cases[] = {"volume = 4", "[1, 2]", "{\"pad\": \"" + std::string(70000, 'x') + "\"}"};
    on_card([&](Storage* storage) {
        for (const std::string& content : cases) {
            write(storage, kPath, content);
            JsonConfig* config = json_config_alloc();
            // Only the first 20 characters go into the failure message, as the last case is over
            // 70000 characters long.
            ASSERT_EQ(json_config_open(config, kPath), JsonConfigStatusMissing) << content.substr(0, 20);
            json_config_write_int(config, "volume", 9);
            EXPECT_EQ(json_config_free(config), JsonConfigStatusOk);
            EXPECT_EQ(read(storage, kPath), "{\n\t\"volume\":\t9\n}");
        }
    });
}

TEST(JsonConfig, NestingAtTheLimitOpensAndOneLevelMoreOpensEmpty) {
    on_card([](Storage* storage) {
        // The same document is built at the deepest accepted nesting and one level beyond it, so a
        // limit that is off by one in either direction fails the test.
        for (int depth : {JSON_LIMIT_MAX_DEPTH, JSON_LIMIT_MAX_DEPTH + 1}) {
            write(storage, kPath, json_nested_object(depth, R"("volume": 4})"));
            JsonConfig* config = json_config_alloc();
            const bool within = depth <= JSON_LIMIT_MAX_DEPTH;
            EXPECT_EQ(json_config_open(config, kPath), within ? JsonConfigStatusOk : JsonConfigStatusMissing) << depth;
            int volume = 0;
            // No default is given, so volume stays 0 when the file was opened as empty and becomes
            // 4 only when it was really parsed.
            json_config_read_int(config, "volume", &volume, nullptr);
            EXPECT_EQ(volume, within ? 4 : 0) << depth;
            json_config_free(config);
        }
    });
}

// Each write call opens the file, changes one key and saves it again. The later calls must keep
// the earlier keys, which the full text further down confirms.
TEST(JsonConfig, OneCallFamily) {
    on_card([](Storage* storage) {
        EXPECT_EQ(json_config_write_single_int(kPath, "volume", 7), JsonConfigStatusOk);
        EXPECT_EQ(json_config_write_single_str(kPath, "name", "desk"), JsonConfigStatusOk);
        EXPECT_EQ(json_config_write_single_number(kPath, "gain", 1.25f), JsonConfigStatusOk);
        float value = 0;
        const float fallback = 3;
        EXPECT_EQ(json_config_read_single_number(kPath, "volume", &value, &fallback), JsonConfigStatusOk);
        // Exact comparison is fine here: 7 and 1.25 are both represented exactly in a float.
        EXPECT_EQ(value, 7);
        EXPECT_EQ(json_config_read_single_number(kPath, "gain", &value, &fallback), JsonConfigStatusOk);
        EXPECT_EQ(value, 1.25f);
        EXPECT_EQ(read(storage, kPath), "{\n\t\"volume\":\t7,\n\t\"name\":\t\"desk\",\n\t\"gain\":\t1.25\n}");

        // A path that cannot be opened: the default comes back with the error.
        EXPECT_EQ(json_config_read_single_number("/ext/none/x.json", "volume", &value, &fallback),
                  JsonConfigStatusError);
        EXPECT_EQ(value, 3);
        EXPECT_EQ(json_config_write_single_int("/ext/none/x.json", "volume", 1), JsonConfigStatusError);
        JsonConfig* config = json_config_alloc();
        EXPECT_EQ(json_config_open(config, "/ext/none/x.json"), JsonConfigStatusError);
        // After a failed open the config still has to be freed, and free reports Ok because there
        // is nothing to write.
        EXPECT_EQ(json_config_free(config), JsonConfigStatusOk);
    });
}

TEST(JsonConfig, AnUnfinishedRewriteIsTakenOnlyWhenTheFileIsNotWhole) {
    on_card([](Storage* storage) {
        // A cut after the old file was removed: the temporary is complete.
        write(storage, kTemp, R"({"volume": 6})");
        JsonConfig* config = json_config_alloc();
        // The status describes the target, which does not exist, while the content comes from the
        // temporary. That is why open says Missing and the read below still finds the key.
        ASSERT_EQ(json_config_open(config, kPath), JsonConfigStatusMissing);
        int volume = 0;
        EXPECT_EQ(json_config_read_int(config, "volume", &volume, nullptr), JsonConfigStatusOk);
        EXPECT_EQ(volume, 6);
        EXPECT_EQ(json_config_free(config), JsonConfigStatusOk);
        EXPECT_EQ(read(storage, kPath), "{\n\t\"volume\":\t6\n}");
        EXPECT_FALSE(storage_file_exists(storage, kTemp));

        // A cut while the temporary was written: the file is whole and wins.
        write(storage, kTemp, R"({"volume": )");
        config = json_config_alloc();
        // The target still holds the 6 from the first half of the test, and the cut-off temporary
        // must not replace it.
        ASSERT_EQ(json_config_open(config, kPath), JsonConfigStatusOk);
        EXPECT_EQ(json_config_read_int(config, "volume", &volume, nullptr), JsonConfigStatusOk);
        EXPECT_EQ(volume, 6);
        EXPECT_EQ(json_config_free(config), JsonConfigStatusOk);
        EXPECT_FALSE(storage_file_exists(storage, kTemp)) << "the stale temporary is removed";
    });
}

// "/data" resolves to a folder named after the calling application, so the same path string leads
// to two separate files and the second write does not overwrite the first.
TEST(JsonConfig, DataPathsBelongToTheCallingApplication) {
    on_card([](Storage* storage) {
        storage_fixture::run_as("audio", [] { json_config_write_single_int("/data/audio.json", "volume", 1); });
        storage_fixture::run_as("other", [] { json_config_write_single_int("/data/audio.json", "volume", 2); });
        EXPECT_EQ(read(storage, "/ext/apps_data/audio/audio.json"), "{\n\t\"volume\":\t1\n}");
        EXPECT_EQ(read(storage, "/ext/apps_data/other/audio.json"), "{\n\t\"volume\":\t2\n}");
    });
}

}  // namespace
