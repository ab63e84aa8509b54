// The widget base: input through nested widgets, the default scroll feed, the setters' tables and the
// class records that modules give their behaviour.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "gui_env.h"
#include "widget.h"
#include "widget_classes.h"

namespace {

// Drives widgets on the real LVGL tree and compares what they did with LVGL's own getters or with
// a log of calls. For the input walk, each widget carries its name and verdict in its user data,
// and a shared feed logs the visit and returns that verdict, so a test changes the outcome by
// swapping a string. Sizes and positions are read only after a layout update, since LVGL applies
// them then. The class test swaps a declared class from plain objects to a counting record, and
// the death tests check that misuse stops the program.
InputEvent event(InputKey key, InputType type) { return InputEvent{uint8_t(key), uint8_t(type), 0, 0}; }

// The feed receives just the widget and the event, so its log has to be global. Entries stay in
// call order, and the test clears the list before each walk to compare it as a whole.
std::vector<std::string> g_calls;

// Records that it saw the event and answers with the verdict kept in the widget's user data.
bool recording_feed(Widget* widget, const InputEvent*) {
    // An entry is the LVGL class name, a colon and the widget's name, as in "widget:a+".
    g_calls.push_back(lv_obj_get_class(&widget->base)->name + std::string(":") +
                      static_cast<const char*>(lv_obj_get_user_data(&widget->base)));
    // A name ending in "+" consumes the event: "a+" answers true, while "b-" and "a.child" answer
    // false.
    return std::string(static_cast<const char*>(lv_obj_get_user_data(&widget->base))).ends_with("+");
}

// LVGL keeps the name as a bare pointer, so the string has to outlive the widget; the tests pass
// literals. The cast drops const only to fit the user data type, as the feed just reads it.
Widget* recording_widget(Widget* parent, const char* name) {
    Widget* w = widget_alloc(parent);
    lv_obj_set_user_data(&w->base, const_cast<char*>(name));
    widget_set_input_feed_callback(w, recording_feed);
    return w;
}

TEST(Widget, InputReachesEveryChildWidgetAfterTheParentsOwnFeed) {
    gui_env::run([](gui_env::Displays& d) {
        lv_lock();
        Widget* root = widget_alloc(reinterpret_cast<Widget*>(d.back_screen()));
        lv_obj_set_user_data(&root->base, const_cast<char*>("root-"));
        widget_set_input_feed_callback(root, recording_feed);
        Widget* a = recording_widget(root, "a+");
        recording_widget(root, "b-");
        lv_label_create(&root->base);  // not a widget: never offered anything
        recording_widget(a, "a.child");
        Widget* hidden = recording_widget(root, "hidden+");
        recording_widget(hidden, "hidden.child+");
        widget_set_visible(hidden, false);

        g_calls.clear();
        const InputEvent ok = event(InputKeyOk, InputTypeShort);
        // The root's feed says no, so the children follow in order; "a" consumes and so stops its own
        // child, "b" still gets it; the hidden one and its visible child see nothing.
        EXPECT_TRUE(widget_input(root, &ok));
        // The result is true through "a" alone, since the root and "b" both declined. Comparing
        // the whole list also proves that the label, "a.child" and the hidden pair were never
        // asked.
        EXPECT_EQ(g_calls, (std::vector<std::string>{"widget:root-", "widget:a+", "widget:b-"}));
        EXPECT_FALSE(widget_is_visible(hidden));

        // A feed that consumes ends it at the top.
        g_calls.clear();
        lv_obj_set_user_data(&root->base, const_cast<char*>("root+"));
        EXPECT_TRUE(widget_input(root, &ok));
        // "a+" would have consumed the event too, but it no longer gets the chance.
        EXPECT_EQ(g_calls, (std::vector<std::string>{"widget:root+"}));

        // Nothing consumes: false, after every visible widget saw it.
        g_calls.clear();
        lv_obj_set_user_data(&root->base, const_cast<char*>("root-"));
        lv_obj_set_user_data(&a->base, const_cast<char*>("a-"));
        EXPECT_FALSE(widget_input(root, &ok));
        // Now that "a" declines, its child is asked directly after it and before "b", so the walk
        // goes depth first.
        EXPECT_EQ(g_calls, (std::vector<std::string>{"widget:root-", "widget:a-", "widget:a.child", "widget:b-"}));

        widget_set_visible(root, false);
        g_calls.clear();
        EXPECT_FALSE(widget_input(root, &ok));
        // A hidden root ends the walk before its own feed runs, just as a hidden child does.
        EXPECT_TRUE(g_calls.empty());
        widget_free(root);
        lv_unlock();
    });
}

TEST(Widget, DefaultFeedScrollsAnEighthOfTheDisplayOnShortUpAndDown) {
    gui_env::run([](gui_env::Displays& d) {
        lv_lock();
        struct Case {
            lv_obj_t* screen;
            int32_t step;
        };
        // An eighth of the back display's 80 rows is 10; on the front display the step is 2.
        for (const Case& c : {Case{d.back_screen(), 10}, Case{d.front_screen(), 2}}) {
            Widget* list = widget_alloc(reinterpret_cast<Widget*>(c.screen));
            Widget* content = widget_alloc(list);
            // The content is taller than either list, which leaves room to scroll.
            widget_set_height(content, 300);
            // The new height takes effect in the layout pass. Without it the list would still see
            // content with nothing to scroll to.
            lv_obj_update_layout(&list->base);

            // Scrollbar off (the widget's default): nothing is consumed.
            InputEvent up = event(InputKeyUp, InputTypeShort);
            EXPECT_FALSE(widget_input(list, &up));

            widget_set_scrollbar_mode(list, WidgetScrollBarModeAuto);
            EXPECT_TRUE(widget_input(list, &up));
            // Up increases the offset: on the back display it goes from 0 to 10 and then to 20.
            EXPECT_EQ(lv_obj_get_scroll_y(&list->base), c.step);
            EXPECT_TRUE(widget_input(list, &up));
            EXPECT_EQ(lv_obj_get_scroll_y(&list->base), 2 * c.step);
            InputEvent down = event(InputKeyDown, InputTypeShort);
            // Two presses of down undo the two of up, 20 to 10 to 0, so the third one starts at
            // the limit.
            EXPECT_TRUE(widget_input(list, &down));
            EXPECT_TRUE(widget_input(list, &down));
            // Bounded at the top, and still consumed.
            EXPECT_TRUE(widget_input(list, &down));
            EXPECT_EQ(lv_obj_get_scroll_y(&list->base), 0);

            // Long, repeat and plain press events of the scroll keys are declined, and so is a
            // short OK, even with the scrollbar on.
            for (InputEvent other : {event(InputKeyUp, InputTypeLong), event(InputKeyUp, InputTypeRepeat),
                                     event(InputKeyDown, InputTypePress), event(InputKeyOk, InputTypeShort)}) {
                EXPECT_FALSE(widget_input(list, &other));
            }
            EXPECT_EQ(lv_obj_get_scroll_y(&list->base), 0);

            // A feed that declines leaves the decision to the default feed.
            widget_set_input_feed_callback(list, [](Widget*, const InputEvent*) { return false; });
            // The scroll moves one step from 0 although the callback returned false, so a callback
            // adds to the default feed instead of replacing it.
            EXPECT_TRUE(widget_input(list, &up));
            EXPECT_EQ(lv_obj_get_scroll_y(&list->base), c.step);
            widget_free(list);
        }
        lv_unlock();
    });
}

// The masks join one horizontal bit (1 left, 2 middle, 4 right) with one vertical bit (8 top, 16
// middle, 32 bottom). AlignBottomRight is 32 + 4 = 36 and AlignLeftMid is 16 + 1 = 17;
// AlignDefault shares top left's 9.
TEST(Widget, SettersAndTables) {
    // clang-format off
    const std::pair<Align, uint32_t> bitmasks[] = {
        {AlignDefault, 9},     {AlignTopLeft, 9},      {AlignTopMid, 10},    {AlignTopRight, 12},
        {AlignBottomLeft, 33}, {AlignBottomMid, 34},   {AlignBottomRight, 36},
        {AlignLeftMid, 17},    {AlignRightMid, 20},    {AlignCenter, 18},
    };
    // clang-format on
    for (auto [align, mask] : bitmasks) EXPECT_EQ(widget_align_to_bitmask(align), mask) << int(align);
    // Stops the build if the enum ever grows past one byte.
    static_assert(sizeof(Align) == 1);

    gui_env::run([](gui_env::Displays& d) {
        lv_lock();
        Widget* w = widget_alloc(reinterpret_cast<Widget*>(d.back_screen()));
        lv_obj_t* obj = &w->base;
        lv_obj_update_layout(obj);
        // A new widget with no size set fills its parent, here the 160 by 80 back display.
        EXPECT_EQ(widget_get_width(w), 160);
        EXPECT_EQ(widget_get_height(w), 80);
        EXPECT_EQ(lv_obj_get_scrollbar_mode(obj), LV_SCROLLBAR_MODE_OFF);

        widget_set_scrollbar_mode(w, WidgetScrollBarModeOff);
        // Turning the scrollbar off also removes the scroll direction, so the object cannot be
        // scrolled at all; an active one allows vertical scrolling.
        EXPECT_EQ(lv_obj_get_scroll_dir(obj), LV_DIR_NONE);
        widget_set_scrollbar_mode(w, WidgetScrollBarModeActive);
        EXPECT_EQ(lv_obj_get_scrollbar_mode(obj), LV_SCROLLBAR_MODE_ACTIVE);
        EXPECT_EQ(lv_obj_get_scroll_dir(obj), LV_DIR_VER);

        // Each channel has a different value, so a swapped pair would show. Red 0x10, green 0x20
        // and blue 0x30 make 0x102030, and alpha goes separately into the background opacity.
        widget_set_background_color(w, Color{.b = 0x30, .g = 0x20, .r = 0x10, .a = 0x80});
        EXPECT_TRUE(lv_color_eq(lv_obj_get_style_bg_color(obj, LV_PART_MAIN), lv_color_hex(0x102030)));
        EXPECT_EQ(lv_obj_get_style_bg_opa(obj, LV_PART_MAIN), 0x80);
        // The order is left, right, top, bottom, for margins as well. Distinct numbers catch two
        // sides that are mixed up.
        widget_set_padding(w, 1, 2, 3, 4);
        EXPECT_EQ(lv_obj_get_style_pad_left(obj, LV_PART_MAIN), 1);
        EXPECT_EQ(lv_obj_get_style_pad_right(obj, LV_PART_MAIN), 2);
        EXPECT_EQ(lv_obj_get_style_pad_top(obj, LV_PART_MAIN), 3);
        EXPECT_EQ(lv_obj_get_style_pad_bottom(obj, LV_PART_MAIN), 4);
        widget_set_margin(w, 5, 6, 7, 8);
        EXPECT_EQ(lv_obj_get_style_margin_left(obj, LV_PART_MAIN), 5);
        EXPECT_EQ(lv_obj_get_style_margin_right(obj, LV_PART_MAIN), 6);
        EXPECT_EQ(lv_obj_get_style_margin_top(obj, LV_PART_MAIN), 7);
        EXPECT_EQ(lv_obj_get_style_margin_bottom(obj, LV_PART_MAIN), 8);
        widget_set_blend_mode(w, WidgetBlendModeDifference);
        EXPECT_EQ(lv_obj_get_style_blend_mode(obj, LV_PART_MAIN), LV_BLEND_MODE_DIFFERENCE);

        widget_set_size_content(w);
        // The position set next is an offset from this corner, so negative values move the widget
        // inwards.
        widget_set_align(w, AlignBottomRight);
        widget_set_pos(w, -3, -4);
        lv_obj_update_layout(obj);
        // Content size of an empty widget: its paddings.
        EXPECT_EQ(widget_get_width(w), 1 + 2);
        EXPECT_EQ(widget_get_height(w), 3 + 4);
        lv_area_t coords;
        lv_obj_get_coords(obj, &coords);
        // LVGL areas include their last pixel, so the display's right edge is 159 and the widget
        // ends at 159 - 3 = 156; the bottom is 79 - 4 = 75. The margins set above do not shift it.
        EXPECT_EQ(coords.x2, 160 - 1 - 3);
        EXPECT_EQ(coords.y2, 80 - 1 - 4);
        widget_set_ignore_layout(w, true);
        EXPECT_TRUE(lv_obj_has_flag(obj, LV_OBJ_FLAG_IGNORE_LAYOUT));
        widget_set_ignore_layout(w, false);
        EXPECT_FALSE(lv_obj_has_flag(obj, LV_OBJ_FLAG_IGNORE_LAYOUT));
        widget_free(w);
        lv_unlock();
    });
}

// The base has to stay the first member, because LVGL hands out an lv_obj_t pointer that the
// constructor casts to this type.
struct Counter {
    Widget base;
    int constructed;
};

// Counted outside the object, since the object is gone by the time the test looks.
int g_destroyed;

// Increments instead of storing 1, so a constructor that ran twice would show. This relies on LVGL
// handing out zeroed memory.
void counter_constructor(const lv_obj_class_t*, lv_obj_t* obj) { reinterpret_cast<Counter*>(obj)->constructed++; }
void counter_destructor(const lv_obj_class_t*, lv_obj_t*) { g_destroyed++; }

// The last field is the instance size, which has to cover the extra counter or the constructor
// would write past the object.
const WidgetClassBehaviour counter_behaviour = {counter_constructor, counter_destructor, nullptr, sizeof(Counter)};

TEST(WidgetClasses, ModulesGiveTheDeclaredClassesTheirBehaviourOnce) {
    gui_env::run([](gui_env::Displays& d) {
        lv_lock();
        // Before a module claims it, a class makes plain objects of its base's size.
        lv_obj_t* plain = lv_obj_class_create_obj(&countdown_lvgl_class, d.back_screen());
        // Creating an object only allocates it and attaches it to the parent; this call runs the
        // constructors, which is where the base class turns the scrollbar off.
        lv_obj_class_init_obj(plain);
        EXPECT_TRUE(lv_obj_has_class(plain, &widget_lvgl_class));
        EXPECT_EQ(lv_obj_get_scrollbar_mode(plain), LV_SCROLLBAR_MODE_OFF);
        // Deleted before the class is claimed, so the new destructor never meets an object made
        // under the old size.
        lv_obj_delete(plain);

        // The same record may be given twice. A different record for a claimed class crashes, as
        // the death test shows.
        widget_class_set_behaviour(&countdown_lvgl_class, &counter_behaviour);
        widget_class_set_behaviour(&countdown_lvgl_class, &counter_behaviour);
        lv_obj_t* obj = lv_obj_class_create_obj(&countdown_lvgl_class, d.back_screen());
        lv_obj_class_init_obj(obj);
        EXPECT_EQ(reinterpret_cast<Counter*>(obj)->constructed, 1);
        // Reset right before the deletion, so the count covers this object alone.
        g_destroyed = 0;
        lv_obj_delete(obj);
        EXPECT_EQ(g_destroyed, 1);
        lv_unlock();
    });
}

TEST(WidgetDeathTest, BrokenContractsCrash) {
    const std::function<void(gui_env::Displays&)> cases[] = {
        [](gui_env::Displays&) { widget_alloc(nullptr); },
        [](gui_env::Displays&) { widget_set_visible(nullptr, true); },
        [](gui_env::Displays&) { widget_input(nullptr, nullptr); },
        [](gui_env::Displays&) { widget_align_to_bitmask(AlignMax); },
        [](gui_env::Displays& d) {
            widget_set_align(widget_alloc(reinterpret_cast<Widget*>(d.back_screen())), AlignMax);
        },
        [](gui_env::Displays& d) {
            widget_set_scrollbar_mode(widget_alloc(reinterpret_cast<Widget*>(d.back_screen())),
                                      WidgetScrollBarModeCount);
        },
        [](gui_env::Displays& d) {
            widget_set_blend_mode(widget_alloc(reinterpret_cast<Widget*>(d.back_screen())), WidgetBlendModesCount);
        },
        // A class not of the declared set, a second module for one class, a record smaller than the base.
        [](gui_env::Displays&) {
            // The record passed is a valid one, so the class has to be what gets refused.
            static lv_obj_class_t stray = {};
            widget_class_set_behaviour(&stray, &counter_behaviour);
        },
        [](gui_env::Displays&) {
            // This first claim is legal; the crash has to come from the second, which passes a
            // different record of the same size.
            widget_class_set_behaviour(&menu_lvgl_class, &counter_behaviour);
            const WidgetClassBehaviour other = {nullptr, nullptr, nullptr, sizeof(Counter)};
            widget_class_set_behaviour(&menu_lvgl_class, &other);
        },
        [](gui_env::Displays&) {
            const WidgetClassBehaviour small = {nullptr, nullptr, nullptr, sizeof(lv_obj_t)};
            widget_class_set_behaviour(&dialog_lvgl_class, &small);
        },
    };
    // Claims made on the menu class stay in the child process and cannot reach the other tests.
    for (size_t i = 0; i < std::size(cases); i++) {
        EXPECT_DEATH(gui_env::run([&](gui_env::Displays& d) { cases[i](d); }), "kelo_check failed") << i;
    }
}

}  // namespace
