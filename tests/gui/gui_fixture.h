// The GUI service on the storage service over the card model, with the build's fonts on the card, the
// font registry, an "input_events" channel the test publishes on, and stand-ins for the two display
// services that count and keep the frames they are given.
//
//   if(!gui_fixture::run([](Gui* gui) { ... })) return;  // the body runs in a thread "Test"
//
// As with the storage fixture, a run that is not the first of its process runs again in a child.
#pragma once

#include <gui.h>

#include <cstdint>
#include <functional>
#include <vector>

namespace gui_fixture {

struct Frames {
    int front = 0;
    int back = 0;
    std::vector<uint8_t> front_last;  // 72 x 16 x 3, blue green red
    std::vector<uint8_t> back_last;   // 160 x 80 grey
};
Frames& frames();

bool run(const std::function<void(Gui*)>& body);

// Publishes one event on "input_events" and lets the GUI thread handle it.
void press(InputKey key, InputType type);

}  // namespace gui_fixture
