// Helpers of the timer widgets' tests on the widget set's environment.
#pragma once

#include <gtest/gtest.h>
#include <input.h>
#include <widget.h>

#include <gfx/lv.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "widgets_env.h"

namespace nolt_widgets_test {

inline lv_obj_t* obj(Widget* widget) { return &widget->base; }

// The text of a label widget (its library label is its first child).
inline std::string label_text(lv_obj_t* label_widget) { return lv_label_get_text(lv_obj_get_child(label_widget, 0)); }

inline uint32_t hex(lv_color_t c) { return (uint32_t(c.red) << 16) | (uint32_t(c.green) << 8) | c.blue; }

inline uint32_t bg_color(lv_obj_t* o) { return hex(lv_obj_get_style_bg_color(o, LV_PART_MAIN)); }

inline uint32_t bg_grad_color(lv_obj_t* o) { return hex(lv_obj_get_style_bg_grad_color(o, LV_PART_MAIN)); }

inline bool key(Widget* widget, InputKey k, InputType type = InputTypeShort) {
    InputEvent event{uint8_t(k), uint8_t(type), 0, 0};
    return widget_input(widget, &event);
}

// Copies a file of the generated asset bundle onto the test card at the same path.
inline void copy_asset(widgets_env::Env& env, const std::string& path) {
    std::ifstream in(std::string(VANTREL_ASSET_BUNDLE_DIR) + path, std::ios::binary);
    ASSERT_TRUE(in.good()) << path;
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    widgets_env::write_file(env.storage, path, bytes);
}

}  // namespace nolt_widgets_test
