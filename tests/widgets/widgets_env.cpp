#include "widgets_env.h"

#include <board_png.h>
#include <font_registry.h>
#include <kelo_kernel.h>
#include <png.h>

#include <cstdlib>
#include <cstring>

#include "board_fixture.h"
#include "storage_fixture.h"

namespace widgets_env {

namespace {

void flush_cb(lv_display_t* disp, const lv_area_t*, uint8_t*) {
    static_cast<Display*>(lv_display_get_user_data(disp))->flushes++;
    lv_display_flush_ready(disp);
}

void display_init(Display& d, int32_t w, int32_t h, lv_color_format_t cf) {
    d.w = w;
    d.h = h;
    d.cf = cf;
    d.frame.assign(static_cast<size_t>(w * h) * lv_color_format_get_size(cf), 0);
    d.disp = lv_display_create(w, h);
    lv_display_set_user_data(d.disp, &d);
    lv_display_set_flush_cb(d.disp, flush_cb);
    lv_display_set_color_format(d.disp, cf);
    lv_display_set_buffers(d.disp, d.frame.data(), nullptr, static_cast<uint32_t>(d.frame.size()),
                           LV_DISPLAY_RENDER_MODE_DIRECT);
}

// Rows of 8-bit samples as a PNG holds them: RGB from the frame's blue, green, red.
std::vector<uint8_t> png_rows(const Display& d) {
    if(d.cf == LV_COLOR_FORMAT_L8) return d.frame;
    std::vector<uint8_t> rows(d.frame.size());
    for(size_t i = 0; i + 2 < d.frame.size(); i += 3) {
        rows[i] = d.frame[i + 2];
        rows[i + 1] = d.frame[i + 1];
        rows[i + 2] = d.frame[i];
    }
    return rows;
}

bool png_read(const std::string& path, int32_t* w, int32_t* h, bool* grey, std::vector<uint8_t>* samples) {
    png_image image;
    memset(&image, 0, sizeof(image));
    image.version = PNG_IMAGE_VERSION;
    if(!png_image_begin_read_from_file(&image, path.c_str())) return false;
    *grey = (image.format & PNG_FORMAT_FLAG_COLOR) == 0;
    image.format = *grey ? PNG_FORMAT_GRAY : PNG_FORMAT_RGB;
    samples->assign(PNG_IMAGE_SIZE(image), 0);
    if(!png_image_finish_read(&image, nullptr, samples->data(), 0, nullptr)) return false;
    *w = static_cast<int32_t>(image.width);
    *h = static_cast<int32_t>(image.height);
    return true;
}

bool png_write(const std::string& path, const Display& d) {
    std::vector<uint8_t> rows = png_rows(d);
    return board_png_write(path.c_str(), rows.data(), static_cast<uint32_t>(d.w), static_cast<uint32_t>(d.h),
                           d.cf != LV_COLOR_FORMAT_L8);
}

} // namespace

uint32_t Display::pixel(int32_t x, int32_t y) const {
    size_t i = static_cast<size_t>(y * w + x);
    if(cf == LV_COLOR_FORMAT_L8) return frame[i] * 0x010101u;
    return (uint32_t(frame[i * 3 + 2]) << 16) | (uint32_t(frame[i * 3 + 1]) << 8) | frame[i * 3];
}

bool run(const std::function<void(Env&)>& body) {
    storage_fixture::Card card = storage_fixture::make_card(storage_fixture::Layout::Normal);
    bool ran = storage_fixture::run(card, [&](Storage* storage) {
        font_registry_startup();
        lv_tick_set_cb(kelo_get_tick);
        lv_delay_set_cb(kelo_delay_ms);
        lv_init();
        Env env;
        env.storage = storage;
        lv_lock();
        // The front first: it is the default display, as in the GUI service.
        display_init(env.front, 72, 16, LV_COLOR_FORMAT_RGB888);
        display_init(env.back, 160, 80, LV_COLOR_FORMAT_L8);
        body(env);
        lv_display_delete(env.back.disp);
        lv_display_delete(env.front.disp);
        lv_unlock();
        lv_deinit();
    });
    storage_fixture::host("rm -rf " + card.dir);
    return ran;
}

void step(uint32_t ms) {
    // The GUI thread's 8 ms tick; the timer handler takes the lock itself.
    lv_unlock();
    for(uint32_t t = 0; t < ms; t += 8) {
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
    for(size_t slash = path.find('/', 5); slash != std::string::npos; slash = path.find('/', slash + 1)) {
        storage_simply_mkdir(storage, path.substr(0, slash).c_str());
    }
    File* file = storage_file_alloc(storage);
    bool opened = storage_file_open(file, path.c_str(), FSAM_WRITE, FSOM_CREATE_ALWAYS);
    if(opened) storage_file_write(file, data.data(), data.size());
    storage_file_close(file);
    storage_file_free(file);
    if(!opened) abort();
}

std::string golden_check(const std::string& name, const Display& d) {
    std::string path = std::string(WIDGETS_GOLDEN_DIR) + "/" + name + ".png";
    const char* update = getenv("WIDGETS_UPDATE_GOLDENS");
    if(update != nullptr && strcmp(update, "1") == 0) return png_write(path, d) ? "" : "cannot write " + path;
    int32_t w = 0, h = 0;
    bool grey = false;
    std::vector<uint8_t> golden;
    if(!png_read(path, &w, &h, &grey, &golden)) return "cannot read " + path;
    if(w != d.w || h != d.h || grey != (d.cf == LV_COLOR_FORMAT_L8)) return "size or format differs from " + path;
    std::vector<uint8_t> rows = png_rows(d);
    for(size_t i = 0; i < rows.size(); i++) {
        if(rows[i] != golden[i]) {
            std::string failed = "/tmp/" + name + ".actual.png";
            png_write(failed, d);
            size_t px = i / (grey ? 1 : 3);
            return "first difference at (" + std::to_string(px % size_t(d.w)) + ", " +
                   std::to_string(px / size_t(d.w)) + "); this run's frame: " + failed;
        }
    }
    return "";
}

} // namespace widgets_env
