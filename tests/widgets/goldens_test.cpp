// One golden picture per widget family and display, with the displays' themes and fonts. Regenerate
// with tests/widgets/update_goldens.sh and look at every picture that changed before committing it.
#include <anim_player.h>
#include <asset_codec.h>
#include <canvas.h>
#include <datetime.h>
#include <display_mirror.h>
#include <flex_box.h>
#include <gtest/gtest.h>
#include <gui.h>
#include <image.h>
#include <kelo_hal_rtc.h>
#include <kelo_record.h>
#include <label.h>
#include <menu.h>
#include <nav_bar.h>
#include <progress_bar.h>
#include <title_card.h>
#include <transition_overlay.h>
#include <var_item_list.h>

#include <string>

#include "widgets_env.h"

namespace {

using widgets_env::Env;

constexpr Color kGreen{0x40, 0xC0, 0x20, 0xFF};

// Both displays get the same four widgets, stacked by one column layout. The front uses shorter
// texts and a thinner bar, 3 against 6.
void text_family(Env&, Widget* screen, bool front) {
    FlexLayout* column = flex_layout_alloc(screen, FlexLayoutTypeColumn);
    Label* label = label_alloc(flex_layout_get_base(column));
    label_set_text(label, front ? "25:00" : "Focus session");
    Label* colours = label_alloc(flex_layout_get_base(column));
    // The flag makes the label read "#RRGGBB text#" as a coloured run. With it off, the marks in
    // the next text would be drawn as plain characters.
    label_set_inline_text_color_formatting(colours, true);
    label_set_text(colours, front ? "#FF4000 red# ok" : "Next: #FFFFFF break# in 5 m");
    ProgressBar* bar = progress_bar_alloc(flex_layout_get_base(column));
    widget_set_height(progress_bar_get_base(bar), front ? 3 : 6);
    progress_bar_set_value(bar, 40);
    Image* image = image_alloc(flex_layout_get_base(column));
    // No picture is written at this path, so the golden records the load-error image that a failed
    // image_set_source leaves in the widget. The false result is expected and ignored.
    image_set_source(image, "/ext/missing.image");
}

// The two displays show unrelated widgets: the back gets a mirror card and returns early, the
// front gets a flex box with a fader beside it.
void layout_family(Env& env, Widget* screen, bool front) {
    if(!front) {
        // The card holds the RECORD_GUI record, so the test body creates that record before it
        // calls a builder.
        MirrorCard* card = mirror_card_alloc(screen);
        mirror_card_set_header_text(card, "FOCUS");
        mirror_card_set_footer_primary_text(card, "24:59");
        mirror_card_set_footer_secondary_text(card, "left");
        return;
    }
    FlexBox* row = flex_box_alloc(screen);
    // The flow has to come first: flex_box_set_align on a box without a flow fails a kelo_check
    // and halts the run.
    flex_box_set_flow(row, FlexBoxFlowRow);
    flex_box_set_align(row, FlexBoxAlignStart, FlexBoxAlignCenter);
    flex_box_set_spacing(row, 4);
    for(const char* text : {"A", "BB", "CCC"}) label_set_text(label_alloc(flex_box_get_base(row)), text);
    OverlapFader* fader = overlap_fader_alloc(screen);
    widget_set_width(overlap_fader_get_base(fader), 12);
    widget_set_height(overlap_fader_get_base(fader), 16);
    overlap_fader_align_to(fader, flex_box_get_base(row), OverlapFaderSideRight);
}

void canvas_family(Env&, Widget* screen, bool front) {
    Canvas* canvas = canvas_alloc(screen, front ? 40 : 60, front ? 16 : 40);
    canvas_set_fill_color(canvas, Color{0x20, 0x20, 0x20, 0xFF});
    canvas_fill(canvas);
    // Rectangles are accepted only between begin and end, and they reach the canvas at the
    // outermost end. The line shares the bracket.
    canvas_draw_begin(canvas);
    canvas_set_line_color(canvas, kGreen);
    // Corner to corner: the last pixel is size minus one, so a 40 x 16 canvas ends at 39, 15 and a
    // 60 x 40 canvas at 59, 39.
    canvas_draw_line(canvas, 0, 0, front ? 39 : 59, front ? 15 : 39);
    canvas_set_fill_color(canvas, Color{0x00, 0x00, 0xFF, 0xFF});
    canvas_draw_rect(canvas, 2, 2, 10, 6, true);
    canvas_draw_end(canvas);
    Countdown* countdown = countdown_alloc(screen);
    widget_set_align(countdown_get_base(countdown), AlignRightMid);
    // 3725 s is 1 h, 2 min and 5 s, so the text is "01:02:05". The target is taken from the same
    // clock that the countdown reads, which the test has set to a fixed time.
    countdown_begin(countdown, kelo_hal_rtc_get_timestamp() + 3725, CountdownDirectionTimeLeft,
                    CountdownShowHourWhenNonZero);
    // Stopping keeps the text as it stands. Without this, the time that passes before the picture
    // is taken could change the seconds.
    countdown_stop(countdown);
}

// The front shows a two-option dialog and the back a three-row menu.
void menu_family(Env&, Widget* screen, bool front) {
    if(front) {
        Dialog* dialog = dialog_alloc(screen);
        dialog_set_text(dialog, "Stop?");
        dialog_set_options(dialog, "No", "Yes");
        dialog_select_option(dialog, 1);
        return;
    }
    Menu* menu = menu_alloc(screen);
    // The three rows pass null, "On" and an empty string as the third argument, so one picture
    // covers a row without a value, with one and with an empty one.
    menu_add_item(menu, "Timer", nullptr, "/ext/none.image", 0, nullptr, nullptr);
    menu_add_item(menu, "Sound", "On", "/ext/none.image", 1, nullptr, nullptr);
    menu_add_item(menu, "About", "", "/ext/none.image", 2, nullptr, nullptr);
    menu_set_selected_item_index(menu, 1);
}

void submenu_family(Env&, Widget* screen, bool front) {
    Submenu* submenu = submenu_alloc(screen);
    submenu_add_item(submenu, "First", 1, nullptr, nullptr);
    submenu_add_item(submenu, "Second", 2, nullptr, nullptr);
    submenu_add_item(submenu, "Third", 3, nullptr, nullptr);
    submenu_set_selected_item_index(submenu, front ? 1 : 2);
}

// Pushing a location hides the title, so the picture shows the trail, "> Menu > Wi-Fi" on the
// front with the last place in white, and not the word "Settings".
void nav_bar_family(Env&, Widget* screen, bool front) {
    NavBar* bar = nav_bar_alloc(screen);
    nav_bar_set_header_text(bar, "Settings");
    nav_bar_push_location(bar, "Menu");
    nav_bar_push_location(bar, front ? "Wi-Fi" : "Sound");
}

void item_list_family(Env&, Widget* screen, bool front) {
    VarItemList* list = var_item_list_alloc(screen);
    VarItem* time = var_item_list_add_timebox(list, "Focus", 0, 180, 5, nullptr, nullptr);
    // 65 minutes is shown as "1:05", the hours-and-minutes form; a full hour would read "1 h".
    var_item_set_value(time, 65);
    VarItem* spin = var_item_list_add_spinbox(list, "Rounds", nullptr, 0, 11, 1, nullptr, nullptr);
    // With this flag the maximum is drawn as the infinity sign, so the value 11 set below does not
    // appear as a number.
    var_item_set_flags(spin, VAR_ITEM_FLAG_MAX_INFINITE);
    var_item_set_value(spin, 11);
    var_item_list_add_switch(list, "Sound", nullptr, nullptr);
    if(front) {
        InputEvent ok{uint8_t(InputKeyOk), uint8_t(InputTypeShort), 0, 0};
        widget_input(var_item_list_get_base(list), &ok); // the first row in its editor
    }
}

// Encodes a small two-frame animation in memory, stores it on the front's turn and plays it in a
// title card on both displays.
void anim_family(Env& env, Widget* screen, bool front) {
    assets::Anim anim;
    anim.width = 16;
    anim.height = 8;
    anim.fps = 10;
    for(int f = 0; f < 2; f++) {
        assets::AnimFrame frame;
        for(int y = 0; y < 8; y++)
            for(int x = 0; x < 16; x++) {
                // Diagonal stripes four pixels apart that move by one pixel between frames. At x =
                // 0, y = 0 frame 0 has v = 0xFF and bytes 127, 255, 0, while frame 1 has v = 0x30
                // and bytes 24, 48, 48. The third byte is zero throughout frame 0, so the frames
                // differ in colour as well.
                uint8_t v = uint8_t((x + y + f) % 4 == 0 ? 0xFF : 0x30);
                frame.pixels.insert(frame.pixels.end(), {uint8_t(v / 2), v, uint8_t(f ? v : 0)});
            }
        anim.frames.push_back(frame);
    }
    std::vector<uint8_t> file;
    // An encoder exception becomes an ordinary test failure here instead of leaving the builder.
    try {
        file = assets::encode_anim(anim);
    } catch(const std::exception& e) {
        ADD_FAILURE() << e.what();
        return;
    }
    // Written once: the front's player holds it open when the back's card is made.
    if(front) widgets_env::write_file(env.storage, "/ext/g.anim", file);
    AnimTitleCard* card = anim_title_card_alloc(screen);
    anim_title_card_set_icon(card, "/ext/g.anim");
    anim_title_card_set_title(card, front ? "Hi" : "Animations");
    anim_title_card_run_icon_anim(card, "default");
}

struct Family {
    const char* name;
    // Builders leave their widgets alive, because the pictures are taken after both calls have
    // returned.
    void (*build)(Env&, Widget*, bool front);
};

// The name serves twice: in the golden's name, such as "front_text", and as the gtest parameter
// name. It must therefore be unique and hold just letters, digits and underscores.
const Family kFamilies[] = {
    {"text", text_family},       {"layout", layout_family},   {"canvas", canvas_family},       {"menu", menu_family},
    {"submenu", submenu_family}, {"nav_bar", nav_bar_family}, {"item_list", item_list_family}, {"anim", anim_family},
};

class WidgetGoldens : public testing::TestWithParam<Family> {};

TEST_P(WidgetGoldens, MatchTheReviewedPictures) {
    if(!widgets_env::run([](Env& env) {
           widgets_env::install_themes(env);
           // A fixed clock keeps time-dependent widgets the same from run to run.
           DateTimeMs clock{datetime_timestamp_to_datetime(1700000000), 0};
           kelo_hal_rtc_set_datetime(&clock);
           static int gui_record;
           kelo_record_create(RECORD_GUI, &gui_record); // the mirror card only holds it
           // Front before back: the anim builder writes its file on the front's turn, and the
           // back's card then opens the same file.
           for(bool front : {true, false}) {
               // GetParam is a static member in googletest, which is why a lambda without captures
               // can call it.
               GetParam().build(env, front ? env.front_screen() : env.back_screen(), front);
           }
           widgets_env::step(120);
           widgets_env::refresh(env);
           widgets_env::refresh(env);
           // golden_check returns an empty string on a match; otherwise its text appears in the
           // failure message.
           EXPECT_EQ(widgets_env::golden_check(std::string("front_") + GetParam().name, env.front), "");
           EXPECT_EQ(widgets_env::golden_check(std::string("back_") + GetParam().name, env.back), "");
       }))
        return;
}

INSTANTIATE_TEST_SUITE_P(Families, WidgetGoldens, testing::ValuesIn(kFamilies),
                         [](const testing::TestParamInfo<Family>& info) { return std::string(info.param.name); });

} // namespace
