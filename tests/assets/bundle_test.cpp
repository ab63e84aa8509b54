// The asset bundle on a new card: every asset path the device's modules name is on the card image
// (checked with mtools), every animation and image loads through the firmware's own readers, every
// font holds the letters the firmware draws, and the sounds are whole 16-bit samples.
#include <anim_file.h>
#include <asset_codec.h>
#include <board_card_host.h>
#include <dir_walk.h>
#include <gfx/lv.h>
#include <gfx/lv_binfont.h>
#include <gtest/gtest.h>
#include <kelo_string.h>

#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "board_fixture.h"
#include "storage_fixture.h"
#include "storage_fs_driver.h"

namespace {

// Every file and folder of the card that the modules open by name (folders: the device lists them).
const char* const kNamedPaths[] = {
    "/bkp/recovery/resources/power/factory.bat_cal",
    "/bkp/recovery/resources/power_on/animations/back_power_on_148x80.anim",
    "/bkp/recovery/resources/power_on/animations/front_power_on_72x16.anim",
    "/ext/apps_assets/about/images/about_ce_back_24x24.image",
    "/ext/apps_assets/about/images/about_dispose_back_24x24.image",
    "/ext/apps_assets/about/images/about_fcc_back_24x24.image",
    "/ext/apps_assets/about/images/about_rohs_back_24x24.image",
    "/ext/apps_assets/about/images/about_uk_back_24x24.image",
    "/ext/apps_assets/about/images/info_back_11x11.image",
    "/ext/apps_assets/about/images/info_front_8x8.image",
    "/ext/apps_assets/account_settings/images/account_back_11x11.image",
    "/ext/apps_assets/account_settings/images/account_front_gray_8x8.image",
    "/ext/apps_assets/account_settings/images/account_front_ok_8x8.image",
    "/ext/apps_assets/account_settings/images/lock_back_11x11.image",
    "/ext/apps_assets/account_settings/images/lock_front_12x12.image",
    "/ext/apps_assets/apps_menu/animations/apps_menu_front_13x13.anim",
    "/ext/apps_assets/apps_menu/images/apps_menu_back_18x18.image",
    "/ext/apps_assets/apps_menu/images/clock_back_11x11.image",
    "/ext/apps_assets/apps_menu/images/clock_front_8x8.image",
    "/ext/apps_assets/ble_settings/animations/ble_pairing_8x8.anim",
    "/ext/apps_assets/ble_settings/images/ble_back_11x11.image",
    "/ext/apps_assets/ble_settings/images/ble_back_paired_11x11.image",
    "/ext/apps_assets/ble_settings/images/ble_back_pairing_11x11.image",
    "/ext/apps_assets/ble_settings/images/ble_back_white_11x11.image",
    "/ext/apps_assets/ble_settings/images/ble_front_8x8.image",
    "/ext/apps_assets/ble_settings/images/ble_front_checkmark_8x8.image",
    "/ext/apps_assets/ble_settings/images/ble_front_gray_8x8.image",
    "/ext/apps_assets/ble_settings/images/ble_front_paired_8x8.image",
    "/ext/apps_assets/brightness_settings/images/sun_back_11x11.image",
    "/ext/apps_assets/brightness_settings/images/sun_front_8x8.image",
    "/ext/apps_assets/ca/cacert.pem",
    "/ext/apps_assets/clock/images/calendar_13x14.image",
    "/ext/apps_assets/debug/images/lab_test_front_display_72x16.image",
    "/ext/apps_assets/debug_app_list/images/debug_back_11x11.image",
    "/ext/apps_assets/debug_app_list/images/debug_front_8x8.image",
    "/ext/apps_assets/desktop/animations/horizontal_mask_transition_72x16.anim",
    "/ext/apps_assets/firmware_settings/images/charging_battery_front_8x8.bin",
    "/ext/apps_assets/firmware_settings/images/low_battery_front_8x8.bin",
    "/ext/apps_assets/firmware_settings/images/microchip_back_11x11.image",
    "/ext/apps_assets/firmware_settings/images/microchip_front_8x8.image",
    "/ext/apps_assets/lottie_player/wave.json",
    "/ext/apps_assets/matter_settings/images/house_back_11x11.image",
    "/ext/apps_assets/matter_settings/images/house_front_8x8.image",
    "/ext/apps_assets/matter_settings/images/matter_back_21x21.image",
    "/ext/apps_assets/nolt/animations/arrow_green_5x5.anim",
    "/ext/apps_assets/nolt/animations/arrow_red_5x5.anim",
    "/ext/apps_assets/nolt/animations/finished_confetti_72x16.anim",
    "/ext/apps_assets/nolt/animations/indicator_nolt_72x16.anim",
    "/ext/apps_assets/nolt/animations/indicator_nolt_transition_72x16.anim",
    "/ext/apps_assets/nolt/animations/nolt_ending_72x16.anim",
    "/ext/apps_assets/nolt/animations/overview_72x16.anim",
    "/ext/apps_assets/nolt/animations/particles_nolt_41x16.anim",
    "/ext/apps_assets/nolt/animations/particles_rest_41x16.anim",
    "/ext/apps_assets/nolt/animations/start_logo_custom_41x16.anim",
    "/ext/apps_assets/nolt/animations/start_logo_nolt_41x16.anim",
    "/ext/apps_assets/nolt/animations/transition_done_nolt_72x16.anim",
    "/ext/apps_assets/nolt/animations/transition_done_rest_72x16.anim",
    "/ext/apps_assets/nolt/animations/transition_flash_72x16.anim",
    "/ext/apps_assets/nolt/animations/transition_oval_72x16.anim",
    "/ext/apps_assets/nolt/animations/transition_pause_72x16.anim",
    "/ext/apps_assets/nolt/animations/transition_select_green_72x16.anim",
    "/ext/apps_assets/nolt/animations/transition_select_red_72x16.anim",
    "/ext/apps_assets/nolt/animations/transition_skip_72x16.anim",
    "/ext/apps_assets/nolt/images/header_custom_41x16.image",
    "/ext/apps_assets/nolt/images/header_nolt_41x16.image",
    "/ext/apps_assets/nolt/images/hourglass_11x11.image",
    "/ext/apps_assets/nolt/images/hourglass_8x8.image",
    "/ext/apps_assets/nolt/images/indicator_nolt_41x16.image",
    "/ext/apps_assets/nolt/images/indicator_rest_41x16.image",
    "/ext/apps_assets/nolt/images/palette_11x11.image",
    "/ext/apps_assets/nolt/images/palette_8x8.image",
    "/ext/apps_assets/nolt/images/pause_5x5.image",
    "/ext/apps_assets/nolt/images/smart_home_11x11.image",
    "/ext/apps_assets/nolt/images/smart_home_8x8.image",
    "/ext/apps_assets/nolt/images/tick_red_6x5.image",
    "/ext/apps_assets/nolt/lottie/progress_nolt_41x16.json",
    "/ext/apps_assets/nolt/lottie/progress_rest_41x16.json",
    "/ext/apps_assets/nolt/sounds/countdown_finish.snd",
    "/ext/apps_assets/nolt/sounds/countdown_tick.snd",
    "/ext/apps_assets/nolt/sounds/session_completed.snd",
    "/ext/apps_assets/nolt/themes",
    "/ext/apps_assets/settings/animations/settings_front_13x13.anim",
    "/ext/apps_assets/settings/images/checkmark_back_12x10.image",
    "/ext/apps_assets/settings/images/checkmark_front_8x6.image",
    "/ext/apps_assets/settings/images/cross_back_10x11.image",
    "/ext/apps_assets/settings/images/cross_front_7x7.image",
    "/ext/apps_assets/settings/images/error_back_10x10.image",
    "/ext/apps_assets/settings/images/error_back_11x11.image",
    "/ext/apps_assets/settings/images/error_front_7x7.image",
    "/ext/apps_assets/settings/images/info_front_7x7.image",
    "/ext/apps_assets/settings/images/settings_back_18x18.image",
    "/ext/apps_assets/settings/images/settings_back_7x7.image",
    "/ext/apps_assets/settings/images/spinner_back_16x16.image",
    "/ext/apps_assets/settings/images/spinner_front_7x7.image",
    "/ext/apps_assets/settings/images/warning_front_8x8.image",
    "/ext/apps_assets/settings/images/wifi_back_12x12.image",
    "/ext/apps_assets/settings/images/wifi_front_7x7.image",
    "/ext/apps_assets/soft_off/animations/turn_off_72x16.anim",
    "/ext/apps_assets/sound_settings/images/speaker_back_100_11x11.image",
    "/ext/apps_assets/sound_settings/images/speaker_back_50_11x11.image",
    "/ext/apps_assets/sound_settings/images/speaker_back_mute_11x11.image",
    "/ext/apps_assets/sound_settings/images/speaker_front_100_8x8.image",
    "/ext/apps_assets/sound_settings/images/speaker_front_50_8x8.image",
    "/ext/apps_assets/sound_settings/images/speaker_front_8x8.image",
    "/ext/apps_assets/sound_settings/images/speaker_front_mute_8x8.image",
    "/ext/apps_assets/status_bar/images/battery_8x18.image",
    "/ext/apps_assets/status_bar/images/battery_charging_4x7.image",
    "/ext/apps_assets/status_bar/images/battery_error_2x9.image",
    "/ext/apps_assets/status_bar/images/ble_8x8.image",
    "/ext/apps_assets/status_bar/images/ble_connecting_8x8.image",
    "/ext/apps_assets/status_bar/images/ble_disconnected_8x8.image",
    "/ext/apps_assets/status_bar/images/sound_off_8x8.image",
    "/ext/apps_assets/status_bar/images/sound_on_8x8.image",
    "/ext/apps_assets/status_bar/images/usb_8x12.image",
    "/ext/apps_assets/status_bar/images/wifi_8x8.image",
    "/ext/apps_assets/status_bar/images/wifi_connecting_8x8.image",
    "/ext/apps_assets/status_bar/images/wifi_disconnected_8x8.image",
    "/ext/apps_assets/system_settings/images/system_settings_back_11x11.image",
    "/ext/apps_assets/system_settings/images/system_settings_front_8x8.image",
    "/ext/apps_assets/time_settings/images/clock_back_11x11.image",
    "/ext/apps_assets/time_settings/images/clock_front_8x8.image",
    "/ext/apps_assets/update_ui/images/arrow_back_11x11.image",
    "/ext/apps_assets/update_ui/images/download_back_12x12.image",
    "/ext/apps_assets/wifi_settings/images/back_arrow_5x5.image",
    "/ext/apps_assets/wifi_settings/images/wifi_back_11x11.image",
    "/ext/apps_assets/wifi_settings/images/wifi_back_error_11x11.image",
    "/ext/apps_assets/wifi_settings/images/wifi_back_ok_11x11.image",
    "/ext/apps_assets/wifi_settings/images/wifi_front_error_8x8.image",
    "/ext/apps_assets/wifi_settings/images/wifi_front_gray_8x8.image",
    "/ext/apps_assets/wifi_settings/images/wifi_front_ok_8x8.image",
    "/ext/audio/test.snd",
    "/ext/shared/animations/spinner_back_16x16.anim",
    "/ext/shared/animations/spinner_front_8x8.anim",
    "/ext/shared/animations/start_menu_31x16.anim",
    "/ext/shared/animations/transition_select_72x16.anim",
    "/ext/shared/animations/wave_invitation_72x16.anim",
    "/ext/shared/fonts/nolt_bold_10.font",
    "/ext/shared/fonts/nolt_bold_7.font",
    "/ext/shared/fonts/nolt_condensed_7.font",
    "/ext/shared/fonts/nolt_regular_14.font",
    "/ext/shared/fonts/nolt_regular_5.font",
    "/ext/shared/fonts/nolt_regular_7.font",
    "/ext/shared/fonts/nolt_regular_9.font",
    "/ext/shared/fonts/nolt_superscript_7.font",
    "/ext/shared/images/active_indicator_left_28x7.image",
    "/ext/shared/images/active_indicator_right_28x7.image",
    "/ext/shared/images/apps_menu_back_12x12.image",
    "/ext/shared/images/checkmark_back_11x11.image",
    "/ext/shared/images/checkmark_front_8x8.image",
    "/ext/shared/images/error_back_11x11.bin",
    "/ext/shared/images/error_back_11x11.image",
    "/ext/shared/images/error_front_8x8.image",
    "/ext/shared/images/setup_11x11.image",
    "/ext/shared/images/start_11x11.image",
    "/ext/shared/sounds/volume_change.snd",
    "/ext/sound/BACK",
    "/ext/sound/OK",
    "/ext/sound/START",
    "/ext/user_assets",
};

// Takes the start of a partition straight from the MBR of the image. The partition table begins at
// byte 446 with 16 bytes an entry, and bytes 8 to 11 of an entry hold the first sector, lowest
// byte first. Bytes 00 08 00 00 give sector 2048 and so byte offset 1048576, the form that mtools
// takes after "@@". The index must be 0 to 3, as the table has four entries.
uint64_t partition_offset(const std::string& image, int index) {
    FILE* f = fopen(image.c_str(), "rb");
    unsigned char mbr[512] = {};
    EXPECT_EQ(fread(mbr, 1, sizeof mbr, f), sizeof mbr);
    fclose(f);
    const unsigned char* e = mbr + 446 + 16 * index;
    // The top byte is widened before its shift because 0x80 or more shifted by 24 does not fit a
    // signed int. The 64-bit result also keeps the product with 512 whole for a partition that
    // starts at 4 GiB or beyond.
    return (static_cast<uint64_t>(e[8]) | e[9] << 8 | e[10] << 16 | static_cast<uint64_t>(e[11]) << 24) * 512;
}

// A new state folder's card, made as the virtual device makes it.
storage_fixture::Card bundled_card(BoardCardFormat format) {
    storage_fixture::Card card;
    card.dir = board_fixture::fresh_state_dir();
    // board_card_host_open is given the folder, so this name has to be that of the image it leaves
    // there.
    card.image = card.dir + "/card.img";
    BoardCardOptions options = board_card_host_default_options();
    options.size_bytes = BOARD_CARD_FORMATTED_MIN_SIZE;
    options.format = format;
    options.bundle_dir = VANTREL_ASSET_BUNDLE_DIR;
    // An EXPECT and not an ASSERT: a fatal assertion returns without a value, which does not
    // compile in a function that returns a Card.
    EXPECT_TRUE(board_card_host_open(card.dir.c_str(), &options));
    // The card is closed before its image is read from outside, first by partition_offset below
    // and then by mtools or the storage fixture.
    board_card_host_close();
    // The order of the partitions is fixed: entry 0 is served as /bkp and entry 1 as /ext. listing
    // picks its offset and its path prefix by the same rule.
    card.bkp_offset = partition_offset(card.image, 0);
    card.ext_offset = partition_offset(card.image, 1);
    return card;
}

// Every path of a partition as mtools lists it ("/ext/a/b"), folders included.
std::set<std::string> listing(const storage_fixture::Card& card, bool ext) {
    // mdir walks all folders (-/) and prints bare full paths (-b), one a line. The "@@" offset
    // makes it read one partition inside the whole-card image, and error text shows up in the
    // output printed on failure.
    auto listed = storage_fixture::host("MTOOLS_SKIP_CHECK=1 mdir -/ -b -i " + card.image + "@@" +
                                        std::to_string(ext ? card.ext_offset : card.bkp_offset) + " ::/");
    EXPECT_EQ(listed.status, 0) << listed.output;
    std::set<std::string> paths;
    std::istringstream lines(listed.output);
    std::string line;
    while (std::getline(lines, line)) {
        // Only lines that begin with the drive prefix "::/" are paths; anything else mdir prints
        // is passed over.
        if (line.rfind("::/", 0) != 0) continue;
        // Cuts the "::" and keeps the slash. "::/shared/fonts/" becomes "/shared/fonts/", then
        // loses its last slash and is stored as "/ext/shared/fonts". Without that trim a folder
        // such as /ext/user_assets would not match its entry in kNamedPaths.
        line = line.substr(2);
        while (!line.empty() && line.back() == '/') line.pop_back();
        paths.insert((ext ? "/ext" : "/bkp") + line);
    }
    return paths;
}

TEST(AssetBundle, EveryNamedPathIsOnANewCard) {
    // mtools reads FAT only; the exFAT card is read by the storage service below.
    storage_fixture::Card card = bundled_card(BoardCardFormatFat32);
    // Both partitions go into one set, which works because listing has already put /ext or /bkp in
    // front of each path.
    std::set<std::string> paths = listing(card, true);
    std::set<std::string> bkp = listing(card, false);
    paths.insert(bkp.begin(), bkp.end());
    // A missing path does not stop the loop, so one run reports all the missing names.
    for (const char* named : kNamedPaths) EXPECT_TRUE(paths.count(named)) << named;
    EXPECT_NE(storage_fixture::mtype(card, true, "/shared/NOTICE").find("xfonts-base"), std::string::npos);
}

// The time source given to LVGL. Nothing advances it, so tick_cb reports 0 on every call and no
// check depends on the speed of the host.
uint32_t tick_ms = 0;
uint32_t tick_cb() { return tick_ms; }

// Files of a partition through the storage service, each with its size.
std::vector<std::pair<std::string, uint64_t>> files_of(Storage* storage, const char* root) {
    std::vector<std::pair<std::string, uint64_t>> files;
    DirWalk* walk = dir_walk_alloc(storage);
    EXPECT_TRUE(dir_walk_open(walk, root));
    KeloString* path = kelo_string_alloc();
    FileInfo info;
    // The same path string is filled again at each step, so its text is copied into the result
    // before the next read. Folders are dropped here, and the loop ends at the first result other
    // than DirWalkOK. A walk that stops early shows up in the totals at the end of check_readers.
    while (dir_walk_read(walk, path, &info) == DirWalkOK) {
        if (!file_info_is_dir(&info)) files.emplace_back(kelo_string_get_cstr(path), info.size);
    }
    kelo_string_free(path);
    dir_walk_free(walk);
    return files;
}

bool ends_with(const std::string& s, const char* suffix) {
    size_t n = strlen(suffix);
    // The length is compared first: with a string shorter than the suffix, s.size() - n would wrap
    // around to a huge position. The match is case-sensitive.
    return s.size() >= n && s.compare(s.size() - n, n, suffix) == 0;
}

// Walks both partitions and picks a reader by file extension, so a new asset on the card is
// checked without being named here. It returns void because ASSERT_NE needs that. A failed ASSERT
// leaves the function at once, while a failed EXPECT lets the walk go on to the next file.
void check_readers(Storage* storage) {
    lv_tick_set_cb(tick_cb);
    lv_init();
    // The driver is registered after lv_init, which sets up the list of drivers that registration
    // adds to. The image and font branches below depend on it, as they hand LVGL plain card paths.
    storage_fs_driver::install(storage);
    // A full screen of RGB888, 160 x 80 x 3 = 38400 bytes, since direct mode draws into a buffer
    // of screen size. It belongs to this function and must outlive the display that points to it.
    // No refresh is asked for here: the display is needed for its active screen, the parent of the
    // images.
    std::vector<uint8_t> frame(160 * 80 * 3);
    lv_display_t* disp = lv_display_create(160, 80);
    lv_display_set_color_format(disp, LV_COLOR_FORMAT_RGB888);
    lv_display_set_buffers(disp, frame.data(), nullptr, static_cast<uint32_t>(frame.size()),
                           LV_DISPLAY_RENDER_MODE_DIRECT);
    size_t anims = 0, images = 0, fonts = 0, sounds = 0;
    for (const char* root : {"/ext", "/bkp"}) {
        for (const auto& [path, size] : files_of(storage, root)) {
            if (ends_with(path, ".anim")) {
                AnimFile* anim = anim_file_alloc(storage, path.c_str());
                ASSERT_NE(anim, nullptr) << path;
                AnimFileInfo info = anim_file_info(anim);
                // The reader itself says how large the output must be. The buffer has to be set
                // before the first frame is asked for and stay alive until anim_file_free.
                std::vector<uint8_t> out(info.out_buffer_size);
                anim_file_set_out_buf(anim, out.data());
                bool finished = false;
                // Plays the animation once without a section. The limit of two ticks beyond the
                // frame count, 18 for a 16-frame file, makes a file that never reports its end
                // fail the check below instead of looping forever.
                for (size_t i = 0; i < info.frames + 2 && !finished; i++) {
                    AnimFileFrameInfo tick = anim_file_frame(anim);
                    EXPECT_FALSE(tick.flags & AnimFileFrameFlagError) << path << " tick " << i;
                    finished = tick.flags & AnimFileFrameFlagFinished;
                }
                EXPECT_TRUE(finished) << path;
                anim_file_free(anim);
                anims++;
            } else if (ends_with(path, ".image") || ends_with(path, ".bin")) {
                // A new object for each file starts without a source, so a source that is not null
                // afterwards shows that LVGL accepted this file and is not left from the one
                // before. Files ending in .bin take this branch too, so any .bin on the card must
                // load as an image.
                lv_obj_t* img = lv_image_create(lv_display_get_screen_active(disp));
                lv_image_set_src(img, path.c_str());
                EXPECT_NE(lv_image_get_src(img), nullptr) << path;
                lv_obj_delete(img);
                images++;
            } else if (ends_with(path, ".font")) {
                lv_font_t* font = lv_binfont_create(path.c_str());
                // Fatal, because the font is dereferenced in the loop below.
                ASSERT_NE(font, nullptr) << path;
                std::vector<uint32_t> letters = {0x221E};  // the infinity sign
                // Adds printable ASCII, 95 characters from space to tilde, which makes 96 code
                // points with the infinity sign. Every font has to hold all of them, including the
                // bold, condensed and superscript ones.
                for (uint32_t c = 0x20; c <= 0x7E; c++) letters.push_back(c);
                for (uint32_t c : letters) {
                    lv_font_glyph_dsc_t glyph = {};
                    // The last argument is the next letter, used for kerning; 0 means there is
                    // none. The lookup returns false when the font has no glyph for the code
                    // point.
                    EXPECT_TRUE(font->get_glyph_dsc(font, &glyph, c, 0)) << path << " U+" << std::hex << c;
                }
                lv_binfont_destroy(font);
                fonts++;
            } else if (ends_with(path, ".snd")) {
                // Zero is even, so the test for an empty file has to stand on its own.
                EXPECT_TRUE(size > 0 && size % 2 == 0) << path;
                sounds++;
            }
        }
    }
    // Guards against checks that pass because nothing was found: an empty walk would run none of
    // the tests above. 31 animations, 8 fonts and 5 sounds are the numbers of .anim, .font and
    // .snd files in kNamedPaths. The font count is exact, so adding a font to the bundle means
    // changing it here.
    EXPECT_GE(anims, 31u);
    EXPECT_GE(images, 100u);
    EXPECT_EQ(fonts, 8u);
    EXPECT_GE(sounds, 5u);
    // The display goes first, while LVGL is still running and its buffer still exists. lv_deinit
    // then lets the next test in this process start with a fresh lv_init.
    lv_display_delete(disp);
    lv_deinit();
}

TEST(AssetBundle, AssetsLoadThroughTheFirmwareReadersFat32) {
    storage_fixture::Card card = bundled_card(BoardCardFormatFat32);
    storage_fixture::run(card, check_readers);
}

// Runs the same checks on the exFAT card, which has no mtools listing behind it. bundled_card
// works for both formats because it reads the partition offsets from the MBR and not from the file
// system.
TEST(AssetBundle, AssetsLoadThroughTheFirmwareReadersExfat) {
    storage_fixture::Card card = bundled_card(BoardCardFormatExfat);
    storage_fixture::run(card, check_readers);
}

// The host tools make files the firmware's readers take: two PNG frames encoded with a section, and a
// PNG converted to each image format.
TEST(AssetTools, EncoderAndConverterMakeFilesTheReadersTake) {
    storage_fixture::Card card = storage_fixture::make_card(storage_fixture::Layout::Normal);
    const std::string dir = card.dir;
    // The two pictures are plain fills that differ in every colour channel, so a single byte of a
    // decoded frame tells which one is shown: blue is 0x30 in the first and 0x60 in the second.
    assets::Picture a = assets::make_picture(3, 2, {0x10, 0x20, 0x30, 255});
    assets::Picture b = assets::make_picture(3, 2, {0x40, 0x50, 0x60, 255});
    assets::write_png(a, dir + "/a.png");
    assets::write_png(b, dir + "/b.png");
    // The first picture is held for 2 ticks and the second, with no count given, for 1, so the
    // file has ticks 0, 1 and 2. The section covers tick 2 alone. The stream is a temporary that
    // closes at the end of this statement, so the text is on disk before the encoder starts.
    std::ofstream(dir + "/anim.txt")
        << "# two frames\nsize 3x2 fps 10\nframe a.png 2\nframe b.png\nsection second 2 2\n";
    auto encoded = storage_fixture::host(std::string(ANIMENC) + " " + dir + "/out.anim --from " + dir + "/anim.txt");
    ASSERT_EQ(encoded.status, 0) << encoded.output;
    auto refused = storage_fixture::host(std::string(ANIMENC) + " " + dir + "/bad.anim size 3x2 fps 10 frame a.png 0");
    EXPECT_NE(refused.status, 0);
    // Each output is named after its format. The mcopy command and the list of /ext paths below
    // repeat these names, so a new format has to be added in all three places.
    for (const char* format : {"l8", "i1", "a8", "rgb888", "argb8888"}) {
        auto converted = storage_fixture::host(std::string(IMAGECONV) + " " + dir + "/a.png " + dir + "/" + format +
                                               ".image " + format);
        ASSERT_EQ(converted.status, 0) << converted.output;
    }
    // Puts the results in the root of the ext partition, where the storage service finds them as
    // /ext/out.anim and so on. The cd lets the command use bare file names. The copy is made
    // before storage_fixture::run takes the card.
    auto image = storage_fixture::host("cd " + dir + " && MTOOLS_SKIP_CHECK=1 mcopy -i card.img@@" +
                                       std::to_string(card.ext_offset) +
                                       " out.anim l8.image i1.image a8.image rgb888.image argb8888.image ::/");
    ASSERT_EQ(image.status, 0) << image.output;
    storage_fixture::run(card, [](Storage* storage) {
        AnimFile* anim = anim_file_alloc(storage, "/ext/out.anim");
        ASSERT_NE(anim, nullptr);
        // Frames are counted in ticks and not in pictures: 2 for the first plus 1 for the second.
        EXPECT_EQ(anim_file_info(anim).frames, 3u);
        std::vector<uint8_t> out(anim_file_info(anim).out_buffer_size);
        anim_file_set_out_buf(anim, out.data());
        std::vector<uint8_t> seen;
        // Each call moves on one tick and leaves its picture in out, so the first byte has to be
        // noted before the next call.
        for (int i = 0; i < 3; i++) {
            anim_file_frame(anim);
            seen.push_back(out[0]);  // blue of pixel 0
        }
        EXPECT_EQ(seen, (std::vector<uint8_t>{0x30, 0x30, 0x60}));
        // Playback has already passed tick 2. Choosing the section moves it back, so the next call
        // must give index 2 and the second picture again.
        ASSERT_TRUE(anim_file_set_section(anim, AnimFilePlayFlagNone, "second"));
        AnimFileFrameInfo tick = anim_file_frame(anim);
        EXPECT_EQ(tick.index, 2u);
        EXPECT_EQ(out[0], 0x60);
        anim_file_free(anim);

        lv_tick_set_cb(tick_cb);
        lv_init();
        storage_fs_driver::install(storage);
        // 8 x 8 x 3 = 192 bytes for a full RGB888 screen, which is larger than the 3 x 2 pictures
        // loaded below.
        std::vector<uint8_t> frame(8 * 8 * 3);
        lv_display_t* disp = lv_display_create(8, 8);
        lv_display_set_color_format(disp, LV_COLOR_FORMAT_RGB888);
        lv_display_set_buffers(disp, frame.data(), nullptr, static_cast<uint32_t>(frame.size()),
                               LV_DISPLAY_RENDER_MODE_DIRECT);
        for (const char* path :
             {"/ext/l8.image", "/ext/i1.image", "/ext/a8.image", "/ext/rgb888.image", "/ext/argb8888.image"}) {
            lv_obj_t* img = lv_image_create(lv_display_get_screen_active(disp));
            lv_image_set_src(img, path);
            EXPECT_NE(lv_image_get_src(img), nullptr) << path;
            lv_obj_delete(img);
        }
        lv_display_delete(disp);
        lv_deinit();
    });
}

}  // namespace

// The start menu's two words in the 3x5 alphabet of the asset tool, a row of three pixels at a time.
const std::map<char, std::vector<std::string>> kStartMenuLetters = {
    {'S', {".##", "#..", ".#.", "..#", "##."}}, {'T', {"###", ".#.", ".#.", ".#.", ".#."}},
    {'A', {".#.", "#.#", "###", "#.#", "#.#"}}, {'R', {"##.", "#.#", "##.", "#.#", "#.#"}},
    {'E', {"###", "#..", "##.", "#..", "###"}}, {'U', {"#.#", "#.#", "#.#", "#.#", "###"}},
    {'P', {"##.", "#.#", "##.", "#..", "#.."}},
};

// A 31 x 16 frame as rows of '#' (lit) and '.'.
using Rows = std::vector<std::string>;

// Draws a word centred in the 31 columns, with three columns a letter and one between letters.
// START has 5 letters, so it is 5 * 4 - 1 = 19 wide and begins at column (31 - 19) / 2 = 6. Rows
// outside 0 to 15 are skipped: with top -3 only the last two glyph rows appear, on rows 0 and 1.
// Columns are not clipped, so a word may have at most 8 letters, and each must be in
// kStartMenuLetters, or at() throws.
void draw_word(Rows* rows, const std::string& word, int top) {
    const int left = (31 - (static_cast<int>(word.size()) * 4 - 1)) / 2;
    for (size_t i = 0; i < word.size(); i++) {
        const std::vector<std::string>& glyph = kStartMenuLetters.at(word[i]);
        for (int y = 0; y < 5; y++)
            for (int x = 0; x < 3; x++)
                if (glyph[y][x] == '#' && top + y >= 0 && top + y < 16) (*rows)[top + y][left + 4 * i + x] = '#';
    }
}

// One line of text per row lets gtest show a mismatch as a picture of the frame, row by row.
std::string joined(const Rows& rows) {
    std::string text;
    for (const std::string& row : rows) text += row + "\n";
    return text;
}

// Each frame of the start menu lights its words where they stand and nothing else but the dim bar at
// the left: START alone for item 0, SETUP alone for item 1, and on the slides each word's rows at its
// offset (a word above the top edge is left out, not drawn in the middle).
TEST(AssetBundle, TheStartMenuShowsStartAndSetupInEveryFrame) {
    storage_fixture::Card card = bundled_card(BoardCardFormatFat32);
    std::vector<Rows> frames;
    // The lambda only collects frames, and the comparison follows once the storage run is over. An
    // ASSERT that fails in here leaves just the lambda, and the frame count checked after it then
    // stops the test.
    storage_fixture::run(card, [&](Storage* storage) {
        AnimFile* anim = anim_file_alloc(storage, "/ext/shared/animations/start_menu_31x16.anim");
        ASSERT_NE(anim, nullptr);
        AnimFileInfo info = anim_file_info(anim);
        // The pixel loop below has 31 and 16 written into it, so a file of another size must stop
        // here before out is indexed.
        ASSERT_EQ(info.width, 31u);
        ASSERT_EQ(info.height, 16u);
        std::vector<uint8_t> out(info.out_buffer_size);
        anim_file_set_out_buf(anim, out.data());
        for (size_t tick = 0; tick < info.frames; tick++) {
            AnimFileFrameInfo frame = anim_file_frame(anim);
            ASSERT_FALSE(frame.flags & AnimFileFrameFlagError);
            Rows rows(16, std::string(31, '.'));
            // Pixels are 3 bytes each, row after row without padding: p = 64 is row 2, column 2,
            // and sits at out[192] to out[194]. Any channel above zero counts as lit, which is how
            // the dim bar becomes '#' like the words.
            for (size_t p = 0; p < 31 * 16; p++)
                if (out[3 * p] | out[3 * p + 1] | out[3 * p + 2]) rows[p / 31][p % 31] = '#';
            frames.push_back(rows);
        }
        anim_file_free(anim);
    });
    // Fatal, since the loop below uses the frame number as an index into the 16 entries of
    // start_top.
    ASSERT_EQ(frames.size(), 16u);
    // Frames 0-3 item 0, 4-7 the slide to item 1, 8-11 item 1, 12-15 the slide back: the top rows of
    // START and SETUP (SETUP one frame height below START).
    const int start_top[16] = {5, 5, 5, 5, 1, -3, -7, -11, -11, -11, -11, -11, -7, -3, 1, 5};
    for (size_t i = 0; i < frames.size(); i++) {
        Rows expected(16, std::string(31, '.'));
        // The bar fills columns 0 and 1 on all 16 rows in every frame and does not move with the
        // words, which begin at column 6.
        for (std::string& row : expected) row.replace(0, 2, "##");  // the bar
        draw_word(&expected, "START", start_top[i]);
        // SETUP stands 16 rows lower, so draw_word clips whichever word is out of view. In frame 0
        // START covers rows 5 to 9 and SETUP would begin at row 21. In frame 5 START keeps its
        // last two rows at the top and SETUP shows its first three on rows 13 to 15. In frame 8
        // SETUP has reached row 5.
        draw_word(&expected, "SETUP", start_top[i] + 16);
        EXPECT_EQ(joined(frames[i]), joined(expected)) << "frame " << i;
    }
}
