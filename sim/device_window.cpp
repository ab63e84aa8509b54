#include "device_window.h"

#include "board_led_matrix_host.h"
#include "board_ssd1320_host.h"
#include "host_control.h"
#include "rtos_host.h"

#include <SDL.h>
#include <X11/Xlib.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <future>
#include <memory>
#include <thread>
#include <vector>

namespace {

using namespace device_window;

SDL_Window* g_window = nullptr;
// Set once the window is gone under us (destroyed by another client): nothing draws into it again.
std::atomic<bool> g_window_gone{false};

void report_answer(const char* line, bool last, void* context) {
    if (last && !std::strncmp(line, "error:", 6))
        fprintf(stderr, "vantrel-device: window: %s: %s\n", static_cast<const char*>(context), line);
}

void run_command(void* context) {
    auto* line = static_cast<std::string*>(context);
    host_control_execute(line->data(), line->size(), HostControlRun, report_answer, const_cast<char*>(line->c_str()));
    delete line;  // the rows used here answer at once, so the context is done with
}

// The same rows as the control socket's, on the simulated CPU, so a key never goes around the firmware.
void post(const char* command) { rtos_host_call(run_command, new std::string(command)); }

const char* key_button(SDL_Keycode key) {
    switch (key) {
        case SDLK_RETURN:
        case SDLK_KP_ENTER: return "ok";
        case SDLK_BACKSPACE: return "back";
        case SDLK_SPACE: return "start";
        default: return nullptr;
    }
}

void on_key(const SDL_KeyboardEvent& event) {
    if (event.repeat) return;  // the input service makes its own repeats from a held button
    bool down = event.type == SDL_KEYDOWN;
    SDL_Keycode key = event.keysym.sym;
    if (const char* button = key_button(key)) {
        post((std::string(down ? "press " : "release ") + button).c_str());
    } else if (down && key >= SDLK_1 && key <= SDLK_5) {
        post((std::string("switch ") + static_cast<char>('0' + (key - SDLK_1))).c_str());
    } else if (down && key == SDLK_DOWN) {
        post("encoder 1");  // the encoder's positive step is the next row, down a list
    } else if (down && key == SDLK_UP) {
        post("encoder -1");
    }
}

// Which pixels of an LED's square its disc covers: the same for every LED and frame.
struct LedMask {
    bool lit[kLedCell][kLedCell];
    constexpr LedMask() : lit() {
        for (uint32_t dy = 0; dy < kLedCell; dy++) {
            for (uint32_t dx = 0; dx < kLedCell; dx++) {
                int ex = 2 * static_cast<int>(dx) + 1 - static_cast<int>(kLedCell);  // twice the offset
                int ey = 2 * static_cast<int>(dy) + 1 - static_cast<int>(kLedCell);
                lit[dy][dx] = ex * ex + ey * ey <= static_cast<int>(4 * kLedRadius * kLedRadius);
            }
        }
    }
};
constexpr LedMask kLedMask;

void draw() {
    SDL_Surface* surface = SDL_GetWindowSurface(g_window);
    if (!surface) return;
    std::vector<uint8_t> front(BOARD_LED_MATRIX_CHANNELS);
    std::vector<uint8_t> back(BOARD_SSD1320_WIDTH * BOARD_SSD1320_HEIGHT);
    board_led_matrix_host_picture(front.data());
    board_ssd1320_host_picture(back.data());
    SDL_FillRect(surface, nullptr, SDL_MapRGB(surface->format, kBackground, kBackground, kBackground));
    if (SDL_MUSTLOCK(surface) && SDL_LockSurface(surface) != 0) return;
    auto put = [&](uint32_t x, uint32_t y, uint32_t colour) {
        if (x >= static_cast<uint32_t>(surface->w) || y >= static_cast<uint32_t>(surface->h)) return;
        auto* row = static_cast<uint8_t*>(surface->pixels) + y * static_cast<uint32_t>(surface->pitch);
        std::memcpy(row + x * surface->format->BytesPerPixel, &colour, surface->format->BytesPerPixel);
    };
    for (uint32_t r = 0; r < BOARD_LED_MATRIX_HEIGHT; r++) {
        for (uint32_t c = 0; c < BOARD_LED_MATRIX_WIDTH; c++) {
            const uint8_t* p = &front[(r * BOARD_LED_MATRIX_WIDTH + c) * 3];
            uint32_t colour = SDL_MapRGB(surface->format, p[0], p[1], p[2]);
            for (uint32_t dy = 0; dy < kLedCell; dy++) {
                for (uint32_t dx = 0; dx < kLedCell; dx++) {
                    if (kLedMask.lit[dy][dx]) put(kFrontX + c * kLedCell + dx, kFrontY + r * kLedCell + dy, colour);
                }
            }
        }
    }
    for (uint32_t y = 0; y < BOARD_SSD1320_HEIGHT; y++) {
        for (uint32_t x = 0; x < BOARD_SSD1320_WIDTH; x++) {
            uint8_t level = back[y * BOARD_SSD1320_WIDTH + x];
            uint32_t colour = SDL_MapRGB(surface->format, level, level, level);
            for (uint32_t d = 0; d < kOledScale * kOledScale; d++)
                put(kBackX + x * kOledScale + d % kOledScale, kBackY + y * kOledScale + d / kOledScale, colour);
        }
    }
    if (SDL_MUSTLOCK(surface)) SDL_UnlockSurface(surface);
    SDL_UpdateWindowSurface(g_window);
}

// A request on a window another client destroyed fails with BadWindow or BadDrawable; Xlib's own
// handler would end the process with status 1. The window is closed instead, as by its close button.
int on_x_error(Display*, XErrorEvent* event) {
    if (event->error_code != BadWindow && event->error_code != BadDrawable) {
        char text[128];
        XGetErrorText(event->display, event->error_code, text, sizeof(text));
        fprintf(stderr, "vantrel-device: window: X error: %s\n", text);
    }
    g_window_gone = true;
    return 0;
}

bool open_window(std::string* error) {
    // A display server only: SDL would otherwise fall back to drawing nowhere. SDL_VIDEODRIVER still wins.
    SDL_SetHint(SDL_HINT_VIDEODRIVER, "x11,wayland");
    if (SDL_Init(SDL_INIT_VIDEO) != 0) {
        *error = std::string("--window: cannot open a window: ") + SDL_GetError();
        return false;
    }
    g_window = SDL_CreateWindow(kTitle, SDL_WINDOWPOS_UNDEFINED, SDL_WINDOWPOS_UNDEFINED, kWidth, kHeight, 0);
    if (!g_window) {
        *error = std::string("--window: cannot open a window: ") + SDL_GetError();
        SDL_Quit();
        return false;
    }
    // After SDL's own set-up, which installs a handler of its own that ends in Xlib's.
    if (const char* driver = SDL_GetCurrentVideoDriver(); driver && !std::strcmp(driver, "x11"))
        XSetErrorHandler(on_x_error);
    return true;
}

// Every SDL call stays on this thread, the one that made the window; the pictures are read through
// the models' host access.
void serve(std::shared_ptr<std::promise<std::string>> opened) {
    std::string error;
    if (!open_window(&error)) {
        opened->set_value(error);
        return;
    }
    rtos_host_external_source_add();  // an idle device in virtual time waits for keys
    draw();
    opened->set_value("");
    while (!g_window_gone) {
        SDL_Event event;
        Uint32 next = SDL_GetTicks() + 33;
        while (!g_window_gone && SDL_WaitEventTimeout(&event, 33)) {
            if (event.type == SDL_QUIT) {
                post("quit");
            } else if (event.type == SDL_KEYDOWN || event.type == SDL_KEYUP) {
                on_key(event.key);
            } else if (event.type == SDL_MOUSEWHEEL && event.wheel.y != 0) {
                // SDL counts a turn away from the user as positive; towards the user is the next row.
                int away = event.wheel.direction == SDL_MOUSEWHEEL_FLIPPED ? -event.wheel.y : event.wheel.y;
                post(("encoder " + std::to_string(-away)).c_str());
            }
            if (SDL_TICKS_PASSED(SDL_GetTicks(), next)) break;
        }
        if (!g_window_gone) draw();
    }
    // The device quits; this thread makes no more calls on the window while it does.
    post("quit");
    for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
}

}  // namespace

bool device_window_start(std::string* error) {
    auto opened = std::make_shared<std::promise<std::string>>();
    std::future<std::string> result = opened->get_future();
    std::thread(serve, opened).detach();
    *error = result.get();
    return error->empty();
}
