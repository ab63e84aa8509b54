/*
 * Runs graphics test code in a kernel task under virtual time and gives it displays, PNG files and
 * a drive that live in memory. run() keeps the body in a file-scope variable, and the task it
 * starts calls that body between lv_init and lv_deinit, so displays and the drive are set up from
 * inside the body. Drawing lands in a Display's frame vector, which pixel(), png_write() and
 * golden_check() then read. The tick and the drive are static state shared by all tests, so one
 * run must end before the next begins.
 */
#include "gfx_env.h"

#include <png.h>
#include <rtos.h>
#include <rtos_host.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

extern "C" {

// The device ends in the crash routine; a test sees the message and the process end.
void lv_assert_handler(const char* message) {
    fprintf(stderr, "crash: %s\n", message);
    fflush(stderr);
    abort();
}
}

namespace gfx_env {

namespace {

// Milliseconds, handed to the layer by tick_cb. Kernel time does not move it: run() sets it to
// 1000 and advance() adds to it.
uint32_t tick;
std::function<void()> test_body;
RtosTask main_tcb;
uint32_t main_stack[4096];

uint32_t tick_cb() { return tick; }

void log_cb(lv_log_level_t level, const char* line) {
    if (level >= LV_LOG_LEVEL_WARN) fputs(line, stderr);
}

// The tick source and log hook go in first, so lv_init already has both. Ending the scheduler
// comes last, as it lets rtos_scheduler_start() return in run().
void main_task(void*) {
    lv_tick_set_cb(tick_cb);
    lv_log_register_print_cb(log_cb);
    lv_init();
    test_body();
    lv_deinit();
    rtos_scheduler_end();
}

// The pixel pointer is unused because direct mode has already drawn into d->frame. Nothing is sent
// anywhere, so the buffer is reported ready at once and the layer need not wait.
void flush_cb(lv_display_t* disp, const lv_area_t* area, uint8_t*) {
    auto* d = static_cast<Display*>(lv_display_get_user_data(disp));
    d->flushes++;
    d->last_flush_area = *area;
    lv_display_flush_ready(disp);
}

}  // namespace

void run(std::function<void()> body) {
    tick = 1000;
    test_body = std::move(body);
    rtos_host_set_time_mode(RtosHostTimeVirtual);
    rtos_task_create_static(main_task, "Gui", 4096, nullptr, 16, main_stack, &main_tcb);
    rtos_scheduler_start();
}

uint32_t now() { return tick; }
// Moves the tick but runs no timers; a caller that wants animations to follow must call
// lv_timer_handler afterwards.
void advance(uint32_t ms) { tick += ms; }

Display* display_create(int32_t w, int32_t h, lv_color_format_t cf) {
    auto* d = new Display{};
    d->w = w;
    d->h = h;
    d->cf = cf;
    // Bytes of the whole frame: 72 x 16 RGB888 takes 3456, 160 x 80 L8 takes 12800. The display is
    // given the address of this storage, so the vector must not be resized while the display
    // exists.
    d->frame.assign(static_cast<size_t>(w * h) * lv_color_format_get_size(cf), 0);
    d->disp = lv_display_create(w, h);
    lv_display_set_user_data(d->disp, d);
    lv_display_set_flush_cb(d->disp, flush_cb);
    lv_display_set_color_format(d->disp, cf);
    lv_display_set_buffers(d->disp, d->frame.data(), nullptr, static_cast<uint32_t>(d->frame.size()),
                           LV_DISPLAY_RENDER_MODE_DIRECT);
    return d;
}

void display_delete(Display* d) {
    // The display goes first, as it still refers to d and to the frame that d owns.
    lv_display_delete(d->disp);
    delete d;
}

// x and y must lie inside the frame, as nothing checks them. A format other than L8 is read as
// three bytes, blue first: 0x30, 0x20, 0x10 gives 0x102030.
uint32_t pixel(const Display& d, int32_t x, int32_t y) {
    if (d.cf == LV_COLOR_FORMAT_L8) {
        uint32_t l = d.frame[static_cast<size_t>(y * d.w + x)];
        return l << 16 | l << 8 | l;
    }
    const uint8_t* p = &d.frame[static_cast<size_t>((y * d.w + x) * 3)];
    return static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[1]) << 8 | p[0];
}

namespace {

// Rows of the frame as PNG samples: RGB for RGB888 (the frame stores blue first), grey for L8.
std::vector<uint8_t> png_rows(const Display& d) {
    if (d.cf == LV_COLOR_FORMAT_L8) return d.frame;
    std::vector<uint8_t> out(d.frame.size());
    for (size_t i = 0; i + 2 < d.frame.size(); i += 3) {
        out[i] = d.frame[i + 2];
        out[i + 1] = d.frame[i + 1];
        out[i + 2] = d.frame[i];
    }
    return out;
}

bool png_read(const std::string& path, int32_t* w, int32_t* h, bool* grey, std::vector<uint8_t>* samples) {
    png_image image;
    memset(&image, 0, sizeof(image));
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&image, path.c_str())) return false;
    *grey = (image.format & PNG_FORMAT_FLAG_COLOR) == 0;
    image.format = *grey ? PNG_FORMAT_GRAY : PNG_FORMAT_RGB;
    samples->assign(PNG_IMAGE_SIZE(image), 0);
    if (!png_image_finish_read(&image, nullptr, samples->data(), 0, nullptr)) return false;
    *w = static_cast<int32_t>(image.width);
    *h = static_cast<int32_t>(image.height);
    return true;
}

}  // namespace

bool png_write(const std::string& path, const Display& d) {
    png_image image;
    memset(&image, 0, sizeof(image));
    image.version = PNG_IMAGE_VERSION;
    image.width = static_cast<png_uint_32>(d.w);
    image.height = static_cast<png_uint_32>(d.h);
    image.format = d.cf == LV_COLOR_FORMAT_L8 ? PNG_FORMAT_GRAY : PNG_FORMAT_RGB;
    std::vector<uint8_t> rows = png_rows(d);
    return png_image_write_to_file(&image, path.c_str(), 0, rows.data(), 0, nullptr) != 0;
}

std::string golden_check(const std::string& name, const Display& d) {
    std::string path = std::string(GFX_GOLDEN_DIR) + "/" + name + ".png";
    const char* update = getenv("GFX_UPDATE_GOLDENS");
    if (update != nullptr && strcmp(update, "1") == 0) {
        return png_write(path, d) ? "" : "cannot write " + path;
    }
    int32_t w = 0, h = 0;
    bool grey = false;
    std::vector<uint8_t> golden;
    if (!png_read(path, &w, &h, &grey, &golden)) return "cannot read " + path;
    // Equal size and format also mean equally long sample arrays, which keeps golden[i] in range
    // below.
    if (w != d.w || h != d.h || grey != (d.cf == LV_COLOR_FORMAT_L8)) return "size or format differs from " + path;
    std::vector<uint8_t> rows = png_rows(d);
    size_t bpp = grey ? 1 : 3;
    for (size_t i = 0; i < rows.size(); i++) {
        if (rows[i] != golden[i]) {
            std::string failed = "/tmp/" + name + ".actual.png";
            png_write(failed, d);
            // From sample index to pixel: in a 72-wide RGB frame, i = 232 is pixel 77, reported as
            // (5, 1).
            size_t px = i / bpp;
            return "first difference at (" + std::to_string(px % static_cast<size_t>(d.w)) + ", " +
                   std::to_string(px / static_cast<size_t>(d.w)) + "); this run's frame: " + failed;
        }
    }
    return "";
}

namespace {

// An open handle. data points at the vector inside memfs.files, so that entry must stay unchanged
// while the handle is open.
struct MemFile {
    const std::vector<uint8_t>* data;
    uint32_t pos;
};
MemFs memfs;
lv_fs_drv_t memfs_drv;

}  // namespace

MemFs& memfs_install() {
    memfs = MemFs{};
    lv_fs_drv_init(&memfs_drv);
    memfs_drv.letter = 'C';
    // Lambdas without captures convert to the plain function pointers of the driver, and they
    // reach the files through the static memfs. path arrives without "C:", so the map keys start
    // at the slash. A missing file returns before opens is counted, which keeps opens and closes
    // equal.
    memfs_drv.open_cb = [](lv_fs_drv_t*, const char* path, lv_fs_mode_t) -> void* {
        auto it = memfs.files.find(path);
        if (it == memfs.files.end()) return nullptr;
        memfs.opens++;
        return new MemFile{&it->second, 0};
    };
    memfs_drv.close_cb = [](lv_fs_drv_t*, void* f) {
        memfs.closes++;
        delete static_cast<MemFile*>(f);
        return LV_FS_RES_OK;
    };
    memfs_drv.read_cb = [](lv_fs_drv_t*, void* fp, void* buf, uint32_t btr, uint32_t* br) {
        auto* f = static_cast<MemFile*>(fp);
        // Cannot wrap, since reads and seeks keep pos within the size. At the end of the file it
        // is 0, and the read reports OK with 0 bytes.
        uint32_t left = static_cast<uint32_t>(f->data->size()) - f->pos;
        uint32_t n = btr < left ? btr : left;
        if (memfs.max_read != 0 && n > memfs.max_read) n = memfs.max_read;
        if (n > 0) memcpy(buf, f->data->data() + f->pos, n);
        f->pos += n;
        *br = n;
        return LV_FS_RES_OK;
    };
    memfs_drv.seek_cb = [](lv_fs_drv_t*, void* fp, uint32_t pos, lv_fs_whence_t whence) {
        auto* f = static_cast<MemFile*>(fp);
        uint32_t size = static_cast<uint32_t>(f->data->size());
        uint32_t base = whence == LV_FS_SEEK_SET ? 0 : (whence == LV_FS_SEEK_CUR ? f->pos : size);
        if (base + pos > size) return LV_FS_RES_INV_PARAM;
        f->pos = base + pos;
        return LV_FS_RES_OK;
    };
    memfs_drv.tell_cb = [](lv_fs_drv_t*, void* fp, uint32_t* pos) {
        *pos = static_cast<MemFile*>(fp)->pos;
        return LV_FS_RES_OK;
    };
    lv_fs_drv_register(&memfs_drv);
    return memfs;
}

std::vector<uint8_t> image_file(lv_color_format_t cf, uint32_t w, uint32_t h, uint32_t stride,
                                const std::vector<uint8_t>& data, uint16_t flags) {
    // Stored after the magic and format bytes as little-endian 16-bit values: flags at 2, width at
    // 4, height at 6, stride at 8, zero at 10. A stride of 480 becomes 0xE0, 0x01. Nothing is
    // checked against data, so tests can build files that contradict themselves.
    const uint32_t fields[] = {flags, w, h, stride, 0};
    std::vector<uint8_t> f(12 + data.size());
    f[0] = LV_IMAGE_HEADER_MAGIC;
    f[1] = static_cast<uint8_t>(cf);
    for (size_t i = 0; i < 5; i++) {
        f[2 + 2 * i] = static_cast<uint8_t>(fields[i]);
        f[3 + 2 * i] = static_cast<uint8_t>(fields[i] >> 8);
    }
    for (size_t i = 0; i < data.size(); i++) f[12 + i] = data[i];
    return f;
}

std::vector<uint8_t> png_file(uint32_t w, uint32_t h, const std::vector<uint8_t>& rgba) {
    png_image image;
    memset(&image, 0, sizeof(image));
    image.version = PNG_IMAGE_VERSION;
    image.width = w;
    image.height = h;
    image.format = PNG_FORMAT_RGBA;
    png_alloc_size_t size = 0;
    // With a null buffer libpng just reports the size needed. The second call writes the file and
    // updates size, hence the resize after it.
    png_image_write_to_memory(&image, nullptr, &size, 0, rgba.data(), 0, nullptr);
    std::vector<uint8_t> out(size);
    if (!png_image_write_to_memory(&image, out.data(), &size, 0, rgba.data(), 0, nullptr)) return {};
    out.resize(size);
    return out;
}

}  // namespace gfx_env
