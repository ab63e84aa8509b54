// The settings helpers on the widget set's environment: the menu row descriptor, the status view's
// two kinds of icon, and the Wi-Fi hint views, whose back QR code must read back as the help address.
#include <gtest/gtest.h>
#include <settings_app_descriptor.h>
#include <status_view.h>
#include <wifi_not_connected_view.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "qr_read.h"
#include "widgets_env.h"

namespace {

using widgets_env::Env;

// The path's ending decides which child of the status view shows it: the .image path goes to the
// still image, the .anim path to the player.
constexpr const char* kStill = "/ext/apps_assets/settings/images/wifi_back_12x12.image";
constexpr const char* kAnimation = "/ext/apps_assets/settings/animations/settings_front_13x13.anim";

// A file of the device's asset bundle onto the card, at its own path.
void install_asset(Env& env, const std::string& path) {
    // The path starts with a slash, so it is appended to the bundle directory as it is and the
    // file lands on the card under the same path.
    std::ifstream in(std::string(VANTREL_ASSET_BUNDLE_DIR) + path, std::ios::binary);
    // A failed assertion returns from this helper but not from the test that called it, so the
    // test goes on without the asset and its later checks may fail as well.
    ASSERT_TRUE(in.good()) << path;
    // The extra parentheses around the first iterator keep this from being parsed as a function
    // declaration.
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    widgets_env::write_file(env.storage, path, bytes);
}

TEST(SettingsAppDescriptor, StartsAndResetsShownWithEmptyTexts) {
    if(!widgets_env::run([](Env&) {
           SettingsAppDescriptor* desc = settings_app_descriptor_alloc();
           EXPECT_TRUE(desc->display_in_menu);
           // The texts and the flag are moved off their starting values first, so that the checks
           // after the reset cannot pass on an untouched descriptor.
           kelo_string_set_str(desc->front_title, "Wi-Fi");
           kelo_string_set_str(desc->back_icon, "/x.image");
           kelo_string_set_str(desc->menu_extra, "On");
           desc->display_in_menu = false;
           settings_app_descriptor_reset(desc);
           EXPECT_TRUE(desc->display_in_menu);
           for(KeloString* s :
               {desc->front_title, desc->back_title, desc->menu_extra, desc->front_icon, desc->back_icon}) {
               EXPECT_STREQ(kelo_string_get_cstr(s), "");
           }
           settings_app_descriptor_free(desc);
       }))
        return;
}

// The icon container's two children: the still image first, then the animation player.
struct Icon {
    lv_obj_t* still;
    lv_obj_t* player;
};

// Finds the parts by position, so it depends on the container being the first child of the view's
// base. Both pointers belong to the view and must not be used after it is freed.
Icon icon_parts(StatusView* view) {
    lv_obj_t* container = lv_obj_get_child(&status_view_get_base(view)->base, 0);
    return {lv_obj_get_child(container, 0), lv_obj_get_child(container, 1)};
}

// Lit pixels of a display inside a box.
size_t lit(const widgets_env::Display& d, int x0, int y0, int x1, int y1) {
    // The right and bottom edges are left out: a box from 0, 0 to 12, 16 covers 12 * 16 = 192
    // pixels.
    size_t n = 0;
    for(int y = y0; y < y1; y++)
        for(int x = x0; x < x1; x++) n += d.pixel(x, y) != 0;
    return n;
}

TEST(StatusView, AnAnimPathPlaysAnyOtherShowsStillAndSwitchingHidesTheOther) {
    if(!widgets_env::run([](Env& env) {
           widgets_env::install_themes(env);
           install_asset(env, kStill);
           install_asset(env, kAnimation);
           StatusView* view = status_view_alloc(env.front_screen());
           status_view_set_header(view, "WI-FI");
           Icon icon = icon_parts(view);
           EXPECT_TRUE(lv_obj_has_flag(icon.player, LV_OBJ_FLAG_HIDDEN)) << "the player starts hidden";

           status_view_set_icon(view, kAnimation);
           EXPECT_FALSE(lv_obj_has_flag(icon.player, LV_OBJ_FLAG_HIDDEN));
           EXPECT_TRUE(lv_obj_has_flag(icon.still, LV_OBJ_FLAG_HIDDEN));
           // The player moves on: the icon's pixels change from one frame to a later one.
           widgets_env::step(40);
           widgets_env::refresh(env);
           // This is a copy, because the refresh further down draws the later frame into the same
           // display.
           std::vector<uint8_t> first = env.front.frame;
           widgets_env::step(200);
           widgets_env::refresh(env);
           EXPECT_NE(first, env.front.frame) << "the animation plays";

           // The switch comes while the animation is running, so the equal frames below also show
           // that the hidden player no longer changes the picture.
           status_view_set_icon(view, kStill);
           EXPECT_TRUE(lv_obj_has_flag(icon.player, LV_OBJ_FLAG_HIDDEN));
           EXPECT_FALSE(lv_obj_has_flag(icon.still, LV_OBJ_FLAG_HIDDEN));
           widgets_env::step(40);
           widgets_env::refresh(env);
           std::vector<uint8_t> still = env.front.frame;
           widgets_env::step(200);
           widgets_env::refresh(env);
           EXPECT_EQ(still, env.front.frame) << "a still image stays";
           // Two blank frames would be equal too, so some of the 192 pixels in the icon's box have
           // to be lit.
           EXPECT_GT(lit(env.front, 0, 0, 12, 16), 10u) << "the image shows at the left";

           // Going back covers the direction from a shown still image to the player; at the first
           // switch the still image had not been given a path yet.
           status_view_set_icon(view, kAnimation);
           EXPECT_FALSE(lv_obj_has_flag(icon.player, LV_OBJ_FLAG_HIDDEN));
           EXPECT_TRUE(lv_obj_has_flag(icon.still, LV_OBJ_FLAG_HIDDEN));
           status_view_free(view);
       }))
        return;
}

// The golden PNG read by a QR decoder.
std::string decode_golden(const std::string& name) {
    // Reads the stored picture, not the rendered frame. The result says something about the view
    // only together with the golden check that compares the two.
    return qr_read_png(std::string(WIDGETS_GOLDEN_DIR) + "/" + name + ".png");
}

TEST(WifiNotConnectedView, MatchesTheReviewedPicturesAndTheQrCodeReadsAsTheHelpAddress) {
    if(!widgets_env::run([](Env& env) {
           widgets_env::install_themes(env);
           // Both images go onto the card before the views are made, so that they are there when
           // the views load them.
           install_asset(env, "/ext/apps_assets/settings/images/wifi_front_7x7.image");
           install_asset(env, "/ext/apps_assets/settings/images/wifi_back_12x12.image");
           WifiNotConnectedView* front = wifi_not_connected_view_front_alloc(env.front_screen());
           WifiNotConnectedView* back = wifi_not_connected_view_back_alloc(env.back_screen());
           widgets_env::step(40);
           widgets_env::refresh(env);
           widgets_env::refresh(env);
           // An empty string means that the frame matches; otherwise the returned text appears in
           // the failure message.
           EXPECT_EQ(widgets_env::golden_check("front_wifi_not_connected", env.front), "");
           EXPECT_EQ(widgets_env::golden_check("back_wifi_not_connected", env.back), "");
           wifi_not_connected_view_free(front);
           wifi_not_connected_view_free(back);
       }))
        return;
    // The golden check ties the back display to the stored picture and this ties the picture to
    // the address. A picture stored again with a wrong or unreadable code would pass the first
    // check and fail here.
    EXPECT_EQ(decode_golden("back_wifi_not_connected"), SETTINGS_WIFI_HELP_URL);
}

} // namespace
