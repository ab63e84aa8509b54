// Themes of the timer application read from their folders on the card, and the picker's list of them.
#include <gtest/gtest.h>
#include <kelo_log.h>
#include <nolt_theme.h>
#include <rtos_host.h>
#include <theme_picker_model.h>

#include <string>
#include <vector>

#include "storage_fixture.h"
#include "widgets_env.h"

namespace {

using widgets_env::Env;

// Some cases below spell the themes folder out in full, in their JSON and in the expected log
// lines, so those literals have to agree with this path.
const std::string kThemes = NOLT_THEMES_PATH;

// No terminating zero is added, so a file written from this holds exactly the characters of the
// text.
std::vector<uint8_t> bytes(const std::string& text) { return std::vector<uint8_t>(text.begin(), text.end()); }

// Takes at most 4096 bytes and builds the string from the returned length, not from a terminator,
// so contents can be compared exactly with what a test wrote.
std::string read_text(Storage* storage, const std::string& path) {
    std::vector<char> buffer(4096);
    size_t n = storage_simply_read_entire_file(storage, path.c_str(), buffer.data(), buffer.size());
    return std::string(buffer.data(), n);
}

// Checks the fields as well as the default flag. The refusal test relies on this to show that a
// failed read changed no part of the theme.
void expect_default(const NoltTheme* theme) {
    NoltThemeInfo info = nolt_theme_get_info(theme);
    EXPECT_STREQ(info.name, "nolt");
    EXPECT_STREQ(info.bg_path, "/ext/apps_assets/nolt/animations/indicator_nolt_72x16.anim");
    EXPECT_EQ(info.bg_type, NoltThemeFileTypeAnim);
    EXPECT_TRUE(nolt_theme_is_default(theme));
}

TEST(NoltTheme, DefaultNameGivesTheBuiltInTheme) {
    if (!widgets_env::run([](Env&) {
            NoltTheme* theme = nolt_theme_alloc();
            // A newly allocated theme is not the default one: its type is still the Max value
            // until a read or a set fills it.
            EXPECT_FALSE(nolt_theme_is_default(theme));
            EXPECT_EQ(nolt_theme_get_info(theme).bg_type, NoltThemeFileTypeMax);
            // No folder "nolt" is needed on the card.
            EXPECT_TRUE(nolt_theme_read(theme, "nolt"));
            expect_default(theme);
            nolt_theme_free(theme);
        }))
        return;
}

TEST(NoltTheme, ReadsAThemeFolderAndTheTypeFromTheExtension) {
    if (!widgets_env::run([](Env& env) {
            struct Case {
                const char* name;
                const char* bg_file;
                NoltThemeFileType type;
            };
            // Each case has its own folder: "sunset" gets sunset/theme.json, which names
            // sunset/bg.png by its full path.
            for (const Case& c :
                 {Case{"sunset", "bg.png", NoltThemeFileTypeImage}, Case{"plain", "bg.bin", NoltThemeFileTypeImage},
                  Case{"waves", "loop.anim", NoltThemeFileTypeAnim}}) {
                std::string dir = kThemes + "/" + c.name;
                std::string bg = dir + "/" + c.bg_file;
                std::string json = "{\"bg_path\": \"" + bg + "\"}";
                widgets_env::write_file(env.storage, dir + "/theme.json", bytes(json));
                // One letter is no real picture or animation, yet the read is expected to succeed,
                // so the type can come only from the extension.
                widgets_env::write_file(env.storage, bg, bytes("x"));
                // Starting from the built-in theme means the name, path and type checked below
                // must all have been replaced by the read.
                NoltTheme* theme = nolt_theme_alloc_default();
                // A failed ASSERT leaves only this lambda, which also skips the remaining cases.
                ASSERT_TRUE(nolt_theme_read(theme, c.name)) << c.name;
                NoltThemeInfo info = nolt_theme_get_info(theme);
                EXPECT_STREQ(info.name, c.name);
                EXPECT_EQ(info.bg_path, bg);
                EXPECT_EQ(info.bg_type, c.type);
                EXPECT_FALSE(nolt_theme_is_default(theme));
                // Reading leaves the folder as it was.
                EXPECT_EQ(read_text(env.storage, dir + "/theme.json"), json);
                nolt_theme_free(theme);
            }
        }))
        return;
}

// Each refusal leaves the theme as it was, logs its Debug line and writes nothing on the card.
TEST(NoltTheme, RefusesBrokenFoldersWithTheirDebugLines) {
    if (!widgets_env::run([](Env& env) {
            // The expected lines are logged at Debug level, so the level is set before the first
            // read.
            kelo_log_set_level(KeloLogLevelDebug);
            widgets_env::write_file(env.storage, kThemes + "/lottie/theme.json",
                                    bytes("{\"bg_path\": \"/ext/apps_assets/nolt/themes/lottie/bg.json\"}"));
            // The background exists here, so only its extension can be the cause of the refusal.
            widgets_env::write_file(env.storage, kThemes + "/lottie/bg.json", bytes("{}"));
            // A folder without theme.json; "absent" below has no folder at all, and both are
            // expected to give the same kind of line.
            storage_simply_mkdir(env.storage, (kThemes + "/empty").c_str());
            // The JSON and the extension are good, but bg.png is never written.
            widgets_env::write_file(env.storage, kThemes + "/gone/theme.json",
                                    bytes("{\"bg_path\": \"/ext/apps_assets/nolt/themes/gone/bg.png\"}"));
            widgets_env::write_file(env.storage, kThemes + "/nokey/theme.json", bytes("{\"background\": \"x.png\"}"));
            // JSON cut off after the key. It is expected to end in the same line as "nokey", whose
            // JSON is whole but lacks bg_path.
            widgets_env::write_file(env.storage, kThemes + "/typo/theme.json", bytes("{\"bg_path\": "));
            // The file name is just ".png", and its leading dot does not count as the start of an
            // extension. The file is not written either, yet the expected line is about the type,
            // so the type is settled before the file is looked for.
            widgets_env::write_file(env.storage, kThemes + "/noext/theme.json",
                                    bytes("{\"bg_path\": \"/ext/apps_assets/nolt/themes/noext/.png\"}"));
            struct Case {
                const char* name;
                std::string line;
            };
            // Names made of dots would lead out of the themes folder, so their expected line
            // complains about the name and not about a path.
            const std::vector<Case> cases = {
                {"lottie", "Failed to parse file type from path /ext/apps_assets/nolt/themes/lottie/bg.json"},
                {"empty", "Failed to open config file: /ext/apps_assets/nolt/themes/empty/theme.json"},
                {"absent", "Failed to open config file: /ext/apps_assets/nolt/themes/absent/theme.json"},
                {"gone", "Failed to find file /ext/apps_assets/nolt/themes/gone/bg.png"},
                {"nokey", "Failed to read bg_path key"},
                {"typo", "Failed to read bg_path key"},
                {"noext", "Failed to parse file type from path /ext/apps_assets/nolt/themes/noext/.png"},
                {"../..", "Invalid theme name ../.."},
                {"..", "Invalid theme name .."},
                {"", "Invalid theme name "},
            };
            // Drops what the setup logged. Each pass of the loop takes the log again, so a case is
            // matched only against its own lines.
            storage_fixture::log_take();
            for (const Case& c : cases) {
                // A new default theme for each case keeps one refusal from hiding a change made by
                // another.
                NoltTheme* theme = nolt_theme_alloc_default();
                EXPECT_FALSE(nolt_theme_read(theme, c.name)) << c.name;
                expect_default(theme);
                std::string log = storage_fixture::log_take();
                EXPECT_NE(log.find("NoltTheme"), std::string::npos) << log;
                EXPECT_NE(log.find(c.line), std::string::npos) << c.name << ": " << log;
                nolt_theme_free(theme);
            }
            // These are the traces that opening with creation or rewriting would leave: a new
            // theme.json, a new folder, or a changed broken file.
            EXPECT_FALSE(storage_file_exists(env.storage, (kThemes + "/empty/theme.json").c_str()));
            EXPECT_FALSE(storage_dir_exists(env.storage, (kThemes + "/absent").c_str()));
            EXPECT_EQ(read_text(env.storage, kThemes + "/typo/theme.json"), "{\"bg_path\": ");
        }))
        return;
}

TEST(NoltTheme, CopiesAndCompareByName) {
    if (!widgets_env::run([](Env&) {
            NoltTheme* original = nolt_theme_alloc_default();
            // The copy is a separate theme that equals its source, and each of the three themes in
            // this test is freed on its own.
            NoltTheme* copy = nolt_theme_alloc_set(original);
            expect_default(copy);
            EXPECT_TRUE(nolt_theme_is_equal(original, copy));
            NoltTheme* empty = nolt_theme_alloc();
            EXPECT_FALSE(nolt_theme_is_equal(original, empty));
            // Setting fills an existing theme in place: the one that was unequal a moment ago now
            // matches the original and carries its name.
            nolt_theme_set(empty, original);
            EXPECT_TRUE(nolt_theme_is_equal(original, empty));
            EXPECT_STREQ(nolt_theme_get_name(empty), "nolt");
            nolt_theme_free(empty);
            nolt_theme_free(copy);
            nolt_theme_free(original);
        }))
        return;
}

TEST(ThemePickerModel, KeepsCopiesInOrderAndFindsByName) {
    if (!widgets_env::run([](Env& env) {
            widgets_env::write_file(env.storage, kThemes + "/dusk/theme.json",
                                    bytes("{\"bg_path\": \"/ext/apps_assets/nolt/themes/dusk/bg.png\"}"));
            widgets_env::write_file(env.storage, kThemes + "/dusk/bg.png", bytes("x"));
            ThemePickerModel* model = theme_picker_model_alloc();
            EXPECT_EQ(theme_picker_model_get_item_count(model), 0u);
            NoltTheme* theme = nolt_theme_alloc_default();
            theme_picker_model_add_item(model, theme);
            // The theme already added is reused for the read, so the stored item and the caller's
            // object now differ.
            ASSERT_TRUE(nolt_theme_read(theme, "dusk"));
            // The model holds its own copy: changing the caller's theme changes nothing stored.
            EXPECT_STREQ(nolt_theme_get_name(theme_picker_model_get_item(model, 0)), "nolt");
            // Duplicates are kept: one built-in item plus five of "dusk" makes six, with "dusk" at
            // indexes 1 to 5. The lookup returns the first match, 1.
            for (int i = 0; i < 5; i++) theme_picker_model_add_item(model, theme);
            EXPECT_EQ(theme_picker_model_get_item_count(model), 6u);
            EXPECT_EQ(theme_picker_model_get_item_index(model, theme), 1);
            EXPECT_STREQ(nolt_theme_get_info(theme_picker_model_get_item(model, 5)).bg_path,
                         "/ext/apps_assets/nolt/themes/dusk/bg.png");
            // A theme that was never filled matches no item, and the lookup reports this as -1, so
            // its result has to be kept in a signed type.
            NoltTheme* other = nolt_theme_alloc();
            EXPECT_EQ(theme_picker_model_get_item_index(model, other), -1);
            nolt_theme_free(other);
            // The caller's theme can be freed before the model, which owns its copies.
            nolt_theme_free(theme);
            theme_picker_model_free(model);
        }))
        return;
}

TEST(ThemePickerModelDeath, ItemPastTheCountCrashes) {
    widgets_env::keep_child_folders();
    // The statement runs in a child process, which has to end with the halt code and print the
    // failed check.
    EXPECT_EXIT(widgets_env::run([](Env&) {
                    ThemePickerModel* model = theme_picker_model_alloc();
                    NoltTheme* theme = nolt_theme_alloc_default();
                    theme_picker_model_add_item(model, theme);
                    // With one item only index 0 is valid, so 1 is the first index past the end.
                    // The halt comes here, which is why no frees follow.
                    theme_picker_model_get_item(model, 1);
                }),
                testing::ExitedWithCode(RtosHostExitHalt), "kelo_check failed");
}

}  // namespace
