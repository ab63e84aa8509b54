/*
 * Starts the GUI thread inside a storage run whose card image carries the fonts, then hands the
 * opened GUI record to the test body. The draw functions defined here stand in for the display
 * services and copy each frame into one shared Frames object. The font registry, the input channel
 * and both display records are set up before the GUI thread starts.
 */
#include "gui_fixture.h"

#include <font_registry.h>
#include <gtest/gtest.h>
#include <kelo_kernel.h>
#include <kelo_pubsub.h>
#include <kelo_record.h>
#include <kelo_thread.h>

#include <string>

#include "back_display.h"
#include "front_display.h"
#include "storage_fixture.h"

// The display services as the GUI sees them: a frame is taken and kept.
struct FrontDisplaySrv {
    int unused;
};
struct BackDisplaySrv {
    int unused;
};

extern "C" void front_display_draw(FrontDisplaySrv*, const uint8_t* frame) {
    auto& f = gui_fixture::frames();
    f.front++;
    // Copies 72 x 16 x 3 = 3456 bytes, so the test can read the frame even after the caller reuses
    // its buffer.
    f.front_last.assign(frame, frame + 72 * 16 * 3);
}

extern "C" void back_display_draw(BackDisplaySrv*, const uint8_t* frame) {
    auto& f = gui_fixture::frames();
    f.back++;
    f.back_last.assign(frame, frame + BACK_DISPLAY_WIDTH * BACK_DISPLAY_HEIGHT);
}

extern "C" uint32_t back_display_get_width(void) { return BACK_DISPLAY_WIDTH; }
extern "C" uint32_t back_display_get_height(void) { return BACK_DISPLAY_HEIGHT; }

namespace gui_fixture {
namespace {

// Set by run and read by press, so press needs a run in progress.
KeloPubSub* g_input_events = nullptr;

storage_fixture::Card card_with_fonts() {
    storage_fixture::Card card = storage_fixture::make_card(storage_fixture::Layout::Normal);
    const std::string at = "MTOOLS_SKIP_CHECK=1 MTOOLS_NO_VFAT=0 ";
    // mtools takes the number after @@ as a byte offset to the file system inside the image.
    const std::string image = card.image + "@@" + std::to_string(card.ext_offset);
    // mcopy needs the directories, so it runs only if mmd succeeds.
    auto made = storage_fixture::host(at + "mmd -i " + image + " ::/shared ::/shared/fonts && " + at + "mcopy -i " +
                                      image + " " FONT_DIR "/*.font ::/shared/fonts/");
    EXPECT_EQ(made.status, 0) << made.output;
    return card;
}

}  // namespace

Frames& frames() {
    static Frames f;
    return f;
}

bool run(const std::function<void(Gui*)>& body) {
    return storage_fixture::run(card_with_fonts(), [&](Storage*) {
        font_registry_startup();
        g_input_events = kelo_pubsub_alloc();
        kelo_record_create(RECORD_INPUT_EVENTS, g_input_events);
        // Static, so the addresses given to the records outlive this lambda.
        static FrontDisplaySrv front;
        static BackDisplaySrv back;
        kelo_record_create(RECORD_FRONT_DISPLAY, &front);
        kelo_record_create(RECORD_BACK_DISPLAY, &back);
        KeloThread* thread = kelo_thread_alloc_service("Gui", 8192, gui_srv, nullptr);
        kelo_thread_set_appid(thread, "gui");
        kelo_thread_start(thread);
        Gui* gui = static_cast<Gui*>(kelo_record_open(RECORD_GUI));
        // The first frames of both displays (the themes' black screens) are out.
        kelo_delay_ms(40);
        body(gui);
    });
}

void press(InputKey key, InputType type) {
    InputEvent event{uint8_t(key), uint8_t(type), 0, 0};
    kelo_pubsub_publish(g_input_events, &event);
    kelo_delay_ms(1);
}

}  // namespace gui_fixture
