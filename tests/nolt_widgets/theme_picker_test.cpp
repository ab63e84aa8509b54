// The theme picker: previews by type, stepping with Up and Down, accepting with OK, Start and Back.
#include <anim_player.h>
#include <image.h>
#include <rtos_host.h>
#include <theme_picker.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "nolt_widgets_support.h"

namespace {

using namespace nolt_widgets_test;
using widgets_env::Env;

// Builds theme models, gives them to a picker and drives it with key events, checking which
// preview is visible and which index is accepted. The accept callback appends to a global list, so
// the tests can compare the order and number of calls as well as the indexes. Theme files are
// written to the test card before the themes are read or shown. The preview shows only the kind of
// theme, so the accepted index is what tells two themes of the same kind apart.
const std::string kThemes = NOLT_THEMES_PATH;

std::vector<uint32_t> g_accepted;

void accept(uint32_t index, void* context) {
    // The list's address doubles as the context, which checks that the picker passes the pointer
    // through.
    EXPECT_EQ(context, &g_accepted);
    g_accepted.push_back(index);
}

// A theme folder whose background is a copy of a bundle file.
void add_theme_folder(Env& env, const std::string& name, const std::string& asset, const std::string& bg_name) {
    // Both the background and the theme.json that names it by its full path are written here, so a
    // theme can be read by its folder name alone. The caller picks the file name of the copy
    // separately from the asset it comes from.
    std::ifstream in(std::string(VANTREL_ASSET_BUNDLE_DIR) + asset, std::ios::binary);
    // A failed ASSERT returns from this helper only, and the calling test goes on.
    ASSERT_TRUE(in.good()) << asset;
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::string bg = kThemes + "/" + name + "/" + bg_name;
    widgets_env::write_file(env.storage, bg, bytes);
    std::string json = "{\"bg_path\": \"" + bg + "\"}";
    widgets_env::write_file(env.storage, kThemes + "/" + name + "/theme.json",
                            std::vector<uint8_t>(json.begin(), json.end()));
}

// Which preview shows: "image", "anim" or "none".
std::string preview(ThemePicker* picker) {
    // The image preview is the base's first child and the animation its second; the picker
    // switches between them with the hidden flag. "none" also covers both being visible, so an
    // expected "image" or "anim" proves that the other one is hidden.
    lv_obj_t* base = obj(theme_picker_get_base(picker));
    bool image = !lv_obj_has_flag(lv_obj_get_child(base, 0), LV_OBJ_FLAG_HIDDEN);
    bool anim = !lv_obj_has_flag(lv_obj_get_child(base, 1), LV_OBJ_FLAG_HIDDEN);
    return image && !anim ? "image" : (anim && !image ? "anim" : "none");
}

TEST(ThemePicker, OnlyTheDefaultThemeStaysOnUpAndDown) {
    if (!widgets_env::run([](Env& env) {
            // The default theme's background is the one file this test needs on the card.
            copy_asset(env, NOLT_THEME_DEFAULT_BG_PATH);
            ThemePickerModel* model = theme_picker_model_alloc();
            NoltTheme* theme = nolt_theme_alloc_default();
            theme_picker_model_add_item(model, theme);
            ThemePicker* picker = theme_picker_alloc(env.front_screen());
            theme_picker_set_model(picker, model);
            g_accepted.clear();
            theme_picker_set_callback(picker, accept, &g_accepted);
            Widget* base = theme_picker_get_base(picker);
            EXPECT_EQ(preview(picker), "anim");
            // With one item a step either way wraps back to index 0. The keys still count as
            // handled, and the OK below must report 0.
            for (InputKey k : {InputKeyUp, InputKeyDown, InputKeyDown}) EXPECT_TRUE(key(base, k));
            EXPECT_EQ(preview(picker), "anim");
            EXPECT_TRUE(key(base, InputKeyOk));
            EXPECT_EQ(g_accepted, (std::vector<uint32_t>{0}));
            // The picker goes first, so none is left using the model when the model is freed.
            theme_picker_free(picker);
            nolt_theme_free(theme);
            theme_picker_model_free(model);
        }))
        return;
}

TEST(ThemePicker, StepsBothWaysWithWrappingAndAcceptsOnOkStartAndBack) {
    if (!widgets_env::run([](Env& env) {
            widgets_env::install_themes(env);
           add_theme_folder(env, "still", "/ext/apps_assets/nolt/images/indicator_nolt_41x16.image", "bg.bin");
            add_theme_folder(env, "moving", NOLT_THEME_DEFAULT_BG_PATH, "bg.anim");
            ThemePickerModel* model = theme_picker_model_alloc();
            NoltTheme* theme = nolt_theme_alloc_default();
            theme_picker_model_add_item(model, theme);
            for (const char* name : {"still", "moving"}) {
                // The same theme object is filled again for each name, so the checks below pass
                // only if the model keeps the content of each item for itself. The order gives the
                // indexes: 0 default, 1 still, 2 moving.
                ASSERT_TRUE(nolt_theme_read(theme, name));
                theme_picker_model_add_item(model, theme);
            }
            ThemePicker* picker = theme_picker_alloc(env.front_screen());
            Widget* base = theme_picker_get_base(picker);
            theme_picker_set_model(picker, model);
            g_accepted.clear();
            theme_picker_set_callback(picker, accept, &g_accepted);
            struct Step {
                InputKey key;
                const char* shown;
            };
            // Up: 0 -> 1 -> 2 -> 0; Down: 0 -> 2 -> 1.
            for (const Step& s : {Step{InputKeyUp, "image"}, Step{InputKeyUp, "anim"}, Step{InputKeyUp, "anim"},
                                  Step{InputKeyDown, "anim"}, Step{InputKeyDown, "image"}}) {
                EXPECT_TRUE(key(base, s.key));
                EXPECT_EQ(preview(picker), s.shown);
                EXPECT_TRUE(key(base, InputKeyStart));
            }
            EXPECT_EQ(g_accepted, (std::vector<uint32_t>{1, 2, 0, 2, 1}));
            // The image preview shows the theme's file.
            lv_obj_t* image = lv_obj_get_child(obj(base), 0);
            lv_obj_update_layout(image);
            // 41 is the width in the asset's file name. The picker stands on item 1 here, after
            // the last Down.
            EXPECT_EQ(lv_obj_get_width(image), 41);
            g_accepted.clear();
            // Back accepts the current item just as OK does, it does not cancel. Both report 1,
            // where the steps above ended.
            EXPECT_TRUE(key(base, InputKeyBack));
            EXPECT_TRUE(key(base, InputKeyOk));
            // Choosing an item from code must not call back by itself: the list gains a single 2,
            // from the OK that follows.
            theme_picker_set_current_item(picker, 2);
            EXPECT_TRUE(key(base, InputKeyOk));
            EXPECT_EQ(g_accepted, (std::vector<uint32_t>{1, 1, 2}));
            // Only short presses, and only these keys.
            EXPECT_FALSE(key(base, InputKeyUp, InputTypeLong));
            EXPECT_FALSE(key(base, InputKeyOk, InputTypePress));
            EXPECT_FALSE(key(base, InputKeyLeft));
            // The three refused events must not have reached the callback either.
            EXPECT_EQ(g_accepted.size(), 3u);
            // Without a callback the accepting keys are still the picker's.
            theme_picker_set_callback(picker, nullptr, nullptr);
            EXPECT_TRUE(key(base, InputKeyBack));
            theme_picker_free(picker);
            nolt_theme_free(theme);
            theme_picker_model_free(model);
        }))
        return;
}

// A picker cannot take a null model: setting one has to halt the process with the check's message,
// not wait for the first key press.
TEST(ThemePickerDeath, NoModelCrashes) {
    widgets_env::keep_child_folders();
    EXPECT_EXIT(widgets_env::run([](Env& env) {
                    ThemePicker* picker = theme_picker_alloc(env.front_screen());
                    theme_picker_set_model(picker, nullptr);
                }),
                testing::ExitedWithCode(RtosHostExitHalt), "kelo_check failed");
}

}  // namespace
