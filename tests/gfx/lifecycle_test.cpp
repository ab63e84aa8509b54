// Deleting objects from inside their events, scrolling rules (SCROLLABLE, direction, ACTIVE scrollbars)
// and which style changes run the layout pass.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "gfx_env.h"

namespace {

using gfx_env::Display;

// Moves the test clock in 4 ms steps and runs the timer handler after each, so animations pass
// through their intermediate states instead of jumping to the end. A span that is no multiple of 4
// rounds up: 130 gives 33 steps, or 132 ms.
void run_timers_for(uint32_t ms) {
    for (uint32_t t = 0; t < ms; t += 4) {
        gfx_env::advance(4);
        lv_timer_handler();
    }
}

// ---- delete safety ----

struct DeleteCase {
    const char* what;
    // Builds the scene on scr and returns the object whose later callback must not run; the first
    // callback (added by the case) deletes. trigger makes the event happen.
    std::function<lv_obj_t*(lv_obj_t* scr, lv_group_t* group)> build;
    // Receives the object that build returned. That object may already be deleted when the
    // trigger's calls return, so a trigger must not use it after the event has fired.
    std::function<void(lv_obj_t* watched, lv_group_t* group)> trigger;
    // LV_EVENT_ALL is used as a marker here: the loop then adds no counting callback, and the case
    // does its own check inside trigger.
    lv_event_code_t code;  // the watched callback's event
    int expect_later = 0;  // a DELETE handler's deletes do not stop the object's other DELETE callbacks
};

// File-level state, because the event callbacks are plain functions that capture nothing. Each
// case resets it before building its scene.
int later_calls;
lv_obj_t* victim;  // what the deleting handler deletes

// Reads victim when the event fires, not when the callback is added, so the same handler can
// delete the target, an ancestor or a sibling.
void delete_victim(lv_event_t*) { lv_obj_delete(victim); }

void count_later(lv_event_t*) { later_calls++; }

TEST(GfxDelete, DeletingFromAHandlerIsSafe) {
    // Every build adds its deleting callback before the loop adds count_later to the watched
    // object. The order matters: a count above the expected one then means that events were still
    // delivered after the delete.
    const DeleteCase cases[] = {
        {"the target in its SIZE_CHANGED",
         [](lv_obj_t* scr, lv_group_t*) {
             lv_obj_t* o = lv_obj_create(scr);
             // Settles the size from creation before the deleting callback exists, so that the
             // event comes from the trigger's resize.
             lv_obj_update_layout(o);
             victim = o;
             lv_obj_add_event_cb(o, delete_victim, LV_EVENT_SIZE_CHANGED, nullptr);
             return o;
         },
         [](lv_obj_t* o, lv_group_t*) {
             lv_obj_set_size(o, 30, 10);
             // Setting the size only marks the object for layout; this pass applies it and sends
             // the event, so the delete happens in the middle of a layout pass.
             lv_obj_update_layout(o);
         },
         LV_EVENT_SIZE_CHANGED},
        {"the target in its LAYOUT_CHANGED",
         [](lv_obj_t* scr, lv_group_t*) {
             lv_obj_t* row = lv_obj_create(scr);
             lv_obj_set_flex_flow(row, LV_FLEX_FLOW_ROW);
             lv_obj_create(row);
             lv_obj_update_layout(row);
             victim = row;
             lv_obj_add_event_cb(row, delete_victim, LV_EVENT_LAYOUT_CHANGED, nullptr);
             return row;
         },
         [](lv_obj_t* row, lv_group_t*) {
             // A resized child and a new second child both give the flex row something to place,
             // so the next pass has a layout change to report.
             lv_obj_set_size(lv_obj_get_child(row, 0), 20, 5);
             lv_obj_t* second = lv_obj_create(row);
             lv_obj_set_size(second, 5, 5);
             lv_obj_update_layout(row);
         },
         LV_EVENT_LAYOUT_CHANGED},
        {"the target in its FOCUSED",
         [](lv_obj_t* scr, lv_group_t* group) {
             // The first object added to a group takes the focus at once. This one absorbs that,
             // so o gains focus only when the trigger calls lv_group_focus_next.
             lv_group_add_obj(group, lv_obj_create(scr));
             lv_obj_t* o = lv_obj_create(scr);
             // Focus on such an object also asks for a scroll to bring it into view, which is
             // further work on an object that its own handler has just deleted.
             lv_obj_add_flag(o, LV_OBJ_FLAG_SCROLL_ON_FOCUS);
             lv_group_add_obj(group, o);
             victim = o;
             lv_obj_add_event_cb(o, delete_victim, LV_EVENT_FOCUSED, nullptr);
             return o;
         },
         [](lv_obj_t*, lv_group_t* group) { lv_group_focus_next(group); }, LV_EVENT_FOCUSED},
        {"the target in its SCROLL_END",
         [](lv_obj_t* scr, lv_group_t*) {
             lv_obj_t* list = lv_obj_create(scr);
             lv_obj_set_size(list, 40, 20);
             lv_obj_t* tall = lv_obj_create(list);
             // 100 pixels of content in a list 20 high leave 80 to scroll, so the trigger's target
             // of 30 is within range and the animation really moves.
             lv_obj_set_size(tall, 10, 100);
             lv_obj_update_layout(list);
             victim = list;
             lv_obj_add_event_cb(list, delete_victim, LV_EVENT_SCROLL_END, nullptr);
             return list;
         },
         [](lv_obj_t* list, lv_group_t*) {
             lv_obj_scroll_to_y(list, 30, LV_ANIM_ON);
             // The end event comes when the scroll animation finishes, so the clock has to run.
             // The list is deleted from inside lv_timer_handler.
             run_timers_for(1000);
         },
         LV_EVENT_SCROLL_END},
        {"the new child in the parent's CHILD_CREATED",
         [](lv_obj_t* scr, lv_group_t*) {
             lv_obj_t* parent = lv_obj_create(scr);
             // Uses its own callback rather than delete_victim, because the object to delete does
             // not exist yet: it arrives as the event parameter. victim stays null in this case.
             lv_obj_add_event_cb(
                 parent, [](lv_event_t* e) { lv_obj_delete(static_cast<lv_obj_t*>(lv_event_get_param(e))); },
                 LV_EVENT_CHILD_CREATED, nullptr);
             return parent;
         },
         [](lv_obj_t* parent, lv_group_t*) {
             lv_obj_create(parent);  // the pointer it returns is gone: not touched
             EXPECT_EQ(lv_obj_get_child_count(parent), 0u);
         },
         LV_EVENT_ALL},
        {"the parent from a child's DELETE, deleting itself again",
         [](lv_obj_t* scr, lv_group_t*) {
             lv_obj_t* parent = lv_obj_create(scr);
             lv_obj_t* child = lv_obj_create(parent);
             // A second child that is not yet being deleted, so the parent's teardown has to deal
             // with one child already in deletion and one that is not.
             lv_obj_create(parent);
             victim = parent;
             lv_obj_add_event_cb(
                 child,
                 [](lv_event_t* e) {
                     // The delete is nested: deleting the child sends DELETE, this handler deletes
                     // the parent, and the parent's teardown meets the same child again. The
                     // expected count of 1 shows that the child's DELETE is still delivered once,
                     // not once per delete call.
                     lv_obj_delete(victim);
                     lv_obj_delete(lv_event_get_target_obj(e));  // a second delete is ignored
                 },
                 LV_EVENT_DELETE, nullptr);
             return child;
         },
         [](lv_obj_t* child, lv_group_t*) { lv_obj_delete(child); }, LV_EVENT_DELETE, 1},
        {"a sibling with a pending SIZE_CHANGED",
         [](lv_obj_t* scr, lv_group_t*) {
             lv_obj_t* first = lv_obj_create(scr);
             lv_obj_t* second = lv_obj_create(scr);
             lv_obj_update_layout(scr);
             // The watched object is the victim, but the handler that deletes it sits on its
             // sibling, so the deletion comes from outside the victim's own events.
             victim = second;
             lv_obj_add_event_cb(first, delete_victim, LV_EVENT_SIZE_CHANGED, nullptr);
             return second;
         },
         [](lv_obj_t*, lv_group_t*) {
             // The lambda captures nothing and the watched object is the second sibling, so both
             // are reached through the active screen. Indexes 0 and 1 are right because the loop
             // empties the screen after each case.
             lv_obj_t* scr = lv_display_get_screen_active(lv_display_get_default());
             // Both sizes change before a single layout pass, so both events are due in it. The
             // case relies on child 0 being handled first: its handler deletes child 1, whose own
             // event must then not arrive.
             lv_obj_set_size(lv_obj_get_child(scr, 0), 12, 12);
             lv_obj_set_size(lv_obj_get_child(scr, 1), 12, 12);
             lv_obj_update_layout(scr);
         },
         LV_EVENT_SIZE_CHANGED},
    };
    gfx_env::run([&] {
        Display* d = gfx_env::display_create(160, 80, LV_COLOR_FORMAT_L8);
        lv_obj_t* scr = lv_display_get_screen_active(d->disp);
        for (const DeleteCase& c : cases) {
            lv_group_t* group = lv_group_create();
            later_calls = 0;
            // Cleared before build, which sets it again in the cases that use delete_victim.
            victim = nullptr;
            lv_obj_t* watched = c.build(scr, group);
            if (c.code != LV_EVENT_ALL) lv_obj_add_event_cb(watched, count_later, c.code, nullptr);
            c.trigger(watched, group);
            EXPECT_EQ(later_calls, c.expect_later) << c.what;
            // Draws a frame from what is left, so that a reference to a deleted object still held
            // by the display or the layout has a chance to show up here, within the case that
            // caused it.
            lv_display_refresh(d->disp);
            // The group goes before the remaining objects. Both are cleared for each case, so the
            // next one starts with an empty screen and no focused object.
            lv_group_delete(group);
            while (lv_obj_get_child_count(scr) > 0) lv_obj_delete(lv_obj_get_child(scr, 0));
        }
        gfx_env::display_delete(d);
    });
}

TEST(GfxDelete, SendReturnsInvalidWhenAHandlerDeletesTheTarget) {
    gfx_env::run([] {
        Display* d = gfx_env::display_create(160, 80, LV_COLOR_FORMAT_L8);
        lv_obj_t* parent = lv_obj_create(lv_display_get_screen_active(d->disp));
        lv_obj_t* child = lv_obj_create(parent);
        victim = parent;  // an ancestor of the target
        later_calls = 0;
        // LV_EVENT_LAST marks the end of the built-in codes, so the library does not send it by
        // itself and the two callbacks run only for the explicit send below.
        lv_obj_add_event_cb(child, delete_victim, LV_EVENT_LAST, nullptr);
        lv_obj_add_event_cb(child, count_later, LV_EVENT_LAST, nullptr);
        // The result is how a sender learns that the target is gone. Deleting the parent takes the
        // child with it, so the rest of the child's callbacks are skipped and the screen ends up
        // empty.
        EXPECT_EQ(lv_obj_send_event(child, LV_EVENT_LAST, nullptr), LV_RESULT_INVALID);
        EXPECT_EQ(later_calls, 0);
        EXPECT_EQ(lv_obj_get_child_count(lv_display_get_screen_active(d->disp)), 0u);
        gfx_env::display_delete(d);
    });
}

// ---- scrolling rules ----

lv_obj_t* tall_list(lv_obj_t* parent) {
    lv_obj_t* list = lv_obj_create(parent);
    // Eight items of 10 make 80 pixels of content in a window of 30, so the list can scroll by at
    // most 50.
    lv_obj_set_size(list, 60, 30);
    lv_obj_set_flex_flow(list, LV_FLEX_FLOW_COLUMN);
    for (int i = 0; i < 8; i++) {
        lv_obj_t* item = lv_obj_create(list);
        lv_obj_set_size(item, 40, 10);
        lv_obj_add_flag(item, LV_OBJ_FLAG_SCROLL_ON_FOCUS);
    }
    // Gives the items their positions now, so callers can focus or scroll straight away.
    lv_obj_update_layout(list);
    return list;
}

TEST(GfxScrollRules, OnlyScrollableObjectsScrollInTheirDirection) {
    struct Case {
        const char* what;
        bool scrollable;
        lv_dir_t dir;
        int32_t expect;  // scroll of the list after focusing its last item
    };
    // The last item spans 70 to 80, and showing it in a window of 30 takes a scroll of 80 - 30 =
    // 50. Where the flag or the direction rules out vertical movement, the list must stay at 0.
    const Case cases[] = {
        {"scrollable vertically", true, LV_DIR_VER, 50},
        {"scrollable in every direction", true, LV_DIR_ALL, 50},
        {"without SCROLLABLE", false, LV_DIR_ALL, 0},
        {"only sideways", true, LV_DIR_HOR, 0},
    };
    gfx_env::run([&] {
        Display* d = gfx_env::display_create(160, 80, LV_COLOR_FORMAT_L8);
        lv_obj_t* scr = lv_display_get_screen_active(d->disp);
        lv_obj_remove_flag(scr, LV_OBJ_FLAG_SCROLLABLE);  // a layer root, as the GUI sets them up
        for (const Case& c : cases) {
            lv_obj_t* list = tall_list(scr);
            lv_obj_set_y(list, 60);  // partly below the screen: a scrollable screen would move
            if (!c.scrollable) lv_obj_remove_flag(list, LV_OBJ_FLAG_SCROLLABLE);
            lv_obj_set_scroll_dir(list, c.dir);
            lv_group_t* group = lv_group_create();
            for (uint32_t i = 0; i < lv_obj_get_child_count(list); i++)
                lv_group_add_obj(group, lv_obj_get_child(list, i));
            // Index -1 is the last child. Adding the items gave the focus to the first one, so
            // this is a real focus change that asks for a scroll.
            lv_group_focus_obj(lv_obj_get_child(list, -1));
            // Lets an animated focus scroll finish before the position is read.
            run_timers_for(600);
            EXPECT_EQ(lv_obj_get_scroll_y(list), c.expect) << c.what;
            EXPECT_EQ(lv_obj_get_scroll_y(scr), 0) << c.what;
            // A direct scroll call must follow the same rules as focus: the first two cases go
            // from 50 back to 10, the others stay at 0.
            lv_obj_scroll_to_y(list, 10, LV_ANIM_OFF);
            EXPECT_EQ(lv_obj_get_scroll_y(list), c.expect > 0 ? 10 : 0) << c.what;
            lv_group_delete(group);
            lv_obj_delete(list);
        }
        gfx_env::display_delete(d);
    });
}

TEST(GfxScrollRules, ActiveScrollbarShowsForAHoldAfterAScrollChange) {
    gfx_env::run([] {
        Display* d = gfx_env::display_create(160, 80, LV_COLOR_FORMAT_L8);
        lv_obj_t* scr = lv_display_get_screen_active(d->disp);
        lv_obj_set_style_bg_color(scr, lv_color_black(), 0);
        lv_obj_set_style_bg_opa(scr, LV_OPA_COVER, 0);
        lv_obj_t* list = tall_list(scr);
        // With a black screen and a transparent list, white at the probed pixels can only come
        // from the scrollbar. The items are 40 wide and do not reach that column.
        lv_obj_set_style_bg_opa(list, LV_OPA_TRANSP, 0);
        lv_obj_set_style_width(list, 3, LV_PART_SCROLLBAR);
        lv_obj_set_style_bg_color(list, lv_color_white(), LV_PART_SCROLLBAR);
        lv_obj_set_style_bg_opa(list, LV_OPA_COVER, LV_PART_SCROLLBAR);
        lv_obj_set_scrollbar_mode(list, LV_SCROLLBAR_MODE_ACTIVE);
        // Column 59 is the last one of the 60 wide list, where the bar lies. The bar moves with
        // the scroll position, so three heights are probed: it should be about 30 * 30 / 80 = 11
        // pixels long, and probes 10 apart cannot all miss it. The refresh comes first, since the
        // check reads the drawn frame.
        auto bar_shown = [&] {
            lv_display_refresh(d->disp);
            return gfx_env::pixel(*d, 59, 15) == 0xFFFFFFu || gfx_env::pixel(*d, 59, 5) == 0xFFFFFFu ||
                   gfx_env::pixel(*d, 59, 25) == 0xFFFFFFu;
        };
        EXPECT_FALSE(bar_shown());  // not scrolled yet
        lv_obj_scroll_to_y(list, 20, LV_ANIM_OFF);
        EXPECT_TRUE(bar_shown());
        // Stops 40 ms short of the hold, counted from the scroll to 20.
        run_timers_for(LV_SCROLLBAR_ACTIVE_HOLD - 40);
        EXPECT_TRUE(bar_shown());
        lv_obj_scroll_to_y(list, 10, LV_ANIM_OFF);  // a new change restarts the hold
        // Almost two holds have now passed since the first scroll but less than one since the
        // second, so a bar still visible here means that the hold was restarted.
        run_timers_for(LV_SCROLLBAR_ACTIVE_HOLD - 40);
        EXPECT_TRUE(bar_shown());
        // Brings the time since the last change to the hold plus 40 ms.
        run_timers_for(80);
        EXPECT_FALSE(bar_shown());
        // Animated (30 pixels: 200 ms): shown while it runs and for the hold after.
        lv_obj_scroll_to_y(list, 40, LV_ANIM_ON);
        // Halfway through the 200 ms animation.
        run_timers_for(100);
        EXPECT_TRUE(bar_shown());
        // Now 200 ms plus the hold minus 60 after the start. If the hold counted from the start of
        // the animation, the bar could already be gone.
        run_timers_for(100 + LV_SCROLLBAR_ACTIVE_HOLD - 60);
        EXPECT_TRUE(bar_shown());
        // Passes the end of the hold by 60 ms.
        run_timers_for(120);
        EXPECT_FALSE(bar_shown());
        gfx_env::display_delete(d);
    });
}

// ---- layout passes ----

int self_size_queries;

TEST(GfxStyleChange, DrawOnlyChangesRunNoLayoutPass) {
    struct Case {
        const char* what;
        std::function<void(lv_obj_t*)> change;
        // Whether the change can alter the size or position of objects and so must cause a layout
        // pass.
        bool relayout;
    };
    const Case cases[] = {
        {"bg colour", [](lv_obj_t* o) { lv_obj_set_style_bg_color(o, lv_color_hex(0x123456), 0); }, false},
        {"opa", [](lv_obj_t* o) { lv_obj_set_style_opa(o, LV_OPA_60, 0); }, false},
        {"text colour", [](lv_obj_t* o) { lv_obj_set_style_text_color(o, lv_color_white(), 0); }, false},
        {"radius", [](lv_obj_t* o) { lv_obj_set_style_radius(o, 3, 0); }, false},
        {"width", [](lv_obj_t* o) { lv_obj_set_style_width(o, 33, 0); }, true},
        {"pad", [](lv_obj_t* o) { lv_obj_set_style_pad_left(o, 2, 0); }, true},
        {"font", [](lv_obj_t* o) { lv_obj_set_style_text_font(o, LV_FONT_DEFAULT, 0); }, true},
        {"translate", [](lv_obj_t* o) { lv_obj_set_style_translate_y(o, 1, 0); }, true},
    };
    gfx_env::run([&] {
        Display* d = gfx_env::display_create(160, 80, LV_COLOR_FORMAT_L8);
        lv_obj_t* o = lv_obj_create(lv_display_get_screen_active(d->disp));
        // The object is asked for its own size while a layout pass works out sizes, so counting
        // these queries shows from outside whether a pass ran.
        lv_obj_add_event_cb(
            o, [](lv_event_t*) { self_size_queries++; }, LV_EVENT_GET_SELF_SIZE, nullptr);
        // Takes care of the layout owed from creation, so that it is not counted against the first
        // case.
        lv_display_refresh(d->disp);
        for (const Case& c : cases) {
            self_size_queries = 0;
            // The changes pile up on one object. Each case sets a different property, so an
            // earlier one does not turn a later one into a repeat.
            c.change(o);
            lv_display_refresh(d->disp);
            // Compares only whether there were queries, because their number within one pass does
            // not matter here.
            EXPECT_EQ(self_size_queries > 0, c.relayout) << c.what;
        }
        gfx_env::display_delete(d);
    });
}

}  // namespace
