// The canvas application as its clients see it: started by the loader over a table of the Canvas
// alone, on the GUI service with stand-in display services, driven through canvas_show_elements and
// canvas_delete_elements in virtual time. What it shows is read from the Main layer's widgets and from
// the frames the GUI hands to the display services.
#include <board_fixture.h>
#include <canvas_app.h>
#include <gui.h>
#include <image.h>
#include <kelo_hal_rtc.h>
#include <kelo_kernel.h>
#include <kelo_record.h>
#include <kelo_thread.h>
#include <loader.h>
#include <rtos_host.h>
#include <storage.h>
#include <widget_classes.h>

#include <gfx/lv.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "display_mirror.h"
#include "gui_fixture.h"

namespace {

constexpr const char* kImage = "/ext/shared/images/checkmark_front_8x8.image";
constexpr const char* kAnimation = "/ext/shared/animations/spinner_front_8x8.anim";
constexpr Color kWhite{0xFF, 0xFF, 0xFF, 0xFF};

// ---- elements (their texts are heap copies the array frees) ----

CanvasElement text(const char* id, const char* str, int16_t x = 0, int16_t y = 0, Align align = AlignDefault,
                   const char* font = CANVAS_FONT_BOLD_10) {
    CanvasElement e{};
    e.id = strdup(id);
    e.type = CanvasElementTypeText;
    e.x = x;
    e.y = y;
    e.align = align;
    e.text.text_str = strdup(str);
    e.text.font_path = strdup(font);
    e.text.color = kWhite;
    return e;
}

CanvasElement image(const char* id, int16_t x = 0, int16_t y = 0, Align align = AlignDefault) {
    CanvasElement e{};
    e.id = strdup(id);
    e.type = CanvasElementTypeImage;
    e.x = x;
    e.y = y;
    e.align = align;
    e.image.file_path = strdup(kImage);
    return e;
}

CanvasElement with_timeout(CanvasElement e, uint32_t seconds) {
    e.timeout = seconds;
    return e;
}

CanvasElement until(CanvasElement e, int64_t rtc_seconds) {
    e.display_until = rtc_seconds;
    return e;
}

CanvasElement on_back(CanvasElement e) {
    e.display = GuiDisplayIdBack;
    return e;
}

// ---- the application under test ----

struct Canvas {
    Gui* gui = nullptr;
    Loader* loader = nullptr;

    void start() {
        ASSERT_EQ(loader_start(loader, "Canvas", nullptr, nullptr), LoaderStatusOk);
        // Created once the application has built itself.
        kelo_record_open(RECORD_CANVAS);
        kelo_record_close(RECORD_CANVAS);
    }

    bool running() {
        KeloString* name = kelo_string_alloc();
        bool running = loader_get_application_name(loader, name);
        kelo_string_free(name);
        return running;
    }

    // Lets the loader see the end of an application that stopped itself.
    bool ended() {
        for(int i = 0; i < 100 && running(); i++) kelo_delay_ms(1);
        return !running();
    }

    // As the drawing endpoints call: holding the record for the call only.
    bool show(const char* owner, uint32_t priority, std::vector<CanvasElement> elements) {
        CanvasElementsArray array;
        canvas_elements_array_init(&array);
        for(CanvasElement& e : elements) *canvas_elements_array_push_new(&array) = e;
        EXPECT_TRUE(kelo_record_exists(RECORD_CANVAS)) << "the canvas is not running";
        bool shown = false;
        if(kelo_record_exists(RECORD_CANVAS)) {
            auto* canvas = static_cast<CanvasApp*>(kelo_record_open(RECORD_CANVAS));
            shown = canvas_show_elements(canvas, owner, priority, &array);
            kelo_record_close(RECORD_CANVAS);
        }
        canvas_elements_array_clear(&array);
        kelo_delay_ms(20); // the next frames are drawn
        return shown;
    }

    bool clear(const char* owner) {
        EXPECT_TRUE(kelo_record_exists(RECORD_CANVAS)) << "the canvas is not running";
        if(!kelo_record_exists(RECORD_CANVAS)) return false;
        auto* canvas = static_cast<CanvasApp*>(kelo_record_open(RECORD_CANVAS));
        bool cleared = canvas_delete_elements(canvas, owner);
        kelo_record_close(RECORD_CANVAS);
        return cleared;
    }

    Widget* root(GuiDisplayId display) {
        return gui_layer_get_root_widget(gui_get_layer(gui, GuiLayerIdMain), display);
    }

    // The elements on a display, in child order: a label's text, "[image]", "[animation]", "[countdown
    // TEXT]".
    std::string shown(GuiDisplayId display) {
        gui_lock(gui);
        std::string out = shown_locked(display);
        gui_unlock(gui);
        return out;
    }

    // The same with the GUI lock already held.
    std::string shown_locked(GuiDisplayId display) {
        std::string out;
        lv_obj_t* parent = &root(display)->base;
        for(uint32_t i = 0; i < lv_obj_get_child_count(parent); i++) {
            lv_obj_t* child = lv_obj_get_child(parent, int32_t(i));
            std::string item;
            if(lv_obj_check_type(child, &label_lvgl_class)) {
                item = lv_label_get_text(lv_obj_get_child(child, 0));
            } else if(lv_obj_check_type(child, &image_lvgl_class)) {
                item = "[image]";
            } else if(lv_obj_check_type(child, &anim_player_lvgl_class)) {
                item = "[animation]";
            } else if(lv_obj_check_type(child, &countdown_lvgl_class)) {
                item = std::string("[countdown ") + lv_label_get_text(lv_obj_get_child(child, 0)) + "]";
            } else {
                continue;
            }
            out += (out.empty() ? "" : " ") + item;
        }
        return out;
    }

    bool mirror_shown() {
        gui_lock(gui);
        bool visible = false;
        lv_obj_t* parent = &root(GuiDisplayIdBack)->base;
        for(uint32_t i = 0; i < lv_obj_get_child_count(parent); i++) {
            lv_obj_t* child = lv_obj_get_child(parent, int32_t(i));
            if(lv_obj_check_type(child, &display_mirror_lvgl_class)) {
                visible = !lv_obj_has_flag(child, LV_OBJ_FLAG_HIDDEN);
            }
        }
        gui_unlock(gui);
        return visible;
    }

    // Where the display's first element lies (the mirror is not one).
    lv_area_t first_area(GuiDisplayId display) {
        gui_lock(gui);
        lv_area_t area{};
        lv_obj_t* parent = &root(display)->base;
        for(uint32_t i = 0; i < lv_obj_get_child_count(parent); i++) {
            lv_obj_t* child = lv_obj_get_child(parent, int32_t(i));
            if(lv_obj_check_type(child, &display_mirror_lvgl_class)) continue;
            lv_obj_update_layout(child);
            lv_obj_get_coords(child, &area);
            break;
        }
        gui_unlock(gui);
        return area;
    }
};

std::vector<uint8_t> bundle_file(const std::string& path) {
    std::ifstream in(std::string(VANTREL_ASSET_BUNDLE_DIR) + path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_file(Storage* storage, const std::string& path, const std::vector<uint8_t>& data) {
    for(size_t slash = path.find('/', 5); slash != std::string::npos; slash = path.find('/', slash + 1)) {
        storage_simply_mkdir(storage, path.substr(0, slash).c_str());
    }
    File* file = storage_file_alloc(storage);
    ASSERT_TRUE(storage_file_open(file, path.c_str(), FSAM_WRITE, FSOM_CREATE_ALWAYS));
    EXPECT_EQ(storage_file_write(file, data.data(), data.size()), data.size());
    storage_file_close(file);
    storage_file_free(file);
}

// The GUI fixture with the loader, the image on the card and the canvas application started.
bool run(const std::function<void(Canvas&)>& body) {
    return gui_fixture::run([&](Gui* gui) {
        auto* storage = static_cast<Storage*>(kelo_record_open(RECORD_STORAGE));
        for(const char* path : {kImage, kAnimation}) {
            std::vector<uint8_t> bytes = bundle_file(path);
            ASSERT_FALSE(bytes.empty()) << path;
            write_file(storage, path, bytes);
        }
        kelo_record_close(RECORD_STORAGE);

        KeloThread* service = kelo_thread_alloc_service("LoaderSrv", 2048, loader_srv, nullptr);
        kelo_thread_start(service);
        Canvas canvas;
        canvas.gui = gui;
        canvas.loader = static_cast<Loader*>(kelo_record_open(RECORD_LOADER));
        canvas.start();
        body(canvas);
        if(canvas.running()) loader_stop(canvas.loader);
        EXPECT_TRUE(canvas.ended());
    });
}

// A firmware thread of its own, for a second client.
struct Client {
    std::function<void()> body;
    std::atomic<bool> done{false};
    static int32_t main(void* context) {
        auto* client = static_cast<Client*>(context);
        client->body();
        client->done = true;
        return 0;
    }
    explicit Client(std::function<void()> b) : body(std::move(b)) {
        KeloThread* thread = kelo_thread_alloc_ex("Client", 4096, main, this);
        kelo_thread_start(thread);
    }
    bool wait() {
        for(int i = 0; i < 1000 && !done; i++) kelo_delay_ms(1);
        return done;
    }
};

TEST(CanvasApp, UpdatesOwnersTypeClashesAndExpiredDates) {
    if(!run([](Canvas& c) {
           EXPECT_EQ(loader_get_priority(c.loader), 0u) << "the canvas starts at priority 0";
           EXPECT_TRUE(c.mirror_shown());

           // One owner, two updates: both shown, the priority follows.
           EXPECT_TRUE(c.show("one", 20, {text("a", "AAA")}));
           EXPECT_TRUE(c.show("one", 30, {text("b", "BBB", 0, 8)}));
           EXPECT_EQ(c.shown(GuiDisplayIdFront), "AAA BBB");
           EXPECT_EQ(loader_get_priority(c.loader), 30u);

           // Another owner starts on an empty canvas.
           EXPECT_TRUE(c.show("two", 40, {text("c", "CCC")}));
           EXPECT_EQ(c.shown(GuiDisplayIdFront), "CCC");
           EXPECT_EQ(loader_get_priority(c.loader), 40u);

           // An image's id sent as a text fails; the image stays and the rest of the array is not applied.
           EXPECT_TRUE(c.show("two", 40, {image("pic")}));
           EXPECT_FALSE(c.show("two", 40, {text("c", "NEW"), text("pic", "TXT"), text("later", "LATER")}));
           EXPECT_EQ(c.shown(GuiDisplayIdFront), "NEW [image]") << "the element before the clash was applied";

           // A date in the past removes the element and draws nothing.
           const int64_t now = kelo_hal_rtc_get_timestamp();
           EXPECT_TRUE(c.show("two", 40, {until(text("c", "GONE"), now - 1)}));
           EXPECT_EQ(c.shown(GuiDisplayIdFront), "[image]");
           EXPECT_TRUE(c.show("two", 40, {until(text("never", "NEVER"), now - 100)}));
           EXPECT_EQ(c.shown(GuiDisplayIdFront), "[image]");
           EXPECT_TRUE(c.running());
           // ... and when it was the last, the application ends.
           EXPECT_TRUE(c.show("two", 40, {until(image("pic"), now)}));
           EXPECT_TRUE(c.ended());
           EXPECT_EQ(c.shown(GuiDisplayIdFront), "");
           EXPECT_EQ(c.shown(GuiDisplayIdBack), "");
       }))
        return;
}

TEST(CanvasApp, LifetimesExpireAndAreRestartedOrDropped) {
    if(!run([](Canvas& c) {
           // Timeout 5, repeated at 3 s: the end moves from 5 s to 8 s.
           const uint32_t start = kelo_get_tick();
           EXPECT_TRUE(c.show("one", 10, {with_timeout(text("t", "TTT"), 5), text("keep", "KEEP")}));
           kelo_delay_ms(3000 - (kelo_get_tick() - start));
           EXPECT_TRUE(c.show("one", 10, {with_timeout(text("t", "TTT"), 5)}));
           kelo_delay_ms(7900 - (kelo_get_tick() - start));
           EXPECT_EQ(c.shown(GuiDisplayIdFront), "TTT KEEP") << "at 7.9 s";
           kelo_delay_ms(8100 - (kelo_get_tick() - start));
           EXPECT_EQ(c.shown(GuiDisplayIdFront), "KEEP") << "at 8.1 s";

           // A lifetime taken away by an update without one: the element stays.
           EXPECT_TRUE(c.show("one", 10, {with_timeout(text("t", "TTT"), 2)}));
           EXPECT_TRUE(c.show("one", 10, {text("t", "TTT")}));
           kelo_delay_ms(5000);
           EXPECT_EQ(c.shown(GuiDisplayIdFront), "KEEP TTT");

           // The last element's timeout ends the application.
           EXPECT_TRUE(c.clear(nullptr));
           EXPECT_TRUE(c.ended());
           c.start();
           EXPECT_TRUE(c.show("one", 10, {with_timeout(image("pic"), 1)}));
           kelo_delay_ms(1100);
           EXPECT_TRUE(c.ended());
       }))
        return;
}

TEST(CanvasApp, TheFourKindsOfElementAreDrawn) {
    if(!run([](Canvas& c) {
           CanvasElement animation{};
           animation.id = strdup("spin");
           animation.type = CanvasElementTypeAnimPlayer;
           animation.anim_player.file_path = strdup(kAnimation);
           animation.anim_player.section = strdup("default");
           animation.anim_player.flags = AnimFilePlayFlagLoop;
           CanvasElement scrolling = text("long", "A TEXT WIDER THAN ITS BOX", 20, 0);
           scrolling.text.width = 30;
           scrolling.text.scroll_rate_cpm = 600;
           CanvasElement countdown{};
           countdown.id = strdup("count");
           countdown.type = CanvasElementTypeCountdown;
           countdown.countdown.timestamp = kelo_hal_rtc_get_timestamp() + 65;
           countdown.countdown.color = kWhite;
           countdown.countdown.direction = CountdownDirectionTimeLeft;
           countdown.countdown.hours = CountdownShowHourWhenNonZero;
           EXPECT_TRUE(c.show("one", 10, {image("pic"), animation, scrolling, on_back(countdown)}));
           EXPECT_EQ(c.shown(GuiDisplayIdFront), "[image] [animation] A TEXT WIDER THAN ITS BOX");
           EXPECT_EQ(c.shown(GuiDisplayIdBack), "[countdown 01:05]");
           kelo_delay_ms(5000);
           EXPECT_EQ(c.shown(GuiDisplayIdBack), "[countdown 01:00]");

           gui_lock(c.gui);
           lv_obj_t* label = lv_obj_get_child(&c.root(GuiDisplayIdFront)->base, 2);
           lv_obj_update_layout(label);
           EXPECT_EQ(lv_obj_get_width(label), 30);
           EXPECT_EQ(lv_label_get_long_mode(lv_obj_get_child(label, 0)), LV_LABEL_LONG_SCROLL_CIRCULAR);
           gui_unlock(c.gui);
           // Without a rate: clipped.
           EXPECT_TRUE(c.show("one", 10, {text("long", "HI", 20, 0)}));
           gui_lock(c.gui);
           lv_obj_update_layout(label);
           EXPECT_EQ(lv_label_get_long_mode(lv_obj_get_child(label, 0)), LV_LABEL_LONG_CLIP);
           gui_unlock(c.gui);
       }))
        return;
}

// A date ten years ahead is far beyond what a timer of 32-bit milliseconds (49.7 days) holds. The test
// holds the GUI lock while the days pass, so the GUI's 8 ms tick does not wake the device for each of
// them, and lets it go 2^33 ms later, where the GUI's 32-bit tick arithmetic sees only the last moments.
TEST(CanvasApp, ADateTenYearsAheadOutlastsTheTimersLongestInterval) {
    if(!run([](Canvas& c) {
           const int64_t ten_years = int64_t(10) * 365 * 86400;
           EXPECT_TRUE(c.show("one", 10, {until(text("far", "FAR"), kelo_hal_rtc_get_timestamp() + ten_years)}));
           gui_lock(c.gui);
           const uint32_t held = kelo_get_tick();
           for(int day = 0; day < 50; day++) kelo_delay_ms(86400u * 1000u);
           EXPECT_EQ(c.shown_locked(GuiDisplayIdFront), "FAR") << "after 50 days";
           // 50 days are more than 2^32 ms: the tick's difference has wrapped once.
           const uint64_t elapsed = (1ull << 32) + uint32_t(kelo_get_tick() - held);
           // A little past it: the GUI's last tick before it blocked may have come after the lock was taken.
           kelo_delay_ms(uint32_t((1ull << 33) - elapsed) + 100u);
           gui_unlock(c.gui);
           EXPECT_EQ(c.shown(GuiDisplayIdFront), "FAR") << "after 99 days";
           EXPECT_TRUE(c.running());
       }))
        return;
}

TEST(CanvasApp, AnElementOnTheBackDisplayTakesTheMirrorsPlace) {
    if(!run([](Canvas& c) {
           EXPECT_TRUE(c.show("one", 10, {text("a", "AAA"), text("b", "BBB")}));
           EXPECT_TRUE(c.mirror_shown());
           // Moved: made again on the back display and placed by its size (148 x 80, centre 74, 40).
           EXPECT_TRUE(c.show("one", 10, {on_back(text("a", "AAA", 74, 40, AlignCenter))}));
           EXPECT_EQ(c.shown(GuiDisplayIdFront), "BBB");
           EXPECT_EQ(c.shown(GuiDisplayIdBack), "AAA");
           EXPECT_FALSE(c.mirror_shown());
           lv_area_t a = c.first_area(GuiDisplayIdBack);
           EXPECT_NEAR((a.x1 + a.x2 + 1) / 2.0, 74, 1.0);
           EXPECT_NEAR((a.y1 + a.y2 + 1) / 2.0, 40, 1.0);
           // Back to the front: the mirror returns.
           EXPECT_TRUE(c.show("one", 10, {text("a", "AAA")}));
           EXPECT_EQ(c.shown(GuiDisplayIdBack), "");
           EXPECT_TRUE(c.mirror_shown());
       }))
        return;
}

TEST(CanvasApp, ClearAnswersTheOwnerOrAnyoneWithoutAnId) {
    if(!run([](Canvas& c) {
           EXPECT_TRUE(c.show("one", 60, {on_back(text("a", "AAA"))}));
           EXPECT_FALSE(c.clear("two"));
           EXPECT_EQ(c.shown(GuiDisplayIdBack), "AAA");
           EXPECT_EQ(loader_get_priority(c.loader), 60u);
           EXPECT_TRUE(c.clear("one"));
           EXPECT_EQ(loader_get_priority(c.loader), 0u) << "read before the application has ended";
           EXPECT_TRUE(c.ended());

           c.start();
           EXPECT_TRUE(c.show("one", 60, {text("a", "AAA")}));
           EXPECT_TRUE(c.clear(nullptr));
           EXPECT_TRUE(c.ended());
           EXPECT_EQ(c.shown(GuiDisplayIdFront), "");
           EXPECT_EQ(c.shown(GuiDisplayIdBack), "");
       }))
        return;
}

TEST(CanvasApp, RequestsOfAStoppingApplicationAreAnsweredFalse) {
    if(!run([](Canvas& c) {
           EXPECT_TRUE(c.show("one", 10, {text("a", "AAA")}));
           // While the GUI lock is held here, the canvas is stuck in its Clear and the second client's
           // update waits in the queue behind it.
           auto* canvas = static_cast<CanvasApp*>(kelo_record_open(RECORD_CANVAS));
           bool cleared = false, shown = true;
           gui_lock(c.gui);
           Client first([&] { cleared = canvas_delete_elements(canvas, nullptr); });
           kelo_delay_ms(5);
           Client second([&] {
               CanvasElementsArray array;
               canvas_elements_array_init(&array);
               *canvas_elements_array_push_new(&array) = text("b", "BBB");
               shown = canvas_show_elements(canvas, "one", 10, &array);
               canvas_elements_array_clear(&array);
           });
           kelo_delay_ms(5);
           gui_unlock(c.gui);
           EXPECT_TRUE(first.wait());
           EXPECT_TRUE(second.wait());
           EXPECT_TRUE(cleared);
           EXPECT_FALSE(shown);

           // A request while the application waits for its record's holders to leave.
           CanvasElementsArray array;
           canvas_elements_array_init(&array);
           *canvas_elements_array_push_new(&array) = text("c", "CCC");
           EXPECT_FALSE(canvas_show_elements(canvas, "one", 10, &array));
           EXPECT_FALSE(canvas_delete_elements(canvas, nullptr));
           canvas_elements_array_clear(&array);
           EXPECT_TRUE(c.running()) << "it waits for this holder";
           kelo_record_close(RECORD_CANVAS);
           EXPECT_TRUE(c.ended());

           // A short Back ends it too.
           c.start();
           EXPECT_TRUE(c.show("one", 10, {text("a", "AAA")}));
           gui_fixture::press(InputKeyBack, InputTypeShort);
           EXPECT_TRUE(c.ended());
       }))
        return;
}

// The box of the lit pixels of the last front frame the GUI drew.
lv_area_t front_ink() {
    const std::vector<uint8_t>& frame = gui_fixture::frames().front_last;
    lv_area_t box{72, 16, -1, -1};
    for(int32_t y = 0; y < 16; y++) {
        for(int32_t x = 0; x < 72; x++) {
            const uint8_t* p = &frame[size_t(y * 72 + x) * 3];
            if(std::max({p[0], p[1], p[2]}) < 0x80) continue;
            box.x1 = std::min(box.x1, x);
            box.y1 = std::min(box.y1, y);
            box.x2 = std::max(box.x2, x);
            box.y2 = std::max(box.y2, y);
        }
    }
    return box;
}

std::string area_text(const lv_area_t& a) {
    return "(" + std::to_string(a.x1) + ", " + std::to_string(a.y1) + ") - (" + std::to_string(a.x2) + ", " +
           std::to_string(a.y2) + ")";
}

struct PlacementCase {
    const char* what;
    CanvasElement (*element)();
    const char* area; // of the widget on the front display
    const char* ink;  // of its lit pixels
};

TEST(CanvasApp, PlacementPutsTheAlignmentPointAtTheGivenPixel) {
    if(!run([](Canvas& c) {
           // clang-format off
           const PlacementCase cases[] = {
               {"image centred at (36, 8)", [] { return image("i", 36, 8, AlignCenter); },
                "(32, 4) - (39, 11)", "(32, 5) - (39, 10)"},
               {"image top left at (3, 2)", [] { return image("i", 3, 2, AlignTopLeft); },
                "(3, 2) - (10, 9)", "(3, 3) - (10, 8)"},
               {"image right at x 72", [] { return image("i", 72, 0, AlignTopRight); },
                "(64, 0) - (71, 7)", "(64, 1) - (71, 6)"},
               {"image bottom at y 16", [] { return image("i", 0, 16, AlignBottomLeft); },
                "(0, 8) - (7, 15)", "(0, 9) - (7, 14)"},
               {"image bottom right at (70, 15)", [] { return image("i", 70, 15, AlignBottomRight); },
                "(62, 7) - (69, 14)", "(62, 8) - (69, 13)"},
               // Bold: the ink's middle at the middle, its bottom on the last row (+2), its top on row 0 (-2).
               {"bold text centred at (36, 8)", [] { return text("t", "HELLO", 36, 8, AlignCenter); },
                "(19, 2) - (51, 13)", "(19, 4) - (50, 11)"},
               {"bold text at the bottom", [] { return text("t", "HELLO", 0, 16, AlignBottomLeft); },
                "(0, 6) - (32, 17)", "(0, 8) - (31, 15)"},
               {"bold text at the top", [] { return text("t", "HELLO", 0, 0, AlignTopLeft); },
                "(0, -2) - (32, 9)", "(0, 0) - (31, 7)"},
               // The small font's corrections: 0 at the bottom, -1 centred, -2 at the top, which its two
               // blank rows above the capitals take.
               {"small text at the bottom", [] { return text("t", "HELLO", 0, 16, AlignBottomLeft, CANVAS_FONT_REGULAR_5); },
                "(0, 8) - (19, 15)", "(0, 10) - (18, 14)"},
               {"small text centred", [] { return text("t", "HELLO", 36, 8, AlignCenter, CANVAS_FONT_REGULAR_5); },
                "(26, 3) - (45, 10)", "(26, 5) - (44, 9)"},
               {"small text at the top", [] { return text("t", "HELLO", 0, 0, AlignTopLeft, CANVAS_FONT_REGULAR_5); },
                "(0, -2) - (19, 5)", "(0, 0) - (18, 4)"},
               {"text right-aligned at x 72", [] { return text("t", "HELLO", 72, 8, AlignRightMid, CANVAS_FONT_REGULAR_7); },
                "(47, 3) - (71, 9)", "(47, 3) - (70, 8)"},
           };
           // clang-format on
           // An element on the back display keeps the canvas running while each case's element goes.
           EXPECT_TRUE(c.show("one", 10, {on_back(text("keep", "KEEP"))}));
           for(const PlacementCase& pc : cases) {
               SCOPED_TRACE(pc.what);
               CanvasElement element = pc.element();
               std::string id = element.id;
               EXPECT_TRUE(c.show("one", 10, {element}));
               EXPECT_EQ(area_text(c.first_area(GuiDisplayIdFront)), pc.area);
               EXPECT_EQ(area_text(front_ink()), pc.ink);
               EXPECT_TRUE(c.show("one", 10, {until(pc.element(), 1)}));
               EXPECT_EQ(c.shown(GuiDisplayIdFront), "");
           }
       }))
        return;
}

TEST(CanvasAppDeath, ATextInAnotherFontIsABrokenContract) {
    setenv("TMPDIR", std::filesystem::path(board_fixture::fresh_state_dir()).parent_path().c_str(), 1);
    EXPECT_EXIT(run([](Canvas& c) { c.show("one", 10, {text("a", "AAA", 0, 0, AlignDefault, "/ext/other.font")}); }),
                testing::ExitedWithCode(RtosHostExitHalt), "unknown text font");
}

} // namespace
