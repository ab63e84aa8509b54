/*
 * Gives a test body the storage service, the graphics library and two in-memory displays, and
 * compares what was drawn with stored PNG images. run builds these in order, hands the body an Env
 * that lives on its own stack, and takes them down afterwards. The body holds the GUI lock
 * throughout, and step gives it up just while timers run. A frame is drawn by refresh or by the
 * timers under step; golden_check then converts it to PNG sample order, the same conversion used
 * when an image is written. install_themes has to come before the body creates widgets.
 */
#include "widgets_env.h"

#include <board_png.h>
#include <font_registry.h>
#include <kelo_kernel.h>
#include <lv_kelo_storage.h>
#include <lv_theme_nolt.h>
#include <png.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "board_fixture.h"
#include "storage_fixture.h"

namespace widgets_env {

namespace {

// Rows of 8-bit samples as a PNG holds them: RGB from the frame's blue, green, red.
std::vector<uint8_t> png_rows(const Display& d) {
    // An L8 frame already has one grey byte per pixel in row order, so it goes out unchanged.
    if(d.cf == LV_COLOR_FORMAT_L8) return d.frame;
    std::vector<uint8_t> rows(d.frame.size());
    // The bound stops before a group of fewer than three bytes. A 72 x 16 frame has 3456 bytes, so
    // the last group starts at 3453.
    for(size_t i = 0; i + 2 < d.frame.size(); i += 3) {
        rows[i] = d.frame[i + 2];
        rows[i + 1] = d.frame[i + 1];
        rows[i + 2] = d.frame[i];
    }
    return rows;
}

// Reads in libpng's two stages: the header first, which tells grey from colour, then the samples
// in the layout chosen from it. The width and height are set only on success, while grey may be
// set even when the result is false.
bool png_read(const std::string& path, int32_t* w, int32_t* h, bool* grey, std::vector<uint8_t>* samples) {
    png_image image;
    // libpng wants the structure zeroed and its version set before the first call.
    memset(&image, 0, sizeof(image));
    image.version = PNG_IMAGE_VERSION;
    if(!png_image_begin_read_from_file(&image, path.c_str())) return false;
    *grey = (image.format & PNG_FORMAT_FLAG_COLOR) == 0;
    image.format = *grey ? PNG_FORMAT_GRAY : PNG_FORMAT_RGB;
    // PNG_IMAGE_SIZE depends on the format set just above: 72 x 16 pixels take 3456 bytes as RGB
    // and 1152 as grey.
    samples->assign(PNG_IMAGE_SIZE(image), 0);
    // Row stride 0 means rows packed without padding, as png_rows makes them. libpng releases its
    // own state here, also on failure.
    if(!png_image_finish_read(&image, nullptr, samples->data(), 0, nullptr)) return false;
    *w = static_cast<int32_t>(image.width);
    *h = static_cast<int32_t>(image.height);
    return true;
}

// The colour argument uses the same L8 test as png_rows, so the flag and the sample layout agree.
bool png_write(const std::string& path, const Display& d) {
    std::vector<uint8_t> rows = png_rows(d);
    return board_png_write(path.c_str(), rows.data(), static_cast<uint32_t>(d.w), static_cast<uint32_t>(d.h),
                           d.cf != LV_COLOR_FORMAT_L8);
}

} // namespace

uint32_t Display::pixel(int32_t x, int32_t y) const {
    // The caller keeps x and y inside the display, as nothing checks them here. At width 160,
    // pixel (3, 2) is index 323.
    size_t i = static_cast<size_t>(y * w + x);
    if(cf == LV_COLOR_FORMAT_L8) return frame[i] * 0x010101u;
    // Blue comes first in memory: bytes 10 20 30 (hex) give 0x302010.
    return (uint32_t(frame[i * 3 + 2]) << 16) | (uint32_t(frame[i * 3 + 1]) << 8) | frame[i * 3];
}

bool run(const std::function<void(Env&)>& body) {
    storage_fixture::Card card = storage_fixture::make_card(storage_fixture::Layout::Normal);
    bool ran = storage_fixture::run(card, [&](Storage* storage) {
        font_registry_startup();
        // The library takes its time from the kernel's tick, so the time passed by step is what
        // its timers see.
        lv_tick_set_cb(kelo_get_tick);
        lv_delay_set_cb(kelo_delay_ms);
        lv_init();
        Env env;
        env.storage = storage;
        lv_lock();
        // The front first: it is the default display, as in the GUI service.
        memory_display_init(env.front, 72, 16, LV_COLOR_FORMAT_RGB888);
        memory_display_init(env.back, 160, 80, LV_COLOR_FORMAT_L8);
        body(env);
        // The displays go while env, which owns their frames, is still alive and the library is
        // still up.
        lv_display_delete(env.back.disp);
        lv_display_delete(env.front.disp);
        lv_unlock();
        lv_deinit();
    });
    storage_fixture::host("rm -rf " + card.dir);
    return ran;
}

void keep_child_folders() {
    // One folder serves the whole process: the first call makes it and later calls just set TMPDIR
    // to it again. Child processes inherit the variable.
    static std::string parent;
    if(parent.empty()) parent = std::filesystem::path(board_fixture::fresh_state_dir()).parent_path().string();
    setenv("TMPDIR", parent.c_str(), 1);
}

// Call with the GUI lock held; it is held again on return.
void step(uint32_t ms) {
    // The GUI thread's 8 ms tick; the timer handler takes the lock itself.
    lv_unlock();
    for(uint32_t t = 0; t < ms; t += 8) {
        // The last tick is cut so that exactly ms pass: 20 becomes 8, 8 and 4.
        kelo_delay_tick(ms - t < 8 ? ms - t : 8); // ticks are milliseconds
        lv_timer_periodic_handler();
    }
    lv_lock();
}

void refresh(Env& env) {
    lv_display_refresh(env.front.disp);
    lv_display_refresh(env.back.disp);
}

void write_file(Storage* storage, const std::string& path, const std::vector<uint8_t>& data) {
    // The search starts after "/ext/", so the mount point itself is not made.
    // "/ext/shared/fonts/a.font" makes /ext/shared, then /ext/shared/fonts.
    for(size_t slash = path.find('/', 5); slash != std::string::npos; slash = path.find('/', slash + 1)) {
        storage_simply_mkdir(storage, path.substr(0, slash).c_str());
    }
    File* file = storage_file_alloc(storage);
    bool opened = storage_file_open(file, path.c_str(), FSAM_WRITE, FSOM_CREATE_ALWAYS);
    if(opened) storage_file_write(file, data.data(), data.size());
    storage_file_close(file);
    storage_file_free(file);
    // A file that cannot be opened ends the process, so callers have no result to check.
    if(!opened) abort();
}

void install_themes(Env& env) {
    for(const auto& entry : std::filesystem::directory_iterator(WIDGETS_FONT_DIR)) {
        if(entry.path().extension() != ".font") continue;
        std::ifstream in(entry.path(), std::ios::binary);
        // The stream buffer iterators copy raw bytes, whitespace included. The extra parentheses
        // keep this from being parsed as a function declaration.
        std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        write_file(env.storage, "/ext/shared/fonts/" + entry.path().filename().string(), bytes);
    }
    lv_storage_driver_init();
    lv_display_set_theme(env.front.disp, lv_theme_front_alloc(env.front.disp));
    lv_display_set_theme(env.back.disp, lv_theme_back_alloc(env.back.disp));
}

std::string golden_check(const std::string& name, const Display& d) {
    std::string path = std::string(WIDGETS_GOLDEN_DIR) + "/" + name + ".png";
    const char* update = getenv("WIDGETS_UPDATE_GOLDENS");
    // Update mode returns before any read, so a golden that does not exist yet can be made this
    // way.
    if(update != nullptr && strcmp(update, "1") == 0) return png_write(path, d) ? "" : "cannot write " + path;
    int32_t w = 0, h = 0;
    bool grey = false;
    std::vector<uint8_t> golden;
    if(!png_read(path, &w, &h, &grey, &golden)) return "cannot read " + path;
    // Equal size and format also give both sample buffers the same length, which the loop below
    // relies on when it indexes golden.
    if(w != d.w || h != d.h || grey != (d.cf == LV_COLOR_FORMAT_L8)) return "size or format differs from " + path;
    std::vector<uint8_t> rows = png_rows(d);
    for(size_t i = 0; i < rows.size(); i++) {
        if(rows[i] != golden[i]) {
            std::string failed = "/tmp/" + name + ".actual.png";
            png_write(failed, d);
            // i counts samples, not pixels. On the 72-pixel-wide colour display, sample 226
            // belongs to pixel 75, reported as (3, 1).
            size_t px = i / (grey ? 1 : 3);
            return "first difference at (" + std::to_string(px % size_t(d.w)) + ", " +
                   std::to_string(px / size_t(d.w)) + "); this run's frame: " + failed;
        }
    }
    return "";
}

} // namespace widgets_env
