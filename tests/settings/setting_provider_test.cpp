// The setting provider and its types: loads that take what is valid and default the rest, saves of
// exactly the tree, migrations, and rewrites left half-done by a power cut.
#include <cjson/cJSON.h>
#include <gmock/gmock.h>
#include <setting_provider.h>

#include <cstddef>
#include <cstring>

#include "json_nesting.h"
#include "settings_fixture.h"
#include "storage_fixture.h"

using settings_fixture::read;
using settings_fixture::write;
using storage_fixture::Card;
using storage_fixture::Layout;
using testing::HasSubstr;
using testing::Not;

namespace {

// The tests describe a C struct as a tree of settings and move it between memory and this file.
// Loads repair the file where they had to use defaults, so a typical test writes a text, loads it,
// and compares both the record and the file afterwards. Each load and save uses a new provider,
// which leaves the file as the only state passed between the steps. The log is emptied before a
// step whose message is checked.
constexpr const char* kPath = "/ext/settings.json";

void on_card(const std::function<void(Storage*)>& body) {
    Card card = storage_fixture::make_card(Layout::Normal);
    storage_fixture::run(card, body);
}

// A nested struct whose two members are also checked against each other.
struct Range {
    int32_t low;
    int32_t high;
};

// One member for each of the basic setting types, with the nested struct last. The tree in
// kMembers finds them by their offsets.
struct Record {
    bool enabled;
    int32_t count;
    float ratio;
    char name[8];
    uint8_t mode;
    Range range;
};

// Both ends are allowed: 0 and 100 pass, 101 does not.
bool count_valid(const SettingProviderSetting*, int value) { return value >= 0 && value <= 100; }
// Checks the struct as a whole, which the checks of single members cannot do. Equal bounds are
// valid.
bool range_valid(const SettingProviderSetting*, const void* value) {
    auto* range = static_cast<const Range*>(value);
    return range->low <= range->high;
}

const SettingProviderBoolInterface kEnabled = {false};
const SettingProviderIntInterface kCount = {count_valid, 10};
const SettingProviderFloatInterface kRatio = {nullptr, 0.5f};
// The 8 is the size of the field including the terminator, so "1234567" fits and "12345678" is one
// character too long.
const SettingProviderStringInterface kName = {nullptr, "desk", 8};
// The position in this array is the value kept in memory and the text is what the file holds:
// "slow" stands for 1.
const char* const kModes[] = {"off", "slow", "fast"};
const uint8_t kModeDefault = 1;
const SettingProviderEnumInterface kMode = {kModes, 3, 1, &kModeDefault};
// Accepts every integer and defaults to 0. It is shared by settings of several trees below.
const SettingProviderIntInterface kBound = {nullptr, 0};
const SettingProviderIntInterface kHigh = {nullptr, 9};
const SettingProviderIntInterface kLow = {nullptr, 1};
// The offsets count from the start of Range, not of Record; the place of the range inside the
// record comes from its own entry in kMembers.
const SettingProviderSetting kRangeMembers[] = {
    {"low", &kLow, nullptr, offsetof(Range, low), SettingProviderSettingTypeInt},
    {"high", &kHigh, nullptr, offsetof(Range, high), SettingProviderSettingTypeInt},
};
// The check applies to the pair: low 7 with high 2 are valid integers, but together they reset the
// range to its defaults 1 and 9.
const SettingProviderStructInterface kRange = {range_valid, kRangeMembers, 2};
// The order here is the order in which a fresh file lists the members.
const SettingProviderSetting kMembers[] = {
    {"enabled", &kEnabled, nullptr, offsetof(Record, enabled), SettingProviderSettingTypeBool},
    {"count", &kCount, nullptr, offsetof(Record, count), SettingProviderSettingTypeInt},
    {"ratio", &kRatio, nullptr, offsetof(Record, ratio), SettingProviderSettingTypeFloat},
    {"name", &kName, nullptr, offsetof(Record, name), SettingProviderSettingTypeString},
    {"mode", &kMode, nullptr, offsetof(Record, mode), SettingProviderSettingTypeEnum},
    {"range", &kRange, nullptr, offsetof(Record, range), SettingProviderSettingTypeStruct},
};
// The 6 has to match the entries of kMembers, and the save test counts the same number of values
// in the file.
const SettingProviderStructInterface kRootInterface = {nullptr, kMembers, 6};
// The root has no name and offset 0: its members lie directly in the "values" object and its
// struct starts at the record itself.
const SettingProviderSetting kRoot = {nullptr, &kRootInterface, nullptr, 0, SettingProviderSettingTypeStruct};

// Repeats by hand the defaults held in the interfaces above, so a default changed there has to be
// changed here too. enabled is false through the zeroed record.
Record defaults() {
    Record record = {};
    record.count = 10;
    record.ratio = 0.5f;
    strcpy(record.name, "desk");
    record.mode = 1;
    record.range = {1, 9};
    return record;
}

// Compares by members because a byte comparison would also see the padding and whatever follows
// the terminator in name.
bool operator==(const Record& a, const Record& b) {
    return a.enabled == b.enabled && a.count == b.count && a.ratio == b.ratio && strcmp(a.name, b.name) == 0 &&
           a.mode == b.mode && a.range.low == b.range.low && a.range.high == b.range.high;
}

// GoogleTest calls this to print a record in a failed comparison. mode is converted because a
// uint8_t would be printed as a character.
void PrintTo(const Record& r, std::ostream* os) {
    *os << "{" << r.enabled << ", " << r.count << ", " << r.ratio << ", \"" << r.name << "\", " << int(r.mode) << ", {"
        << r.range.low << ", " << r.range.high << "}}";
}

// Loads through a provider of its own, so each call reads the file again. The extra arguments
// serve the migration test; the others use version 1 without migrations.
bool load(Record* record, int version = 1, const SettingProviderMigration* migrations = nullptr, size_t count = 0,
          const SettingProviderSetting* root = &kRoot) {
    SettingProvider* provider = setting_provider_alloc(kPath, version, migrations, count);
    bool ok = setting_provider_load(provider, root, record);
    setting_provider_free(provider);
    return ok;
}

bool save(const Record& record) {
    SettingProvider* provider = setting_provider_alloc(kPath, 1, nullptr, 0);
    bool ok = setting_provider_save(provider, &kRoot, &record);
    setting_provider_free(provider);
    return ok;
}

// The file as a parsed document (its "values" checked by members, so floats compare as numbers).
struct Document {
    // Owned by this object and freed with it. It is a snapshot: a later change of the file is seen
    // only by a new Document.
    cJSON* root = nullptr;
    explicit Document(Storage* storage) { root = cJSON_Parse(read(storage, kPath).value_or("").c_str()); }
    ~Document() { cJSON_Delete(root); }
    // Needs a root that was parsed and has a version, as the result is used without a check.
    double version() const { return cJSON_GetObjectItem(root, "version")->valuedouble; }
    // Matches the name exactly, so that a leftover "Count" cannot pass for "count". The result is
    // null when the member is absent.
    cJSON* value(const char* name) const {
        return cJSON_GetObjectItemCaseSensitive(cJSON_GetObjectItem(root, "values"), name);
    }
};

// Expects version 1 and the same defaults as defaults(), but in the form the file keeps them.
void expect_default_file(Storage* storage) {
    Document file(storage);
    ASSERT_TRUE(file.root);
    EXPECT_EQ(file.version(), 1);
    EXPECT_TRUE(cJSON_IsFalse(file.value("enabled")));
    EXPECT_EQ(file.value("count")->valuedouble, 10);
    EXPECT_EQ(file.value("ratio")->valuedouble, 0.5);
    EXPECT_STREQ(file.value("name")->valuestring, "desk");
    // An enum is stored by its name, not by its number.
    EXPECT_STREQ(file.value("mode")->valuestring, "slow");
    EXPECT_EQ(cJSON_GetObjectItem(file.value("range"), "high")->valuedouble, 9);
}

TEST(SettingProvider, NoFileGivesTheDefaultsAndWritesThem) {
    on_card([](Storage* storage) {
        // Starts zeroed, so the defaults other than enabled can only come from the load.
        Record record = {};
        EXPECT_TRUE(load(&record));
        EXPECT_EQ(record, defaults());
        expect_default_file(storage);
        EXPECT_FALSE(storage_file_exists(storage, "/ext/settings.json.tmp"));
    });
}

TEST(SettingProvider, UnusableFilesGiveTheDefaultsAndAreRewritten) {
    struct Case {
        std::string content, message;
    };
    // Each content breaks one rule, in this order: no text at all, a root that is no object, a
    // missing closing brace, no version, a version that is a string, no values, a version above
    // the supported one, and a valid document that is merely too large. Except for the first,
    // second and sixth they hold a count of 5, which must not reach the record.
    const Case cases[] = {
        {"", "File is empty: \"/ext/settings.json\"."},
        {"[1]", "Missing or invalid JSON root object."},
        {"{\"version\": 1, \"values\": {\"count\": 5}", "Missing or invalid JSON root object."},
        {R"({"values": {"count": 5}})", "Missing or invalid \"version\" field."},
        {R"({"version": "1", "values": {"count": 5}})", "Missing or invalid \"version\" field."},
        {R"({"version": 1})", "Missing or invalid \"values\" field."},
        {R"({"version": 2, "values": {"count": 5}})", "Stored version: v2 is newer than supported: v.1."},
        {R"({"version": 1, "values": {"count": 5}, "pad": ")" + std::string(70000, ' ') + "\"}",
         "File is too large: \"/ext/settings.json\"."},
    };
    on_card([&](Storage* storage) {
        for (const Case& c : cases) {
            SCOPED_TRACE(c.message);
            write(storage, kPath, c.content);
            // Empties the log, so that the message found below belongs to this round and not to an
            // earlier one.
            storage_fixture::log_take();
            Record record = {};
            // Falling back to the defaults is a successful load; the reason appears only in the
            // log.
            EXPECT_TRUE(load(&record));
            EXPECT_EQ(record, defaults());
            EXPECT_THAT(storage_fixture::log_take(), HasSubstr(c.message));
            expect_default_file(storage);
        }
    });
}

TEST(SettingProvider, NestingAtTheLimitLoadsAndOneLevelMoreGivesTheDefaults) {
    on_card([](Storage* storage) {
        // The nested text is the same in both rounds except for its depth, so the changed result
        // comes from the limit alone.
        for (int depth : {JSON_LIMIT_MAX_DEPTH, JSON_LIMIT_MAX_DEPTH + 1}) {
            write(storage, kPath, json_nested_object(depth, R"("version": 1, "values": {"count": 5}})"));
            storage_fixture::log_take();
            Record record = {};
            EXPECT_TRUE(load(&record));
            Record expected = defaults();
            if (depth <= JSON_LIMIT_MAX_DEPTH) {
                // Only count is in the file. The members it lacks take their defaults, so the rest
                // of the expected record is unchanged.
                expected.count = 5;
            } else {
                EXPECT_THAT(storage_fixture::log_take(), HasSubstr("Missing or invalid JSON root object."));
            }
            EXPECT_EQ(record, expected) << depth;
        }
    });
}

TEST(SettingProvider, EachBadMemberFallsBackOnItsOwn) {
    on_card([](Storage* storage) {
        // Member names match in any case, enum names only exactly; a number is no bool; 7 characters
        // fit a field of 8.
        write(storage, kPath,
              R"({"version": 1, "values": {"ENABLED": true, "count": 7.9, "ratio": "x", "name": "1234567",
                  "mode": "FAST", "range": {"low": 5, "high": 6}, "extra": [1]}, "other": 2})");
        Record record = {};
        // The load takes every member by itself: ratio is text and "FAST" is not an exact enum
        // name, so these two fall back while the others keep their stored values.
        EXPECT_TRUE(load(&record));
        Record expected = defaults();
        expected.enabled = true;
        // 7.9 loses its fraction in memory, while the file keeps 7.9 as checked at the end.
        expected.count = 7;
        strcpy(expected.name, "1234567");
        expected.range = {5, 6};
        EXPECT_EQ(record, expected);
        // The two repaired members cause the file to be rewritten, so these checks show what a
        // repair changes and what it leaves alone.
        Document file(storage);
        EXPECT_EQ(file.value("ratio")->valuedouble, 0.5);
        EXPECT_STREQ(file.value("mode")->valuestring, "slow");
        EXPECT_TRUE(cJSON_IsArray(file.value("extra"))) << "members outside the tree stay";
        EXPECT_EQ(cJSON_GetObjectItem(file.root, "other")->valuedouble, 2);
        EXPECT_EQ(file.value("count")->valuedouble, 7.9) << "a valid member is not rewritten";
    });
}

TEST(SettingProvider, BadValuesResetTheirSettingOrTheirWholeStruct) {
    struct Case {
        std::string values;
        Record expected;
    };
    // The record expected for each kind of failure. In bad_low only low falls back, to 1, and the
    // high of 6 stays, since 1 to 6 is a valid range. big_count is left at the plain defaults
    // because both of its stored members are rejected.
    Record long_name = defaults(), bad_low = defaults(), big_count = defaults();
    bad_low.range = {1, 6};
    long_name.count = 3;
    const Case cases[] = {
        {R"("name": "12345678", "count": 3)", long_name},   // one character too many
        {R"("range": {"low": 7, "high": 2})", defaults()},  // the struct's own check fails
        {R"("range": [1, 2])", defaults()},                 // not an object
        {R"("range": {"low": "a", "high": 6})", bad_low},   // only the bad member
        {R"("enabled": 1, "count": 101)", big_count},       // no bool, out of range
        {R"("enabled": "true", "mode": 2)", defaults()},
    };
    on_card([&](Storage* storage) {
        for (const Case& c : cases) {
            SCOPED_TRACE(c.values);
            // Only the members under test are written; the missing ones take their defaults and
            // are added to the file.
            write(storage, kPath, "{\"version\": 1, \"values\": {" + c.values + "}}");
            Record record = {};
            EXPECT_TRUE(load(&record));
            EXPECT_EQ(record, c.expected);
            // The rewritten file loads again without a change.
            const std::string rewritten = read(storage, kPath).value_or("");
            Record again = {};
            // A second load must find nothing left to repair. If it changed the file again, every
            // start of the application would cost another write.
            EXPECT_TRUE(load(&again));
            EXPECT_EQ(again, c.expected);
            EXPECT_EQ(read(storage, kPath), rewritten);
        }
    });
}

TEST(SettingProvider, SaveWritesExactlyTheTreeAndAnInvalidSaveNothing) {
    on_card([](Storage* storage) {
        // "extra" is outside the tree and "Count" differs from the setting only in case; a save
        // must leave neither behind.
        write(storage, kPath, R"({"version": 1, "values": {"extra": 1, "Count": 4}})");
        Record record = defaults();
        record.enabled = true;
        // 0.1f has no exact binary form, so the stored number is converted back to float before it
        // is compared.
        record.ratio = 0.1f;
        record.count = 55;
        ASSERT_TRUE(save(record));
        Document file(storage);
        // Unlike the repair during a load, which keeps unknown members, a save builds the values
        // from the tree alone.
        EXPECT_EQ(file.value("extra"), nullptr);
        EXPECT_EQ(file.value("count")->valuedouble, 55);
        EXPECT_FLOAT_EQ(static_cast<float>(file.value("ratio")->valuedouble), 0.1f);
        // Six values are exactly the members of the tree, so the old "Count" did not survive
        // beside the new "count".
        EXPECT_EQ(cJSON_GetArraySize(cJSON_GetObjectItem(file.root, "values")), 6);
        Record loaded = {};
        EXPECT_TRUE(load(&loaded));
        EXPECT_EQ(loaded, record);

        const std::string before = read(storage, kPath).value_or("");
        storage_fixture::log_take();
        Record invalid = record;
        // kModes has three names, so 255 has no text that could be written.
        invalid.mode = 255;
        EXPECT_FALSE(save(invalid));
        EXPECT_THAT(storage_fixture::log_take(), HasSubstr("Invalid \"mode\" enum save attempt with value: \"255\"."));
        invalid = record;
        // Each integer is valid, but range_valid rejects a low above the high.
        invalid.range = {5, 1};
        EXPECT_FALSE(save(invalid));
        invalid = record;
        memset(invalid.name, 'x', sizeof(invalid.name));  // no terminator in the field
        EXPECT_FALSE(save(invalid));
        // One invalid member has to stop the whole save before the file is touched; writing the
        // valid members first would change these bytes.
        EXPECT_EQ(read(storage, kPath), before) << "byte for byte";
    });
}

TEST(SettingProvider, ResetWritesTheDefaults) {
    on_card([](Storage* storage) {
        Record record = defaults();
        record.count = 77;
        ASSERT_TRUE(save(record));
        SettingProvider* provider = setting_provider_alloc(kPath, 1, nullptr, 0);
        // The record is optional: with a null pointer only the file is reset.
        EXPECT_TRUE(setting_provider_reset(provider, &kRoot, nullptr));
        setting_provider_free(provider);
        expect_default_file(storage);
        provider = setting_provider_alloc(kPath, 1, nullptr, 0);
        // With a record, the defaults are also copied into it, replacing the count of 77 set
        // above.
        EXPECT_TRUE(setting_provider_reset(provider, &kRoot, &record));
        setting_provider_free(provider);
        EXPECT_EQ(record, defaults());
    });
}

// Version 1 stored "count" as "amount"; version 2 renamed it; version 3 doubled it.
struct V1 {
    // Holds the same number that Record calls count, under the name version 1 used.
    int32_t amount;
};
// Describes the old layout, so that the migration can read a file the current tree no longer
// matches.
const SettingProviderSetting kV1Members[] = {
    {"amount", &kBound, nullptr, offsetof(V1, amount), SettingProviderSettingTypeInt}};
const SettingProviderStructInterface kV1Interface = {nullptr, kV1Members, 1};
const SettingProviderSetting kV1 = {nullptr, &kV1Interface, nullptr, 0, SettingProviderSettingTypeStruct};
// Collects the target version of each migration as it starts, so the test can check which ones ran
// and in what order.
std::vector<int> g_migrated;

// Reads the file with the old tree and saves it with the current one. As a save writes only its
// own tree, "amount" disappears without a separate step.
bool migrate_to_2(SettingProvider* provider) {
    g_migrated.push_back(2);
    V1 old = {};
    if (!setting_provider_load(provider, &kV1, &old)) return false;
    // Version 1 knew only the amount, so the other members start from their defaults.
    Record record = defaults();
    record.count = old.amount;
    return setting_provider_save(provider, &kRoot, &record);
}

// Works on what migrate_to_2 saved: 21 was moved to count unchanged and becomes 42 here. Run in
// the other order, this step would not find a count to double.
bool migrate_to_3(SettingProvider* provider) {
    g_migrated.push_back(3);
    Record record = {};
    if (!setting_provider_load(provider, &kRoot, &record)) return false;
    record.count *= 2;
    return setting_provider_save(provider, &kRoot, &record);
}

TEST(SettingProvider, MigrationsRunInOrderOrTheDefaultsAreTaken) {
    // Listed in reverse on purpose: the steps must follow the version numbers, not the order of
    // the array.
    const SettingProviderMigration both[] = {{3, migrate_to_3}, {2, migrate_to_2}};
    // Leaves a gap, as nothing leads from version 1 to version 2.
    const SettingProviderMigration only_3[] = {{3, migrate_to_3}};
    on_card([&](Storage* storage) {
        const std::string v1 = R"({"version": 1, "values": {"amount": 21}})";
        write(storage, kPath, v1);
        Record record = {};
        // The file is at version 1 and the provider at 3, so both steps are needed.
        EXPECT_TRUE(load(&record, 3, both, 2));
        EXPECT_EQ(g_migrated, (std::vector<int>{2, 3}));
        EXPECT_EQ(record.count, 42);
        Document file(storage);
        EXPECT_EQ(file.version(), 3);
        EXPECT_EQ(file.value("amount"), nullptr);
        EXPECT_EQ(file.value("count")->valuedouble, 42);

        write(storage, kPath, v1);
        // The vector is global and still holds the first run.
        g_migrated.clear();
        storage_fixture::log_take();
        EXPECT_TRUE(load(&record, 3, only_3, 1));
        EXPECT_THAT(storage_fixture::log_take(), HasSubstr("Missing migration from: v.1 to: v.2."));
        // The gap is noticed before any step runs, so migrate_to_3 is not applied to a version 1
        // file.
        EXPECT_TRUE(g_migrated.empty());
        EXPECT_EQ(record, defaults());
        // The defaults are stored under the current version, so the next load needs no migration.
        EXPECT_EQ(Document(storage).version(), 3);
    });
}

TEST(SettingProvider, AnUnfinishedSaveIsTakenOnlyWhenTheFileIsNotWhole) {
    on_card([](Storage* storage) {
        const std::string temp = std::string(kPath) + ".tmp";
        // The target is gone (the cut came after its removal) or cut short: the temporary is complete.
        for (const char* target : {"", R"({"version": 1, "values": {"count": 3)"}) {
            storage_simply_remove(storage, kPath);
            // An empty string means that the target stays absent, which differs from a target that
            // exists without content.
            if (*target) write(storage, kPath, target);
            write(storage, temp, R"({"version": 1, "values": {"count": 33}})");
            Record record = {};
            EXPECT_TRUE(load(&record));
            // 33 is only in the temporary, while the cut-short target says 3, so this value shows
            // which file was used.
            EXPECT_EQ(record.count, 33);
            EXPECT_EQ(Document(storage).value("count")->valuedouble, 33);
            // The recovered content has been moved into the target, so a later load does not
            // depend on the temporary.
            EXPECT_FALSE(storage_file_exists(storage, temp.c_str()));
        }
        // The cut came while the temporary was written: the target is whole and wins.
        write(storage, temp, R"({"version": 1, "val)");
        // The target is the complete file recovered in the last round, with a count of 33.
        const std::string before = read(storage, kPath).value_or("");
        Record record = {};
        EXPECT_TRUE(load(&record));
        EXPECT_EQ(record.count, 33);
        EXPECT_FALSE(storage_file_exists(storage, temp.c_str())) << "the stale temporary is removed";
        // Removing the stale temporary must not cause a rewrite of a file that was already whole.
        EXPECT_EQ(read(storage, kPath), before);
    });
}

// Two applications save through the same path string, and each has to find its own number under
// its own folder.
TEST(SettingProvider, EachApplicationHasItsOwnFile) {
    on_card([](Storage* storage) {
        for (const auto& app : {std::pair{"wifi", 1}, std::pair{"ble", 2}}) {
            // A copy of the number, which the function run as the application captures by value.
            const int count = app.second;
            storage_fixture::run_as(app.first, [count] {
                Record record = defaults();
                record.count = count;
                SettingProvider* provider = setting_provider_alloc("/data/settings.json", 1, nullptr, 0);
                EXPECT_TRUE(setting_provider_save(provider, &kRoot, &record));
                setting_provider_free(provider);
            });
        }
        EXPECT_THAT(read(storage, "/ext/apps_data/wifi/settings.json").value_or(""), HasSubstr("\"count\":\t1"));
        EXPECT_THAT(read(storage, "/ext/apps_data/ble/settings.json").value_or(""), HasSubstr("\"count\":\t2"));
    });
}

// A union of schedules (none, a fixed minute, or a span), a colour kept as "#RRGGBB" text (custom)
// and a point kept as a JSON object (raw).
enum Kind : uint8_t { KindNone, KindFixed, KindSpan };
// kind tells which part of the union holds a value. minute and span share memory, so the part that
// kind does not name must not be read.
struct Schedule {
    uint8_t kind;
    union {
        int32_t minute;
        struct {
            int32_t from, to;
        } span;
    };
};
struct Point {
    int32_t x, y;
};
struct Extras {
    Schedule schedule;
    uint32_t colour;
    Point point;
};

// The order has to match Kind, because the enum value is the index of its name.
const char* const kKinds[] = {"none", "fixed", "span"};
// Also decides what a reset union looks like: the fixed variant, with its own default of 30
// minutes.
const uint8_t kKindDefault = KindFixed;
const SettingProviderEnumInterface kKind = {kKinds, 3, 1, &kKindDefault};
// The tag is an ordinary enum setting inside the union's object, with its offset counted from the
// start of Schedule.
const SettingProviderSetting kKindSetting = {"kind", &kKind, nullptr, offsetof(Schedule, kind),
                                             SettingProviderSettingTypeEnum};
// KindNone has nothing to store besides its tag.
const SettingProviderStructInterface kNoMembers = {nullptr, nullptr, 0};
const SettingProviderIntInterface kMinute = {nullptr, 30};
// The offsets count from the start of Schedule because the span's entry in kVariants has offset 0.
// Were that entry given the offset of span, it would be added twice.
const SettingProviderSetting kSpanMembers[] = {
    {"from", &kBound, nullptr, offsetof(Schedule, span.from), SettingProviderSettingTypeInt},
    {"to", &kHigh, nullptr, offsetof(Schedule, span.to), SettingProviderSettingTypeInt},
};
const SettingProviderStructInterface kSpan = {nullptr, kSpanMembers, 2};
// Indexed by the value of kind, so the order must follow Kind. A variant without a name puts its
// members directly beside "kind": a span is stored as kind, from and to at one level.
const SettingProviderSetting kVariants[] = {
    {nullptr, &kNoMembers, nullptr, 0, SettingProviderSettingTypeStruct},
    {"minute", &kMinute, nullptr, offsetof(Schedule, minute), SettingProviderSettingTypeInt},
    {nullptr, &kSpan, nullptr, 0, SettingProviderSettingTypeStruct},
};
const SettingProviderUnionInterface kSchedule = {&kKindSetting, kVariants};

// Turns the value into its text; returning false makes the save fail.
bool colour_out(const SettingProviderSetting*, const void* value, KeloString* text) {
    uint32_t colour = *static_cast<const uint32_t*>(value);
    // A larger value would print more than six digits, and colour_in would not accept the longer
    // text.
    if (colour > 0xFFFFFF) return false;
    kelo_string_printf(text, "#%06X", static_cast<unsigned>(colour));
    return true;
}
// The reverse of colour_out. The value is set only once the text has been accepted, so a rejected
// text leaves it alone.
bool colour_in(const SettingProviderSetting*, const char* text, void* value) {
    unsigned colour = 0;
    int used = 0;
    // The length and the count of characters read must both be 7. "#12345G" has the right length,
    // but the scan stops at the G after 6 characters, so it is rejected. %n does not add to the
    // result of sscanf, hence the 1.
    if (strlen(text) != 7 || sscanf(text, "#%6x%n", &colour, &used) != 1 || used != 7) return false;
    *static_cast<uint32_t*>(value) = colour;
    return true;
}
const uint32_t kColourDefault = 0x00FF00;
// The size has to be that of the field, as the value is passed around only as an untyped pointer.
const SettingProviderCustomInterface kColour = {nullptr, colour_out, colour_in, &kColourDefault, sizeof(uint32_t)};

// Fills an object that the caller supplies, so nothing is allocated or freed for the object itself
// here.
bool point_out(const SettingProviderSetting*, const void* value, cJSON* object) {
    auto* point = static_cast<const Point*>(value);
    cJSON_AddNumberToObject(object, "x", point->x);
    cJSON_AddNumberToObject(object, "y", point->y);
    return true;
}
bool point_in(const SettingProviderSetting*, const cJSON* json, void* value) {
    const cJSON* x = cJSON_GetObjectItem(json, "x");
    const cJSON* y = cJSON_GetObjectItem(json, "y");
    // A missing member gives a null pointer, which cJSON_IsNumber also answers with false, so one
    // test covers absent members and wrong types. Both are checked before the point is set, which
    // keeps it from being half filled.
    if (!cJSON_IsNumber(x) || !cJSON_IsNumber(y)) return false;
    *static_cast<Point*>(value) = {x->valueint, y->valueint};
    return true;
}
const Point kPointDefault = {3, 4};
const SettingProviderRawInterface kPoint = {nullptr, point_out, point_in, &kPointDefault, sizeof(Point)};

const SettingProviderSetting kExtraMembers[] = {
    {"schedule", &kSchedule, nullptr, offsetof(Extras, schedule), SettingProviderSettingTypeUnion},
    {"colour", &kColour, nullptr, offsetof(Extras, colour), SettingProviderSettingTypeCustom},
    {"point", &kPoint, nullptr, offsetof(Extras, point), SettingProviderSettingTypeRaw},
};
// The 3 has to match the entries of kExtraMembers.
const SettingProviderStructInterface kExtrasInterface = {nullptr, kExtraMembers, 3};
const SettingProviderSetting kExtras = {nullptr, &kExtrasInterface, nullptr, 0, SettingProviderSettingTypeStruct};

// The counterpart of load for the Extras tree; both trees use the same file path, each test on its
// own card.
bool load_extras(Extras* extras) {
    SettingProvider* provider = setting_provider_alloc(kPath, 1, nullptr, 0);
    bool ok = setting_provider_load(provider, &kExtras, extras);
    setting_provider_free(provider);
    return ok;
}

TEST(SettingProvider, UnionCustomAndRawValuesRoundTripAndFallBack) {
    on_card([](Storage* storage) {
        Extras extras = {};
        // A span uses both integers of the union, so the round trip would show if only the first
        // one were stored.
        extras.schedule.kind = KindSpan;
        extras.schedule.span = {8, 17};
        extras.colour = 0x123456;
        extras.point = {-1, 2};
        SettingProvider* provider = setting_provider_alloc(kPath, 1, nullptr, 0);
        ASSERT_TRUE(setting_provider_save(provider, &kExtras, &extras));
        setting_provider_free(provider);
        // The whole text is compared because the layout matters here: the union's members stand
        // beside its tag, the colour is text and the point is an object.
        EXPECT_EQ(read(storage, kPath),
                  "{\n\t\"version\":\t1,\n\t\"values\":\t{\n\t\t\"schedule\":\t{\n\t\t\t\"kind\":\t\"span\",\n"
                  "\t\t\t\"from\":\t8,\n\t\t\t\"to\":\t17\n\t\t},\n\t\t\"colour\":\t\"#123456\",\n"
                  "\t\t\"point\":\t{\n\t\t\t\"x\":\t-1,\n\t\t\t\"y\":\t2\n\t\t}\n\t}\n}");
        Extras loaded = {};
        EXPECT_TRUE(load_extras(&loaded));
        EXPECT_EQ(loaded.schedule.kind, KindSpan);
        EXPECT_EQ(loaded.schedule.span.from, 8);
        EXPECT_EQ(loaded.schedule.span.to, 17);
        EXPECT_EQ(loaded.colour, 0x123456u);
        EXPECT_EQ(loaded.point.x, -1);

        // A tag that names no value resets the whole union; a rejected text and a bad object their
        // own settings.
        write(storage, kPath,
              R"({"version": 1, "values": {"schedule": {"kind": "weekly", "from": 1}, "colour": "red",
                  "point": [1]}})");
        storage_fixture::log_take();
        // loaded still holds the values from the first half, so the defaults found below must have
        // been written over them.
        EXPECT_TRUE(load_extras(&loaded));
        // "weekly" names no kind, so there is no variant to read the rest with. The tag takes its
        // default, fixed, and minute takes 30.
        EXPECT_EQ(loaded.schedule.kind, KindFixed);
        EXPECT_EQ(loaded.schedule.minute, 30);
        EXPECT_EQ(loaded.colour, 0x00FF00u);
        EXPECT_EQ(loaded.point.x, 3);
        // Taken once and kept, because taking the log empties it and three messages are looked
        // for.
        const std::string log = storage_fixture::log_take();
        EXPECT_THAT(log, HasSubstr("Invalid \"kind\" enum value: \"weekly\"."));
        EXPECT_THAT(log, HasSubstr("Invalid \"colour\" custom value."));
        EXPECT_THAT(log, HasSubstr("Invalid \"point\" raw value."));
        Document file(storage);
        cJSON* schedule = file.value("schedule");
        EXPECT_STREQ(cJSON_GetObjectItem(schedule, "kind")->valuestring, "fixed");
        EXPECT_EQ(cJSON_GetObjectItem(schedule, "minute")->valuedouble, 30);
        EXPECT_EQ(cJSON_GetObjectItem(schedule, "from"), nullptr) << "the union was reset as a whole";
        EXPECT_STREQ(file.value("colour")->valuestring, "#00FF00");

        // One above the largest six-digit value 0xFFFFFF, so colour_out refuses it and the whole
        // save fails.
        extras.colour = 0x1000000;  // no text for it
        provider = setting_provider_alloc(kPath, 1, nullptr, 0);
        EXPECT_FALSE(setting_provider_save(provider, &kExtras, &extras));
        setting_provider_free(provider);
        EXPECT_THAT(storage_fixture::log_take(), HasSubstr("Invalid \"colour\" custom value save attempt."));
    });
}

// Calls the tree's save directly on a cJSON node, without a provider or a card, to see exactly
// what it does to members that are already there.
TEST(SettingProvider, ANamelessStructReplacesMembersOfAnotherCase) {
    cJSON* node = cJSON_Parse(R"({"Low": 100, "keep": true})");
    Range range = {2, 3};
    // Without a name there is no object of its own to write into, so low and high go straight into
    // the given node.
    const SettingProviderSetting nameless = {nullptr, &kRange, nullptr, 0, SettingProviderSettingTypeStruct};
    ASSERT_TRUE(setting_provider_internal_save(node, &nameless, &range));
    char* text = cJSON_PrintUnformatted(node);
    // "Low" is replaced where it stands, under the spelling of the setting, and its 100 becomes 2.
    // "high" had no counterpart and is appended, while "keep" is outside the struct and stays.
    EXPECT_STREQ(text, R"({"low":2,"keep":true,"high":3})");
    // cJSON allocated the printed text and has to free it; the tree is freed separately.
    cJSON_free(text);
    cJSON_Delete(node);
}

}  // namespace
