// Objects, styles, classes, layout, scrolling, focus, timers, animations, file drivers, the thread sync
// and the heap: behaviour as tables of cases.
#include <gtest/gtest.h>
#include <memmgr.h>
#include <rtos.h>

#include <cstring>
#include <string>
#include <vector>

#include "gfx_env.h"

namespace {

using gfx_env::Display;

// ---- style cascade ----

TEST(GfxStyle, CascadeByState) {
    // The object gets two added styles for the default state and one for the focused state. The
    // table then reads back which one wins, first without and then with a local style.
    gfx_env::run([] {
        Display* d = gfx_env::display_create(72, 16, LV_COLOR_FORMAT_RGB888);
        lv_obj_t* parent = lv_obj_create(lv_display_get_screen_active(d->disp));
        lv_obj_t* obj = lv_obj_create(parent);
        // Static, so the styles outlive the objects they are added to.
        static lv_style_t normal, focused, late;
        lv_style_init(&normal);
        lv_style_set_text_color(&normal, lv_color_hex(0xAAAAAA));
        lv_style_set_bg_opa(&normal, 10);
        lv_style_init(&focused);
        lv_style_set_text_color(&focused, lv_color_hex(0xFFFFFF));
        lv_style_init(&late);
        // Sets only the background opacity, so the text colour of the default state still comes
        // from the first style, while 20 replaces its 10.
        lv_style_set_bg_opa(&late, 20);
        lv_obj_add_style(obj, &normal, 0);
        lv_obj_add_style(obj, &focused, LV_STATE_FOCUSED);
        lv_obj_add_style(obj, &late, 0);
        // These two parent values serve the inheritance check at the end: the text colour must
        // reach a bare child, the padding must not.
        lv_obj_set_style_text_color(parent, lv_color_hex(0x123456), 0);
        lv_obj_set_style_pad_top(parent, 7, 0);
        struct Case {
            const char* what;
            lv_state_t state;
            bool local;
            uint32_t text_color;
            lv_opa_t bg_opa;
        };
        // The order of the rows matters. The local colour, once set, is not removed again, so the
        // rows without it have to come first.
        const Case cases[] = {
            {"added styles, the later one wins", LV_STATE_DEFAULT, false, 0xAAAAAA, 20},
            {"a state style beats the default ones", LV_STATE_FOCUSED, false, 0xFFFFFF, 20},
            {"local beats added at the same state", LV_STATE_DEFAULT, true, 0x00FF00, 20},
            {"a state style beats a local default one", LV_STATE_FOCUSED, true, 0xFFFFFF, 20},
        };
        for (const Case& c : cases) {
            // Clears every state bit, so the focus of the previous row does not leak into this
            // one.
            lv_obj_remove_state(obj, 0xFFFF);
            lv_obj_add_state(obj, c.state);
            if (c.local) lv_obj_set_style_text_color(obj, lv_color_hex(0x00FF00), 0);
            lv_color_t tc = lv_obj_get_style_text_color(obj, LV_PART_MAIN);
            // Packs the channels back into 0xRRGGBB, to compare with the number in the table.
            EXPECT_EQ(static_cast<uint32_t>(tc.red << 16 | tc.green << 8 | tc.blue), c.text_color) << c.what;
            EXPECT_EQ(lv_obj_get_style_bg_opa(obj, LV_PART_MAIN), c.bg_opa) << c.what;
        }
        // Text properties come from the parent, the others from the defaults.
        lv_obj_t* bare = lv_obj_create(parent);
        lv_color_t inherited = lv_obj_get_style_text_color(bare, LV_PART_MAIN);
        // The red byte of the parent's 0x123456. The padding on the next line stays 0 although the
        // parent has 7, as padding is not inherited.
        EXPECT_EQ(inherited.red, 0x12);
        EXPECT_EQ(lv_obj_get_style_pad_top(bare, LV_PART_MAIN), 0);
        EXPECT_EQ(lv_obj_get_style_text_font(bare, LV_PART_MAIN), LV_FONT_DEFAULT);
        // A part has styles of its own.
        lv_obj_set_style_width(obj, 3, LV_PART_SCROLLBAR);
        EXPECT_EQ(lv_obj_get_style_width(obj, LV_PART_SCROLLBAR), 3);
        // The 3 set for the scrollbar does not reach the main part, which still has the default of
        // fitting its content.
        EXPECT_EQ(lv_obj_get_style_width(obj, LV_PART_MAIN), LV_SIZE_CONTENT);
        gfx_env::display_delete(d);
    });
}

// ---- classes and themes ----

std::vector<std::string>* trace;

// The constructors, destructors and the theme hook all append to the vector behind the shared
// trace pointer, so a test must set that pointer before it creates an object of these classes.
void base_ctor(const lv_obj_class_t*, lv_obj_t*) { trace->push_back("ctor base"); }
void mid_ctor(const lv_obj_class_t*, lv_obj_t*) { trace->push_back("ctor mid"); }
void leaf_ctor(const lv_obj_class_t*, lv_obj_t*) { trace->push_back("ctor leaf"); }
void base_dtor(const lv_obj_class_t*, lv_obj_t*) { trace->push_back("dtor base"); }
void leaf_dtor(const lv_obj_class_t*, lv_obj_t*) { trace->push_back("dtor leaf"); }

// The root of the test's own chain: leaf, mid, base, then the plain object class. It names the
// default width for the classes derived from it. It does not ask for the theme of its own base, so
// the expected log starts with "theme base" and has no entry for the plain object class.
const lv_obj_class_t base_class = {.base_class = &lv_obj_class,
                                   .constructor_cb = base_ctor,
                                   .destructor_cb = base_dtor,
                                   .name = "base",
                                   .width_def = LV_PCT(100),
                                   .instance_size = sizeof(lv_obj_t) + 8};
// Has no destructor, no width and no instance size of its own, so deletion has to pass over it and
// the width has to be found further down the chain.
const lv_obj_class_t mid_class = {.base_class = &base_class,
                                  .constructor_cb = mid_ctor,
                                  .name = "mid",
                                  .theme_inheritable = LV_OBJ_CLASS_THEME_INHERITABLE_TRUE};
const lv_obj_class_t leaf_class = {.base_class = &mid_class,
                                   .constructor_cb = leaf_ctor,
                                   .destructor_cb = leaf_dtor,
                                   .name = "leaf",
                                   .theme_inheritable = LV_OBJ_CLASS_THEME_INHERITABLE_TRUE};

// Logs the class the object has at the moment of the call. During creation that is not yet the
// final class: one leaf object yields the names base, mid and leaf in turn.
void theme_apply(lv_theme_t*, lv_obj_t* obj) { trace->push_back(std::string("theme ") + lv_obj_get_class(obj)->name); }

TEST(GfxClass, HasClassFollowsBasesCheckTypeIsExact) {
    gfx_env::run([] {
        std::vector<std::string> log;
        // The log is local to this run, so the objects that write to it must be deleted before it
        // goes out of scope; deleting the display at the end sees to that.
        trace = &log;
        Display* d = gfx_env::display_create(72, 16, LV_COLOR_FORMAT_RGB888);
        // Static storage zeroes the fields that are not set here; only the apply hook is given.
        static lv_theme_t theme;
        theme.apply_cb = theme_apply;
        lv_display_set_theme(d->disp, &theme);
        log.clear();  // the theme went to the empty screen
        lv_obj_t* scr = lv_display_get_screen_active(d->disp);
        // An object of a custom class is made in two steps, creation and then initialisation. The
        // log is compared only after both.
        lv_obj_t* leaf = lv_obj_class_create_obj(&leaf_class, scr);
        lv_obj_class_init_obj(leaf);
        // The theme sees the object as each class whose theme it inherits, base first, then constructors.
        EXPECT_EQ(log, (std::vector<std::string>{"theme base", "theme mid", "theme leaf", "ctor base", "ctor mid",
                                                 "ctor leaf"}));
        // The two questions differ on the way down to the bases: has_class is true for the class
        // itself and each of its bases, check_type only for the exact class.
        struct Case {
            const lv_obj_class_t* cls;
            bool has_class, check_type;
        };
        const Case cases[] = {
            {&leaf_class, true, true},
            {&mid_class, true, false},
            {&base_class, true, false},
            {&lv_obj_class, true, false},
        };
        for (const Case& c : cases) {
            EXPECT_EQ(lv_obj_has_class(leaf, c.cls), c.has_class) << c.cls->name;
            EXPECT_EQ(lv_obj_check_type(leaf, c.cls), c.check_type) << c.cls->name;
        }
        // An object of the common base class is not a "base": the search goes from an object's
        // class towards its bases, never to derived classes.
        lv_obj_t* plain = lv_obj_create(scr);
        EXPECT_FALSE(lv_obj_has_class(plain, &base_class));
        // The default width comes from the nearest class that names one.
        lv_obj_update_layout(leaf);
        // Neither leaf nor mid names a width, so the 100 percent of base applies, taken of the 72
        // pixel wide screen.
        EXPECT_EQ(lv_obj_get_width(leaf), 72);
        // Drops what was logged since the creation check, such as the theme's visit to the plain
        // object, so that only the destructors remain.
        log.clear();
        lv_obj_delete(leaf);
        // Destruction runs from the derived class to the base, the reverse of construction, and
        // skips mid, which has no destructor.
        EXPECT_EQ(log, (std::vector<std::string>{"dtor leaf", "dtor base"}));
        gfx_env::display_delete(d);
    });
}

// ---- tree, layers and events ----

TEST(GfxObject, TreeLayersAndEvents) {
    gfx_env::run([] {
        Display* d = gfx_env::display_create(160, 80, LV_COLOR_FORMAT_L8);
        lv_obj_t* scr = lv_display_get_screen_active(d->disp);
        EXPECT_EQ(lv_obj_get_display(scr), d->disp);
        EXPECT_NE(lv_display_get_layer_top(d->disp), scr);
        EXPECT_EQ(lv_obj_get_display(lv_display_get_layer_sys(d->disp)), d->disp);
        // Static, because a lambda passed as a C callback cannot capture. A static also keeps its
        // content between runs of the test, hence the clear.
        static std::vector<std::string> events;
        events.clear();
        lv_obj_add_event_cb(
            scr,
            [](lv_event_t* e) {
                // The handler is registered for one event code. An event of another code would add
                // "other" and break the count of two below.
                events.push_back(lv_event_get_code(e) == LV_EVENT_CHILD_CREATED ? "child" : "other");
                // The user data is a plain number dressed as a pointer; it is compared and never
                // dereferenced.
                EXPECT_EQ(lv_event_get_user_data(e), reinterpret_cast<void*>(7));
            },
            LV_EVENT_CHILD_CREATED, reinterpret_cast<void*>(7));
        lv_obj_t* a = lv_obj_create(scr);
        lv_obj_t* b = lv_obj_create(scr);
        EXPECT_EQ(events.size(), 2u);
        EXPECT_EQ(lv_obj_get_child_count(scr), 2u);
        // A negative index counts from the end, so -1 is the child created last.
        EXPECT_EQ(lv_obj_get_child(scr, -1), b);
        EXPECT_EQ(lv_obj_get_index(b), 1);
        EXPECT_EQ(lv_obj_get_parent(a), scr);
        lv_obj_set_size(a, 20, 10);
        // Settles the first size of 20 x 10 before the counting handler is attached, so that only
        // the later change is counted.
        lv_obj_update_layout(a);
        static int size_changed;
        size_changed = 0;
        lv_obj_add_event_cb(
            a, [](lv_event_t*) { size_changed++; }, LV_EVENT_SIZE_CHANGED, nullptr);
        lv_obj_set_size(a, 30, 10);
        lv_obj_update_layout(a);
        // The second update finds nothing to change and must not send the event again, so the
        // count stays at 1.
        lv_obj_update_layout(a);
        EXPECT_EQ(size_changed, 1);
        lv_obj_delete(a);
        // With its older sibling gone, b moves up from index 1 to 0.
        EXPECT_EQ(lv_obj_get_index(b), 0);
        gfx_env::display_delete(d);
    });
}

// ---- flex ----

TEST(GfxLayout, FlexPositions) {
    // One row is one container with three children. The children take 10 + 20 + 30 = 60 of the 100
    // along a row, and the alignment decides where the remaining space goes.
    struct Case {
        const char* what;
        lv_flex_flow_t flow;
        lv_flex_align_t main, cross;
        int32_t gap;
        // Share of the free space; 0 keeps the child's own size. With 1, 0, 3 and two gaps of 2,
        // the free space is 100 - 4 - 20 = 76, split into 19 and 57, which puts the children at 0,
        // 21 and 43.
        uint8_t grow[3];
        // For "row end" the row takes 60 + 2 * 2 = 64, so it starts at 36. "Space evenly" makes
        // four gaps of 40 / 4 = 10. "Space around" gives each child 40 / 3 of space, half on
        // either side: 6.67, 30 and 63.33, cut to 6, 30 and 63, so the fractions must not be lost
        // child by child.
        int32_t expect_main[3];   // position along the flow, in the content area
        int32_t expect_size[3];   // size along the flow
        // Centred in a row of height 20, the child of height 4 sits at (20 - 4) / 2 = 8. In a
        // column the cross axis is the width of 100, so the child of width 10 sits at 45.
        int32_t expect_cross[3];  // position across
    };
    // Container content 100 x 20; children 10 x 4, 20 x 6, 30 x 8 (along x 4, 6, 8 across for rows).
    // clang-format off
    const Case cases[] = {
        {"row start", LV_FLEX_FLOW_ROW, LV_FLEX_ALIGN_START, LV_FLEX_ALIGN_START, 2, {0, 0, 0}, {0, 12, 34},
         {10, 20, 30}, {0, 0, 0}},
        {"row end, centred", LV_FLEX_FLOW_ROW, LV_FLEX_ALIGN_END, LV_FLEX_ALIGN_CENTER, 2, {0, 0, 0}, {36, 48, 70},
         {10, 20, 30}, {8, 7, 6}},
        {"row centre, cross end", LV_FLEX_FLOW_ROW, LV_FLEX_ALIGN_CENTER, LV_FLEX_ALIGN_END, 0, {0, 0, 0},
         {20, 30, 50}, {10, 20, 30}, {16, 14, 12}},
        {"space evenly", LV_FLEX_FLOW_ROW, LV_FLEX_ALIGN_SPACE_EVENLY, LV_FLEX_ALIGN_START, 0, {0, 0, 0},
         {10, 30, 60}, {10, 20, 30}, {0, 0, 0}},
        {"space around", LV_FLEX_FLOW_ROW, LV_FLEX_ALIGN_SPACE_AROUND, LV_FLEX_ALIGN_START, 0, {0, 0, 0},
         {6, 30, 63}, {10, 20, 30}, {0, 0, 0}},
        {"space between", LV_FLEX_FLOW_ROW, LV_FLEX_ALIGN_SPACE_BETWEEN, LV_FLEX_ALIGN_START, 0, {0, 0, 0},
         {0, 30, 70}, {10, 20, 30}, {0, 0, 0}},
        {"grow 1 and 3 share the rest", LV_FLEX_FLOW_ROW, LV_FLEX_ALIGN_START, LV_FLEX_ALIGN_START, 2, {1, 0, 3},
         {0, 21, 43}, {19, 20, 57}, {0, 0, 0}},
        {"column", LV_FLEX_FLOW_COLUMN, LV_FLEX_ALIGN_START, LV_FLEX_ALIGN_CENTER, 1, {0, 0, 0}, {0, 11, 18},
         {10, 6, 8}, {45, 40, 35}},
        {"column reverse: the last child first", LV_FLEX_FLOW_COLUMN_REVERSE, LV_FLEX_ALIGN_START,
         LV_FLEX_ALIGN_START, 1, {0, 0, 0}, {0 + 8 + 1 + 6 + 1, 8 + 1, 0}, {10, 6, 8}, {0, 0, 0}},
    };
    // clang-format on
    gfx_env::run([&] {
        Display* d = gfx_env::display_create(160, 80, LV_COLOR_FORMAT_L8);
        for (const Case& c : cases) {
            lv_obj_t* cont = lv_obj_create(lv_display_get_screen_active(d->disp));
            lv_obj_set_pos(cont, 5, 5);
            // Two pixels of padding on each side leave the 100 x 20 of content the table counts
            // with. Positions are read relative to that content area, so neither the padding nor
            // the container's own place at 5, 5 shows in them.
            lv_obj_set_size(cont, 104, 24);
            lv_obj_set_style_pad_all(cont, 2, 0);
            lv_obj_set_flex_flow(cont, c.flow);
            lv_obj_set_flex_align(cont, c.main, c.cross, LV_FLEX_ALIGN_START);
            lv_obj_set_style_pad_gap(cont, c.gap, 0);
            // False for both the column and the reversed column; it decides below which of x and
            // y, and of width and height, lies along the flow.
            bool row = c.flow == LV_FLEX_FLOW_ROW;
            lv_obj_t* kids[3];
            // The widths are the same in both directions. The heights are 4, 6, 8 in rows, where
            // they lie across, and 10, 6, 8 in columns, where they lie along the flow.
            const int32_t along[] = {10, 20, 30}, across[] = {4, 6, 8}, column_h[] = {10, 6, 8};
            for (int i = 0; i < 3; i++) {
                kids[i] = lv_obj_create(cont);
                lv_obj_set_size(kids[i], along[i], row ? across[i] : column_h[i]);
                lv_obj_set_flex_grow(kids[i], c.grow[i]);
            }
            // Positions and sizes are only settled by the layout pass, so it has to run after the
            // last style change and before the reads.
            lv_obj_update_layout(cont);
            for (int i = 0; i < 3; i++) {
                int32_t x = lv_obj_get_x(kids[i]), y = lv_obj_get_y(kids[i]);
                EXPECT_EQ(row ? x : y, c.expect_main[i]) << c.what << " child " << i;
                EXPECT_EQ(row ? lv_obj_get_width(kids[i]) : lv_obj_get_height(kids[i]), c.expect_size[i])
                    << c.what << " child " << i;
                EXPECT_EQ(row ? y : x, c.expect_cross[i]) << c.what << " child " << i;
            }
            // Each case builds a container of its own, and the next one starts on an empty screen.
            lv_obj_delete(cont);
        }
        gfx_env::display_delete(d);
    });
}

TEST(GfxLayout, ContentSizesPercentsAndAlignment) {
    gfx_env::run([] {
        Display* d = gfx_env::display_create(160, 80, LV_COLOR_FORMAT_L8);
        lv_obj_t* scr = lv_display_get_screen_active(d->disp);
        // A percent child of a content-sized parent does not count towards it, and nothing loops.
        lv_obj_t* parent = lv_obj_create(scr);
        // The parent has no size set, so it fits its content. This padding adds one pixel on each
        // side to what it measures.
        lv_obj_set_style_pad_all(parent, 1, 0);
        lv_obj_t* fixed = lv_obj_create(parent);
        lv_obj_set_size(fixed, 20, 10);
        lv_obj_t* pct = lv_obj_create(parent);
        lv_obj_set_size(pct, LV_PCT(50), LV_PCT(100));
        lv_obj_update_layout(parent);
        // Only the fixed child counts: 20 + 2 wide and 10 + 2 high. The percentages are then taken
        // of the content area of 20 x 10, which gives the other child 10 x 10.
        EXPECT_EQ(lv_obj_get_width(parent), 22);
        EXPECT_EQ(lv_obj_get_height(parent), 12);
        EXPECT_EQ(lv_obj_get_width(pct), 10);
        EXPECT_EQ(lv_obj_get_height(pct), 10);
        // Max width in percent of the parent.
        lv_obj_t* capped = lv_obj_create(scr);
        // The 150 is capped at 60 percent of the screen's 160, which is 96. Centring uses the
        // capped width: x is (160 - 96) / 2 = 32, and y is (80 - 5) / 2, cut to 37.
        lv_obj_set_size(capped, 150, 5);
        lv_obj_set_style_max_width(capped, LV_PCT(60), 0);
        lv_obj_center(capped);
        lv_obj_update_layout(capped);
        EXPECT_EQ(lv_obj_get_width(capped), 96);
        EXPECT_EQ(lv_obj_get_x(capped), 32);
        EXPECT_EQ(lv_obj_get_y(capped), 37);
        // Translation moves the picture, not the layout slot.
        lv_obj_set_style_translate_y(capped, -2, 0);
        lv_obj_update_layout(capped);
        // Reads the absolute coordinates, where the shift shows: 37 - 2 = 35.
        EXPECT_EQ(capped->coords.y1, 35);
        struct Case {
            lv_align_t align;
            int32_t x, y;
        };
        // The target covers 36 x 20 from 40, 20 and the follower is 6 x 4. Above it, x is 40 + (36
        // - 6) / 2 = 55 and y is 20 - 4 = 16; to its left, x is 40 - 6 = 34 and y is 20 + (20 - 4)
        // / 2 = 28.
        const Case outside[] = {{LV_ALIGN_OUT_TOP_MID, 55, 16},
                                {LV_ALIGN_OUT_BOTTOM_MID, 55, 40},
                                {LV_ALIGN_OUT_LEFT_MID, 34, 28},
                                {LV_ALIGN_OUT_RIGHT_MID, 76, 28},
                                {LV_ALIGN_CENTER, 55, 28}};
        lv_obj_t* target = lv_obj_create(scr);
        lv_obj_set_pos(target, 40, 20);
        lv_obj_set_size(target, 36, 20);
        lv_obj_t* follower = lv_obj_create(scr);
        // The size has to be known before aligning, since the position is worked out from it.
        lv_obj_set_size(follower, 6, 4);
        for (const Case& c : outside) {
            lv_obj_align_to(follower, target, c.align, 0, 0);
            lv_obj_update_layout(follower);
            EXPECT_EQ(follower->coords.x1, c.x) << c.align;
            EXPECT_EQ(follower->coords.y1, c.y) << c.align;
        }
        gfx_env::display_delete(d);
    });
}

// ---- scrolling ----

lv_obj_t* make_list(lv_obj_t* parent, int items, int32_t item_h) {
    // Builds a 100 x 40 column of full-width items with no gap set. Ten items of height 10 make
    // 100 of content, so such a list scrolls from 0 to 60. The layout is updated before returning,
    // so callers can scroll and read coordinates at once.
    lv_obj_t* list = lv_obj_create(parent);
    lv_obj_set_size(list, 100, 40);
    lv_obj_set_flex_flow(list, LV_FLEX_FLOW_COLUMN);
    for (int i = 0; i < items; i++) {
        lv_obj_t* item = lv_obj_create(list);
        lv_obj_set_size(item, LV_PCT(100), item_h);
    }
    lv_obj_update_layout(list);
    return list;
}

TEST(GfxScroll, BoundedScrollAndScrollToView) {
    gfx_env::run([] {
        Display* d = gfx_env::display_create(160, 80, LV_COLOR_FORMAT_L8);
        lv_obj_t* list = make_list(lv_display_get_screen_active(d->disp), 10, 10);  // 100 of content in 40
        struct Case {
            int32_t dy;
            int32_t expect_scroll;
        };
        // The steps build on each other. A negative distance moves the content up and the scroll
        // position grows: 0 to 10, then 55, then 65 held at the limit of 60. A step of +100 goes
        // back to 0, and +5 has nowhere left to go.
        const Case steps[] = {{-10, 10}, {-45, 55}, {-10, 60}, {+100, 0}, {+5, 0}};
        for (const Case& c : steps) {
            lv_obj_scroll_by_bounded(list, 0, c.dy, LV_ANIM_OFF);
            EXPECT_EQ(lv_obj_get_scroll_y(list), c.expect_scroll) << c.dy;
        }
        // The list stands at 0 here and shows the content from 0 to 40. Item 7 covers 70 to 80, so
        // 40 is the smallest scroll that shows all of it.
        lv_obj_t* item7 = lv_obj_get_child(list, 7);
        lv_obj_scroll_to_view(item7, LV_ANIM_OFF);
        EXPECT_EQ(lv_obj_get_scroll_y(list), 40);  // its bottom at the list's bottom
        EXPECT_EQ(item7->coords.y2, list->coords.y2);
        lv_obj_set_scroll_snap_y(list, LV_SCROLL_SNAP_CENTER);
        // Item 5 covers 50 to 60 and is already in full view at 40, so the move comes from the
        // snap setting: its middle, 55, goes to the middle of the view, 55 - 20 = 35.
        lv_obj_scroll_to_view(lv_obj_get_child(list, 5), LV_ANIM_OFF);
        EXPECT_EQ(lv_obj_get_scroll_y(list), 35);  // centred
        // A target far past the end stops where the last item meets the bottom edge, leaving
        // nothing below.
        lv_obj_scroll_to_y(list, 1000, LV_ANIM_OFF);
        EXPECT_EQ(lv_obj_get_scroll_bottom(list), 0);
        gfx_env::display_delete(d);
    });
}

TEST(GfxScroll, ScrollBeginHandlerSetsTheAnimation) {
    // The begin event hands its handler the animation that is about to start, and what the handler
    // writes into it must take effect. Each row gives the settings, the time that passes and the
    // position expected then.
    struct Case {
        const char* what;
        int32_t duration;  // set by the handler; -1 leaves the default
        uint32_t delay;
        uint32_t after_ms;
        int32_t expect_scroll;
    };
    // The first two rows let no time pass, so only a scroll without animation can have arrived. In
    // the last two the move starts at 600 ms and ends at 700 ms, so around 500 it has not begun
    // and by 720 it is over.
    const Case cases[] = {
        {"duration 0 jumps at once", 0, 0, 0, 30},
        {"the default animates", -1, 0, 0, 0},
        {"a delay holds the start", 100, 600, 500, 0},
        {"a delay then the move", 100, 600, 720, 30},
    };
    gfx_env::run([&] {
        Display* d = gfx_env::display_create(160, 80, LV_COLOR_FORMAT_L8);
        for (const Case& c : cases) {
            lv_obj_t* list = make_list(lv_display_get_screen_active(d->disp), 10, 10);
            // The handler cannot capture, so it reads the current row through this static pointer,
            // which must be set before the scroll starts.
            static const Case* current;
            current = &c;
            lv_obj_add_event_cb(
                list,
                [](lv_event_t* e) {
                    auto* a = static_cast<lv_anim_t*>(lv_event_get_param(e));
                    if (current->duration >= 0) lv_anim_set_duration(a, static_cast<uint32_t>(current->duration));
                    lv_anim_set_delay(a, current->delay);
                },
                LV_EVENT_SCROLL_BEGIN, nullptr);
            // The scroll has to be animated, as the handler uses the event's parameter as an
            // animation without checking it.
            lv_obj_scroll_to_y(list, 30, LV_ANIM_ON);
            // Time moves in steps of 8 ms with the timers run after each, as an animation only
            // advances when the handler runs. The total is rounded up to a whole step: 500 becomes
            // 63 steps, or 504 ms.
            for (uint32_t t = 0; t < c.after_ms; t += 8) {
                gfx_env::advance(8);
                lv_timer_handler();
            }
            EXPECT_EQ(lv_obj_get_scroll_y(list), c.expect_scroll) << c.what;
            // Two of the rows end with their move unfinished, so this also deletes a list whose
            // scroll animation is still pending.
            lv_obj_delete(list);
        }
        gfx_env::display_delete(d);
    });
}

// ---- focus groups ----

TEST(GfxGroup, FocusOrderWithoutWrap) {
    gfx_env::run([] {
        Display* d = gfx_env::display_create(160, 80, LV_COLOR_FORMAT_L8);
        lv_obj_t* scr = lv_display_get_screen_active(d->disp);
        lv_group_t* group = lv_group_create();
        // Without wrap, next on the last item and previous on the first leave the focus where it
        // is.
        lv_group_set_wrap(group, false);
        static std::string log;
        log.clear();
        lv_obj_t* items[3];
        for (int i = 0; i < 3; i++) {
            items[i] = lv_obj_create(scr);
            // Attached before the item joins the group, because the first item gets the focus on
            // joining and that "+0" belongs in the log. The user data carries the item's index as
            // a number. The handler receives every event and keeps only the two focus ones.
            lv_obj_add_event_cb(
                items[i],
                [](lv_event_t* e) {
                    lv_event_code_t code = lv_event_get_code(e);
                    if (code != LV_EVENT_FOCUSED && code != LV_EVENT_DEFOCUSED) return;
                    log += code == LV_EVENT_FOCUSED ? "+" : "-";
                    log += std::to_string(reinterpret_cast<intptr_t>(lv_event_get_user_data(e)));
                },
                LV_EVENT_ALL, reinterpret_cast<void*>(static_cast<intptr_t>(i)));
            lv_group_add_obj(group, items[i]);
        }
        EXPECT_EQ(lv_group_get_focused(group), items[0]);
        EXPECT_TRUE(lv_obj_has_state(items[0], LV_STATE_FOCUSED));
        struct Step {
            int dir;  // +1 next, -1 previous
            int expect;
        };
        // The third and the last step push against an end of the group, so their expected item is
        // the same as before.
        const Step steps[] = {{+1, 1}, {+1, 2}, {+1, 2}, {-1, 1}, {-1, 0}, {-1, 0}};
        for (const Step& s : steps) {
            if (s.dir > 0) {
                lv_group_focus_next(group);
            } else {
                lv_group_focus_prev(group);
            }
            EXPECT_EQ(lv_group_get_focused(group), items[s.expect]);
        }
        // The leading "+0" comes from joining the group. Each real move logs the item that loses
        // the focus before the one that gains it, and the two moves against an end log nothing.
        EXPECT_EQ(log, "+0-0+1-1+2-2+1-1+0");
        EXPECT_FALSE(lv_obj_has_state(items[2], LV_STATE_FOCUSED));
        lv_group_focus_obj(items[2]);
        // Focusing an item directly changes neither the number of members nor their order. An
        // index past the last member gives null.
        EXPECT_EQ(lv_group_get_obj_count(group), 3u);
        EXPECT_EQ(lv_group_get_obj_by_index(group, 1), items[1]);
        EXPECT_EQ(lv_group_get_obj_by_index(group, 3), nullptr);
        // The group goes first, while its objects still exist; they are deleted with the display.
        lv_group_delete(group);
        gfx_env::display_delete(d);
    });
}

// ---- timers ----

TEST(GfxTimer, HandlerReturnsTheDelayToTheNextTimer) {
    gfx_env::run([] {
        static int runs_a, runs_b;
        // The counters are static for the callbacks' sake, so they are reset in case the test runs
        // again in the same process.
        runs_a = runs_b = 0;
        lv_timer_t* a = lv_timer_create([](lv_timer_t*) { runs_a++; }, 30, nullptr);
        lv_timer_t* b = lv_timer_create([](lv_timer_t*) { runs_b++; }, 100, reinterpret_cast<void*>(5));
        EXPECT_EQ(lv_timer_get_user_data(b), reinterpret_cast<void*>(5));
        // Each step moves the clock, applies its action and calls the handler once. The expected
        // delay is what that call returns, and the run counts are totals since the start.
        struct Step {
            const char* what;
            uint32_t advance;
            void (*action)(lv_timer_t* a, lv_timer_t* b);
            uint32_t expect_delay;
            int expect_a, expect_b;
        };
        // On a running clock: a runs at 30 and b is due at 100, so with a paused 70 remain. Made
        // ready, b runs at 30 and is next due at 130. Resumed, a still counts from its run at 30,
        // so it is due at 60, or at 40 with the new period. After its last run at 40, b is 90
        // away. A timer whose repeat count is used up is deleted by LVGL, so the later actions
        // must not touch a.
        const Step steps[] = {
            {"nothing due yet", 10, nullptr, 20, 0, 0},
            {"a runs", 20, nullptr, 30, 1, 0},
            {"a paused: b is next", 0, [](lv_timer_t* a, lv_timer_t*) { lv_timer_pause(a); }, 70, 1, 0},
            {"b made ready runs at once", 0, [](lv_timer_t*, lv_timer_t* b) { lv_timer_ready(b); }, 100, 1, 1},
            {"a resumed keeps its schedule", 0, [](lv_timer_t* a, lv_timer_t*) { lv_timer_resume(a); }, 30, 1, 1},
            {"a new period", 0, [](lv_timer_t* a, lv_timer_t*) { lv_timer_set_period(a, 10); }, 10, 1, 1},
            {"a runs its last time, then only b", 10,
             [](lv_timer_t* a, lv_timer_t*) { lv_timer_set_repeat_count(a, 1); }, 90, 2, 1},
            {"b alone", 90, nullptr, 100, 2, 2},
            {"no timers", 0, [](lv_timer_t*, lv_timer_t* b) { lv_timer_delete(b); }, LV_NO_TIMER_READY, 2, 2},
        };
        // The layer's own timers (animations, refresh) are paused or absent without displays.
        for (const Step& s : steps) {
            gfx_env::advance(s.advance);
            // Comes after the clock and before the handler, so the returned delay already reflects
            // the action.
            if (s.action != nullptr) s.action(a, b);
            EXPECT_EQ(lv_timer_handler(), s.expect_delay) << s.what;
            EXPECT_EQ(runs_a, s.expect_a) << s.what;
            EXPECT_EQ(runs_b, s.expect_b) << s.what;
        }
    });
}

// ---- animations ----

TEST(GfxAnim, PathValuesAtGivenTimes) {
    struct Case {
        const char* what;
        lv_anim_path_cb_t path;
        // Control points x1, y1, x2, y2 in units of 1/1024, so 512, 0, 512, 2560 means (0.5, 0)
        // and (0.5, 2.5). Halfway, the height is 3 * 0.5 * 0.25 * 2.5 + 0.125 = 1.0625, hence 1062
        // of 1000: the curve passes the end value before it lands on it.
        int16_t bezier[4];
        int32_t t;  // act time of a 1000 ms animation from 0 to 1000
        int32_t expect;
    };
    const Case cases[] = {
        {"linear start", lv_anim_path_linear, {}, 0, 0},
        {"linear quarter", lv_anim_path_linear, {}, 250, 250},
        {"linear end", lv_anim_path_linear, {}, 1000, 1000},
        {"ease in starts slowly", lv_anim_path_ease_in, {}, 250, 94},
        {"ease in half", lv_anim_path_ease_in, {}, 500, 315},
        {"ease out starts fast", lv_anim_path_ease_out, {}, 250, 378},
        {"ease in-out symmetric", lv_anim_path_ease_in_out, {}, 500, 500},
        {"ease in-out quarter", lv_anim_path_ease_in_out, {}, 250, 129},
        {"ease in-out end", lv_anim_path_ease_in_out, {}, 1000, 1000},
        {"bezier overshoots", lv_anim_path_custom_bezier3, {512, 0, 512, 2560}, 750, 1473},
        {"bezier half", lv_anim_path_custom_bezier3, {512, 0, 512, 2560}, 500, 1062},
        {"bezier lands", lv_anim_path_custom_bezier3, {512, 0, 512, 2560}, 1000, 1000},
    };
    for (const Case& c : cases) {
        lv_anim_t a;
        lv_anim_init(&a);
        lv_anim_set_values(&a, 0, 1000);
        lv_anim_set_duration(&a, 1000);
        lv_anim_set_bezier3_param(&a, c.bezier[0], c.bezier[1], c.bezier[2], c.bezier[3]);
        // The elapsed time is written directly and the path function called by hand, so no timer
        // or clock takes part.
        a.act_time = c.t;
        // Allows 2 in 1000 for the rounding of integer arithmetic.
        EXPECT_NEAR(c.path(&a), c.expect, 2) << c.what;
    }
}

// Collects what the animation's callbacks report. They cannot capture, so they reach it through
// the global pointer below, which the test sets before starting the animation.
struct AnimLog {
    std::vector<int32_t> values;
    int started = 0, completed = 0;
};
AnimLog* anim_log;

TEST(GfxAnim, DelayPlaybackRepeatAndCallbacks) {
    gfx_env::run([] {
        AnimLog log;
        anim_log = &log;
        // Only the address matters: it identifies the animation when deleting by variable. The
        // exec callback logs the value and leaves the variable alone.
        static int var;
        lv_anim_t a;
        lv_anim_init(&a);
        lv_anim_set_var(&a, &var);
        lv_anim_set_exec_cb(&a, [](void*, int32_t v) { anim_log->values.push_back(v); });
        lv_anim_set_values(&a, 0, 3);
        // With the clock moving 16 ms at a time, each way takes two steps. The halfway value of
        // 1.5 is expected as 2 in both directions.
        lv_anim_set_duration(&a, 32);
        lv_anim_set_delay(&a, 16);
        lv_anim_set_playback_duration(&a, 32);
        lv_anim_set_repeat_count(&a, 2);
        // Writes the start value at once instead of after the delay, which gives the log its first
        // 0.
        lv_anim_set_early_apply(&a, true);
        lv_anim_set_start_cb(&a, [](lv_anim_t*) { anim_log->started++; });
        lv_anim_set_completed_cb(&a, [](lv_anim_t*) { anim_log->completed++; });
        lv_anim_start(&a);
        EXPECT_EQ(log.values, std::vector<int32_t>{0});  // early apply
        // The delay and two rounds of 64 ms take 16 + 128 = 144 ms, or 9 steps. The other 7 show
        // that nothing more is written once the animation has ended.
        for (int i = 0; i < 16; i++) {
            gfx_env::advance(16);
            lv_timer_handler();
        }
        // Both callbacks fire once for the whole animation, not once per round.
        EXPECT_EQ(log.started, 1);
        EXPECT_EQ(log.completed, 1);
        // Early apply, the start after the delay, then two rounds of 0 -> 3 -> 0 in steps of 16 ms; each
        // way ends on its exact end value.
        const std::vector<int32_t> expected = {0, 0, 2, 3, 2, 0, 2, 3, 2, 0};
        EXPECT_EQ(log.values, expected);
        EXPECT_EQ(lv_anim_count_running(), 0u);

        // Infinite repeat until deleted; deleting by variable and callback.
        lv_anim_set_repeat_count(&a, LV_ANIM_REPEAT_INFINITE);
        lv_anim_set_early_apply(&a, false);
        lv_anim_start(&a);
        // 640 ms is many rounds of 64 ms, so an animation that ended by itself would be gone by
        // the count below.
        for (int i = 0; i < 40; i++) {
            gfx_env::advance(16);
            lv_timer_handler();
        }
        EXPECT_EQ(lv_anim_count_running(), 1u);
        // A given callback must match as well as the variable, so this finds nothing. A null
        // callback matches whatever callback the variable's animation has. The result tells
        // whether something was deleted.
        EXPECT_FALSE(lv_anim_delete(&var, [](void*, int32_t) {}));  // another exec callback
        EXPECT_TRUE(lv_anim_delete(&var, nullptr));
        EXPECT_EQ(lv_anim_count_running(), 0u);
    });
}

// ---- file drivers ----

TEST(GfxFs, PathsReachTheDriverOfTheirLetter) {
    gfx_env::run([] {
        static std::vector<std::string> opened;
        opened.clear();
        // Static, as LVGL uses the registered driver struct itself and it has to stay valid while
        // registered.
        static lv_fs_drv_t drv;
        lv_fs_drv_init(&drv);
        drv.letter = 'C';
        // Records the path as the driver sees it. The handle of 1 only has to differ from null, as
        // the other hooks ignore it; null reports that opening failed.
        drv.open_cb = [](lv_fs_drv_t*, const char* path, lv_fs_mode_t) -> void* {
            opened.push_back(path);
            return std::string(path) == "/ext/missing" ? nullptr : reinterpret_cast<void*>(1);
        };
        drv.close_cb = [](lv_fs_drv_t*, void*) { return LV_FS_RES_OK; };
        drv.tell_cb = [](lv_fs_drv_t*, void*, uint32_t* pos) {
            *pos = 42;
            return LV_FS_RES_OK;
        };
        lv_fs_drv_register(&drv);
        struct Case {
            const char* path;
            lv_fs_res_t res;
            const char* reached;
        };
        // A path without a letter goes to this driver too, and a letter is stripped before the
        // driver sees the path. The two failures differ: for the unknown letter D no driver is
        // asked, while the missing file is refused by the driver itself.
        const Case cases[] = {{"/ext/x", LV_FS_RES_OK, "/ext/x"},
                              {"C:/ext/x", LV_FS_RES_OK, "/ext/x"},
                              {"D:/ext/x", LV_FS_RES_NOT_EX, nullptr},
                              {"/ext/missing", LV_FS_RES_UNKNOWN, "/ext/missing"}};
        for (const Case& c : cases) {
            opened.clear();
            lv_fs_file_t f;
            EXPECT_EQ(lv_fs_open(&f, c.path, LV_FS_MODE_RD), c.res) << c.path;
            if (c.reached != nullptr) {
                EXPECT_EQ(opened, std::vector<std::string>{c.reached}) << c.path;
            } else {
                EXPECT_TRUE(opened.empty()) << c.path;
            }
            // Only a file that opened may be used and closed. The position of 42 shows that the
            // driver's own answer comes through.
            if (c.res == LV_FS_RES_OK) {
                uint32_t pos = 0;
                EXPECT_EQ(lv_fs_tell(&f, &pos), LV_FS_RES_OK);
                EXPECT_EQ(pos, 42u);
                EXPECT_EQ(lv_fs_read(&f, nullptr, 1, nullptr), LV_FS_RES_NOT_IMP);  // no read hook
                EXPECT_EQ(lv_fs_close(&f), LV_FS_RES_OK);
            }
        }
    });
}

// ---- the OS layer's thread sync ----

TEST(GfxOs, SignalBeforeWaitIsNotLost) {
    gfx_env::run([] {
        lv_thread_sync_t sync;
        lv_thread_sync_init(&sync);
        lv_thread_sync_signal(&sync);  // nobody waits yet
        uint32_t before = rtos_tick_count();
        EXPECT_EQ(lv_thread_sync_wait(&sync), LV_RESULT_OK);
        // An unchanged tick count shows that the wait did not block: the earlier signal was
        // remembered.
        EXPECT_EQ(rtos_tick_count(), before);  // returned at once

        // A waiter woken by a thread of its own: the renderer's hand-off.
        static lv_thread_sync_t ping, pong;
        lv_thread_sync_init(&ping);
        lv_thread_sync_init(&pong);
        static lv_thread_t worker;
        lv_thread_init(
            &worker, "worker", LV_THREAD_PRIO_LOW,
            [](void*) {
                // The worker may get here before or after ping is signalled. Both orders must
                // work, which relies on the remembered signal checked above.
                lv_thread_sync_wait(&ping);
                lv_thread_sync_signal(&pong);
            },
            1024, nullptr);
        lv_thread_sync_signal(&ping);
        EXPECT_EQ(lv_thread_sync_wait(&pong), LV_RESULT_OK);
        lv_thread_sync_delete(&sync);
    });
}

// ---- heap ----

TEST(GfxHeap, EveryAllocationComesFromTheFirmwareHeap) {
    gfx_env::run([] {
        // Taken before anything is created, so the last check can demand that every byte has come
        // back.
        size_t before = memmgr_get_free_heap();
        Display* d = gfx_env::display_create(160, 80, LV_COLOR_FORMAT_L8);
        lv_obj_t* scr = lv_display_get_screen_active(d->disp);
        lv_obj_t* list = make_list(scr, 10, 10);
        lv_obj_set_style_opa(list, LV_OPA_50, 0);  // a temporary layer on every refresh
        lv_obj_set_style_radius(list, 4, 0);
        lv_obj_set_style_clip_corner(list, true, 0);  // and a second one for the rounded clip
        size_t built = memmgr_get_free_heap();
        EXPECT_LT(built, before);
        lv_display_refresh(d->disp);  // builds the refresh memory (arena, layer buffers)
        // The baseline is taken after the first refresh, which allocates the memory that later
        // refreshes reuse.
        size_t kept = memmgr_get_free_heap();
        for (int i = 0; i < 3; i++) {
            // A steady refresh (a fade step) allocates nothing: the arena and the layer buffers are reused.
            uint32_t allocs = lv_mem_get_alloc_count();
            // The opacity stays below full cover at each step, so the temporary layer is still
            // needed.
            lv_obj_set_style_opa(list, static_cast<lv_opa_t>(LV_OPA_50 + i), 0);
            lv_display_refresh(d->disp);
            // The allocation count and the free heap are both checked, because memory taken and
            // given back within one refresh would leave the free heap unchanged.
            EXPECT_EQ(lv_mem_get_alloc_count(), allocs) << i;
            EXPECT_EQ(memmgr_get_free_heap(), kept) << i;
        }
        // Layer buffers no refresh uses go back to the heap.
        lv_obj_set_style_opa(list, LV_OPA_COVER, 0);
        lv_obj_set_style_clip_corner(list, false, 0);
        lv_display_refresh(d->disp);
        EXPECT_GT(memmgr_get_free_heap(), kept);
        gfx_env::display_delete(d);
        // Deleting the display must also release the refresh memory, not only the objects.
        EXPECT_EQ(memmgr_get_free_heap(), before);
    });
}

TEST(GfxHeap, TwoDisplaysRefreshingInTurnKeepTheirLayerBuffers) {
    gfx_env::run([] {
        Display* front = gfx_env::display_create(72, 16, LV_COLOR_FORMAT_RGB888);
        Display* back = gfx_env::display_create(160, 80, LV_COLOR_FORMAT_L8);
        lv_obj_t* fades[2];
        int i = 0;
        // The order fixes the index: 0 is the front's object and 1 the back's, which the loops
        // below rely on. The layers come out as 72 x 16 and 80 x 80.
        for (Display* d : {front, back}) {
            fades[i] = lv_obj_create(lv_display_get_screen_active(d->disp));
            lv_obj_set_size(fades[i], d->w / (i + 1), d->h);  // layers of different sizes
            lv_obj_set_style_bg_opa(fades[i], LV_OPA_COVER, 0);
            lv_obj_set_style_opa(fades[i], LV_OPA_50, 0);
            lv_display_refresh(d->disp);
            i++;
        }
        // Both displays have refreshed once by now, so their buffers exist and any further
        // allocation counts as a failure.
        uint32_t allocs = lv_mem_get_alloc_count();
        size_t kept = memmgr_get_free_heap();
        // The displays take turns. If a refresh of one gave back the buffer of the other, the next
        // turn would have to allocate it again and the count would rise.
        for (int step = 0; step < 3; step++) {
            for (int k = 0; k < 2; k++) {
                lv_obj_set_style_opa(fades[k], static_cast<lv_opa_t>(LV_OPA_50 + step), 0);
                lv_display_refresh((k == 0 ? front : back)->disp);
            }
        }
        EXPECT_EQ(lv_mem_get_alloc_count(), allocs);
        EXPECT_EQ(memmgr_get_free_heap(), kept);
        // The back does without its layer: its next refresh gives the buffer back, the front keeps its own.
        lv_obj_set_style_opa(fades[1], LV_OPA_COVER, 0);
        lv_display_refresh(back->disp);
        size_t without_back = memmgr_get_free_heap();
        EXPECT_GT(without_back, kept);
        // The front still needs its layer. Its refresh must neither allocate nor change the free
        // heap, which shows that its buffer survived the release on the back.
        lv_obj_set_style_opa(fades[0], LV_OPA_60, 0);
        allocs = lv_mem_get_alloc_count();
        lv_display_refresh(front->disp);
        EXPECT_EQ(lv_mem_get_alloc_count(), allocs);
        EXPECT_EQ(memmgr_get_free_heap(), without_back);
        gfx_env::display_delete(back);
        gfx_env::display_delete(front);
    });
}

TEST(GfxHeap, LayerPastTheBudgetIsLeftOutWithoutACrash) {
    gfx_env::run([] {
        // Wider than the budget of layer buffers allows: the subtree is drawn without its opacity.
        constexpr int32_t kW = 400, kH = 80;
        // Ties the test to the budget: at 4 bytes a pixel the layer needs 400 * 80 * 4 = 128000
        // bytes. If the budget grows to that or more, this stops compiling instead of testing
        // nothing.
        static_assert(kW * kH * 4 > LV_DRAW_LAYER_BUDGET);
        Display* d = gfx_env::display_create(kW, kH, LV_COLOR_FORMAT_L8);
        lv_obj_t* scr = lv_display_get_screen_active(d->disp);
        lv_obj_t* overlay = lv_obj_create(scr);
        lv_obj_set_size(overlay, kW, kH);
        lv_obj_set_style_bg_color(overlay, lv_color_white(), 0);
        lv_obj_set_style_bg_opa(overlay, LV_OPA_COVER, 0);
        lv_obj_set_style_opa(overlay, LV_OPA_50, 0);
        lv_display_refresh(d->disp);
        // Full white means that the overlay was drawn directly and its half opacity ignored,
        // rather than the overlay being left out.
        EXPECT_EQ(gfx_env::pixel(*d, 10, 10), 0xFFFFFFu);
        gfx_env::display_delete(d);
    });
}

}  // namespace
