// The GUI service: roots of the layers on both displays, the input dispatch order through widgets and
// callbacks of the four layers, the callback list's rules, and redraws only when something changed.
#include <gtest/gtest.h>
#include <kelo_kernel.h>
#include <kelo_pubsub.h>
#include <kelo_record.h>
#include <kelo_thread.h>

#include <string>
#include <vector>

#include "gui_fixture.h"
#include "gui_i.h"

namespace {

std::vector<std::string> g_calls;

struct Probe {
    const char* name;
    bool consume;
};

bool probe_feed(Widget* widget, const InputEvent*) {
    auto* probe = static_cast<Probe*>(lv_obj_get_user_data(&widget->base));
    g_calls.push_back(probe->name);
    return probe->consume;
}

Widget* probe_widget(Gui* gui, GuiLayerId layer, GuiDisplayId display, Probe* probe) {
    Widget* w = widget_alloc(gui_layer_get_root_widget(gui_get_layer(gui, layer), display));
    lv_obj_set_user_data(&w->base, probe);
    widget_set_input_feed_callback(w, probe_feed);
    return w;
}

// Callbacks are told apart by function, so each probe slot has one of its own.
template <int N>
bool probe_callback(const InputEvent*, void* context) {
    auto* probe = static_cast<Probe*>(context);
    g_calls.push_back(probe->name);
    return probe->consume;
}

TEST(Gui, LayerRootsOnBothDisplays) {
    gui_fixture::run([](Gui* gui) {
        gui_lock(gui);
        struct Case {
            GuiLayerId layer;
            GuiDisplayId display;
            int32_t w, h;
        };
        for (const Case& c :
             {Case{GuiLayerIdSystem, GuiDisplayIdFront, 72, 16}, Case{GuiLayerIdTop, GuiDisplayIdBack, 160, 80},
              Case{GuiLayerIdMain, GuiDisplayIdFront, 72, 16}, Case{GuiLayerIdMain, GuiDisplayIdBack, 148, 80},
              Case{GuiLayerIdBottom, GuiDisplayIdBack, 160, 80}}) {
            lv_obj_t* root = &gui_layer_get_root_widget(gui_get_layer(gui, c.layer), c.display)->base;
            lv_obj_update_layout(root);
            EXPECT_EQ(lv_obj_get_width(root), c.w) << int(c.layer) << "/" << int(c.display);
            EXPECT_EQ(lv_obj_get_height(root), c.h) << int(c.layer) << "/" << int(c.display);
            EXPECT_FALSE(lv_obj_has_flag(root, LV_OBJ_FLAG_SCROLLABLE));
        }
        lv_display_t* front = gui->displays[GuiDisplayIdFront].lv_display;
        EXPECT_EQ(&gui_layer_get_root_widget(gui_get_layer(gui, GuiLayerIdMain), GuiDisplayIdFront)->base,
                  lv_display_get_screen_active(front));
        EXPECT_EQ(&gui_layer_get_root_widget(gui_get_layer(gui, GuiLayerIdSystem), GuiDisplayIdFront)->base,
                  lv_display_get_layer_sys(front));
        lv_obj_t* back_main = &gui_layer_get_root_widget(gui_get_layer(gui, GuiLayerIdMain), GuiDisplayIdBack)->base;
        EXPECT_EQ(lv_obj_get_parent(back_main),
                  lv_display_get_screen_active(gui->displays[GuiDisplayIdBack].lv_display));
        EXPECT_EQ(gui_display_get_frame_buffer(gui, GuiDisplayIdBack), gui->displays[GuiDisplayIdBack].draw_buffer);
        gui_unlock(gui);
    });
}

TEST(Gui, DispatchVisitsLayersWidgetsThenCallbacksUntilOneConsumes) {
    gui_fixture::run([](Gui* gui) {
        static Probe sys_front{"sys-front", false}, sys_back{"sys-back", false}, sys_hidden{"sys-hidden", true};
        static Probe top_cb_old{"top-cb-old", true}, top_cb_new{"top-cb-new", true};
        static Probe main_back{"main-back", false}, main_front{"main-front", false}, main_cb{"main-cb", false};
        static Probe bottom_cb{"bottom-cb", false};

        gui_lock(gui);
        // Created back first: the front display's widgets still come first.
        probe_widget(gui, GuiLayerIdMain, GuiDisplayIdBack, &main_back);
        probe_widget(gui, GuiLayerIdMain, GuiDisplayIdFront, &main_front);
        gui_layer_add_input_callback(gui_get_layer(gui, GuiLayerIdMain), probe_callback<0>, &main_cb);
        gui_layer_add_input_callback(gui_get_layer(gui, GuiLayerIdBottom), probe_callback<1>, &bottom_cb);
        probe_widget(gui, GuiLayerIdSystem, GuiDisplayIdBack, &sys_back);
        Widget* hidden = probe_widget(gui, GuiLayerIdSystem, GuiDisplayIdFront, &sys_hidden);
        widget_set_visible(hidden, false);
        probe_widget(gui, GuiLayerIdSystem, GuiDisplayIdFront, &sys_front);
        gui_unlock(gui);

        // Nothing consumes: every layer in turn, widgets (front, then back) before callbacks.
        g_calls.clear();
        gui_fixture::press(InputKeyOk, InputTypeShort);
        EXPECT_EQ(g_calls, (std::vector<std::string>{"sys-front", "sys-back", "main-front", "main-back", "main-cb",
                                                     "bottom-cb"}));

        // Two consuming callbacks on Top: both called, newest first; the layers below see nothing.
        gui_lock(gui);
        gui_layer_add_input_callback(gui_get_layer(gui, GuiLayerIdTop), probe_callback<2>, &top_cb_old);
        gui_layer_add_input_callback(gui_get_layer(gui, GuiLayerIdTop), probe_callback<3>, &top_cb_new);
        gui_unlock(gui);
        g_calls.clear();
        gui_fixture::press(InputKeyOk, InputTypeShort);
        EXPECT_EQ(g_calls, (std::vector<std::string>{"sys-front", "sys-back", "top-cb-new", "top-cb-old"}));

        // A System widget that consumes: the other System widgets still get it, nothing else does.
        sys_front.consume = true;
        g_calls.clear();
        gui_fixture::press(InputKeyOk, InputTypeShort);
        EXPECT_EQ(g_calls, (std::vector<std::string>{"sys-front", "sys-back"}));
        sys_front.consume = false;

        // Removing: the first item with the function goes; an unknown function changes nothing.
        gui_lock(gui);
        gui_layer_remove_input_callback(gui_get_layer(gui, GuiLayerIdTop), probe_callback<3>);
        gui_layer_remove_input_callback(gui_get_layer(gui, GuiLayerIdTop), probe_callback<9>);
        gui_layer_remove_input_callback(gui_get_layer(gui, GuiLayerIdTop), probe_callback<2>);
        // The same function may sit on two layers.
        gui_layer_add_input_callback(gui_get_layer(gui, GuiLayerIdTop), probe_callback<1>, &bottom_cb);
        gui_unlock(gui);
        g_calls.clear();
        gui_fixture::press(InputKeyBack, InputTypeLong);
        EXPECT_EQ(g_calls, (std::vector<std::string>{"sys-front", "sys-back", "bottom-cb", "main-front", "main-back",
                                                     "main-cb", "bottom-cb"}));
    });
}

TEST(Gui, QueuedEventsAreAllHandledInOrder) {
    gui_fixture::run([](Gui* gui) {
        static std::vector<int> keys;
        gui_lock(gui);
        gui_layer_add_input_callback(
            gui_get_layer(gui, GuiLayerIdMain),
            [](const InputEvent* event, void*) {
                keys.push_back(event->key);
                return true;
            },
            nullptr);
        gui_unlock(gui);
        // More than the queue holds, published while the GUI thread cannot run: publishing waits.
        kelo_thread_set_current_priority(KeloThreadPriorityHighest);
        for (int i = 0; i < 20; i++) {
            InputEvent event{uint8_t(i % InputKeyMAX), InputTypeShort, 0, uint32_t(i)};
            kelo_pubsub_publish(static_cast<KeloPubSub*>(kelo_record_open(RECORD_INPUT_EVENTS)), &event);
        }
        kelo_thread_set_current_priority(KeloThreadPriorityNormal);
        kelo_delay_ms(1);
        ASSERT_EQ(keys.size(), 20u);
        for (int i = 0; i < 20; i++) EXPECT_EQ(keys[i], i % InputKeyMAX);
    });
}

TEST(Gui, RedrawsOnlyWhatWasInvalidated) {
    gui_fixture::run([](Gui* gui) {
        auto& frames = gui_fixture::frames();
        const int front = frames.front, back = frames.back;
        EXPECT_GE(front, 1);
        EXPECT_GE(back, 1);
        // Idle: no flush in 10 simulated seconds of 8 ms ticks.
        kelo_delay_ms(10000);
        EXPECT_EQ(frames.front, front);
        EXPECT_EQ(frames.back, back);

        // A change on the back display: one frame there, none on the front; the pixels arrive.
        gui_lock(gui);
        Widget* w = widget_alloc(gui_layer_get_root_widget(gui_get_layer(gui, GuiLayerIdMain), GuiDisplayIdBack));
        widget_set_size_content(w);
        widget_set_padding(w, 5, 5, 5, 5);
        widget_set_background_color(w, Color{.b = 0xFF, .g = 0xFF, .r = 0xFF, .a = 0xFF});
        gui_unlock(gui);
        kelo_delay_ms(100);
        EXPECT_EQ(frames.front, front);
        EXPECT_EQ(frames.back, back + 1);
        EXPECT_EQ(frames.back_last[0], 0xFF);
        EXPECT_EQ(frames.back_last[10 * 160 + 10], 0x00);
    });
}

// The contracts need no running service: a zero-filled record is a GUI without displays.
TEST(GuiDeathTest, BrokenContractsCrash) {
    static Gui gui{};
    static GuiLayer layer{};
    struct Case {
        std::function<void()> body;
        const char* message;
    };
    const Case cases[] = {
        {[] {
             gui_layer_add_input_callback(&layer, probe_callback<0>, nullptr);
             gui_layer_add_input_callback(&layer, probe_callback<0>, &gui);
         },
         "Gui: Callback already registered"},
        {[] { gui_get_layer(&gui, GuiLayerIdMax); }, "kelo_check failed"},
        {[] { gui_layer_get_root_widget(&layer, GuiDisplayIdMax); }, "kelo_check failed"},
        {[] { gui_get_layer(nullptr, GuiLayerIdTop); }, "kelo_check failed"},
        {[] { gui_layer_get_root_widget(nullptr, GuiDisplayIdBack); }, "kelo_check failed"},
        {[] { gui_layer_add_input_callback(&layer, nullptr, nullptr); }, "kelo_check failed"},
        {[] { gui_layer_remove_input_callback(nullptr, probe_callback<0>); }, "kelo_check failed"},
        {[] { gui_display_get_frame_buffer(&gui, GuiDisplayIdMax); }, "kelo_check failed"},
        {[] { gui_lock(nullptr); }, "kelo_check failed"},
    };
    for (const Case& c : cases) EXPECT_DEATH(c.body(), c.message);
}

}  // namespace
