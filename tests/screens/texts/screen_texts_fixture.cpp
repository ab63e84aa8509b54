// The text lines of a display, laid out as the renderer draws them (see the header).
#include "screen_texts_fixture.h"

#include <gfx/lv.h>
#include <stdio.h>
#include <string.h>

#include <string>
#include <utility>
#include <vector>

#include "cli.h"
#include "gfx_private.h"
#include "gui.h"
#include "kelo_record.h"

namespace {

const char* mode_name(lv_label_long_mode_t mode) {
    switch(mode) {
        case LV_LABEL_LONG_WRAP: return "wrap";
        case LV_LABEL_LONG_DOT: return "dot";
        case LV_LABEL_LONG_SCROLL: return "scroll";
        case LV_LABEL_LONG_SCROLL_CIRCULAR: return "circular";
        default: return "clip";
    }
}

bool is_word_char(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// What a parent's edge does to a line cut there: content scrolled past that edge, or a fixed edge.
char cut_kind(const lv_obj_t* by, bool top) {
    if(by == nullptr) return 'f';
    bool scrollable = lv_obj_has_flag(by, LV_OBJ_FLAG_SCROLLABLE) && (by->scroll_dir & LV_DIR_VER) != 0;
    if(!scrollable) return 'f';
    int32_t beyond = top ? by->scroll_y : gfx::obj_scroll_max_y(by) - by->scroll_y;
    return beyond > 0 ? 's' : 'f';
}

// The list or view the label belongs to (the innermost one), "-" for none.
const char* owner_name(const lv_obj_t* label) {
    static const char* const kOwners[] = {"widget-menu",          "widget-submenu",   "widget-dialog",
                                          "widget-var-item-list", "widget-anim-menu", "widget-status-view"};
    for(const lv_obj_t* o = lv_obj_get_parent(label); o != nullptr; o = lv_obj_get_parent(o)) {
        const char* name = lv_obj_get_class(o)->name;
        for(const char* owner : kOwners)
            if(name != nullptr && strcmp(name, owner) == 0) return owner;
    }
    return "-";
}

// The application chose the label's text colour itself (a local style), not the theme.
bool own_text_color(const lv_obj_t* label) {
    for(uint32_t i = 0; i < label->style_cnt; i++) {
        lv_style_value_t v;
        if(label->styles[i].is_local && lv_style_get_prop(label->styles[i].style, LV_STYLE_TEXT_COLOR, &v)) return true;
    }
    return false;
}

// The lines of one walk, and what is drawn over them later: opaque boxes and frozen copies of the
// display, by their place in the drawing order.
struct Line {
    int order;
    lv_area_t ink;
    std::string head, rest;
};
struct Cover {
    int order;
    lv_area_t area;
};
std::vector<Line> g_lines;
std::vector<Cover> g_covers;
int g_order = 0;

bool covers(const lv_obj_t* obj) {
    const char* name = lv_obj_get_class(obj)->name;
    if(name != nullptr && strcmp(name, "widget-snap-image") == 0) return true;
    return lv_obj_get_style_bg_opa(obj, LV_PART_MAIN) == LV_OPA_COVER &&
           lv_obj_get_style_opa(obj, LV_PART_MAIN) == LV_OPA_COVER && lv_obj_get_parent(obj) != nullptr;
}

void put_line(int label_number, const lv_obj_t* label, const char* line, uint32_t len, int32_t x, int32_t y,
              const lv_font_t* font, int32_t letter_space, uint32_t flags, bool word_break, const lv_area_t& clip,
              const lv_area_t& own, bool focused) {
    int32_t line_h = lv_font_get_line_height(font);
    int32_t base = y + line_h - font->base_line;
    lv_area_t ink{INT32_MAX, INT32_MAX, INT32_MIN, INT32_MIN};
    std::vector<std::pair<int32_t, int32_t>> lit;
    std::vector<bool> recoloured;  // per lit pixel: drawn in a markup span's colour
    gfx::TextState state{};
    uint32_t i = 0;
    std::string text;
    while(i < len) {
        if(flags & LV_TEXT_FLAG_RECOLOR) {
            uint32_t skip = gfx::text_markup(line, i, len, &state);
            if(skip > 0) {
                i += skip;
                continue;
            }
        }
        uint32_t from = i;
        uint32_t letter = lv_text_encoded_next(line, &i);
        text.append(line + from, i - from);
        uint32_t j = i;
        uint32_t next_letter = i < len ? lv_text_encoded_next(line, &j) : 0;
        lv_font_glyph_dsc_t g;
        if(lv_font_get_glyph_dsc(font, &g, letter, next_letter) && g.box_w > 0 && g.box_h > 0) {
            const uint8_t* bmp = g.resolved_font->get_glyph_bitmap(g.resolved_font, &g);
            int32_t gx = x + g.ofs_x, gy = base - g.ofs_y - g.box_h;
            for(int32_t row = 0; bmp != nullptr && row < g.box_h; row++) {
                for(int32_t col = 0; col < g.box_w; col++) {
                    if(bmp[row * g.box_w + col] == 0) continue;
                    lit.emplace_back(gx + col, gy + row);
                    recoloured.push_back(state.in_span);
                    if(gx + col < ink.x1) ink.x1 = gx + col;
                    if(gx + col > ink.x2) ink.x2 = gx + col;
                    if(gy + row < ink.y1) ink.y1 = gy + row;
                    if(gy + row > ink.y2) ink.y2 = gy + row;
                }
            }
        }
        x += g.adv_w + letter_space;
    }
    if(ink.x1 > ink.x2) return;  // blanks only
    // Which parent cut the ink at the top and at the bottom, the innermost one first.
    const lv_obj_t* top_by = nullptr;
    const lv_obj_t* bottom_by = nullptr;
    for(const lv_obj_t* o = lv_obj_get_parent(label); o != nullptr; o = lv_obj_get_parent(o)) {
        if(top_by == nullptr && o->coords.y1 > ink.y1) top_by = o;
        if(bottom_by == nullptr && o->coords.y2 < ink.y2) bottom_by = o;
    }
    char top = own.y1 > ink.y1 ? 'f' : clip.y1 > ink.y1 ? cut_kind(top_by, true) : '-';
    char bottom = own.y2 < ink.y2 ? 'f' : clip.y2 < ink.y2 ? cut_kind(bottom_by, false) : '-';
    // The glyphs' pixels in the ink box, a row of hex digits per pixel row (the leftmost in the
    // highest bit of the first digit).
    int32_t w = ink.x2 - ink.x1 + 1, digits = (w + 3) / 4;
    auto pixel_rows = [&](bool themed_only) {
        std::string bits;
        for(int32_t row = ink.y1; row <= ink.y2; row++) {
            std::vector<uint8_t> nibbles((size_t)digits, 0);
            for(size_t k = 0; k < lit.size(); k++) {
                const auto& [px, py] = lit[k];
                if(py == row && !(themed_only && recoloured[k]))
                    nibbles[(size_t)((px - ink.x1) / 4)] |= (uint8_t)(8 >> ((px - ink.x1) % 4));
            }
            if(row != ink.y1) bits += '/';
            for(uint8_t n : nibbles) bits += "0123456789abcdef"[n];
        }
        return bits;
    };
    const std::string bits = pixel_rows(false);
    const std::string themed = own_text_color(label) ? std::string("-") : pixel_rows(true);
    // The object whose style the label's text colour comes from: the label's parent (the row, the
    // label widget), and the states the theme styles that parent by.
    const lv_obj_t* row_obj = lv_obj_get_parent(label);
    const char* row_state = lv_obj_has_state(row_obj, LV_STATE_EDITED)    ? "e"
                            : lv_obj_has_state(row_obj, LV_STATE_FOCUSED) ? "f"
                                                                          : "-";
    char head[160];
    snprintf(head, sizeof(head), "T %d %s:%u %d %d %d %d %d %d %d %d %d %d %d %d %d %c %c %d", label_number,
             mode_name(lv_label_get_long_mode(label)), (unsigned)lv_obj_get_style_anim_duration(label, LV_PART_MAIN),
             focused ? 1 : 0, (int)ink.x1, (int)ink.y1, (int)ink.x2,
             (int)ink.y2, (int)clip.x1, (int)clip.y1, (int)clip.x2, (int)clip.y2, (int)own.x1, (int)own.y1,
             (int)own.x2, (int)own.y2, top, bottom, word_break ? 1 : 0);
    g_lines.push_back({g_order, ink, std::string(head),
                       std::string(lv_obj_get_class(label)->name) + "@" + owner_name(label) + " " +
                           lv_obj_get_class(row_obj)->name + "@" + row_state + " " + bits + " " + themed + "|" + text});
}

int g_labels = 0;

void put_label(const lv_obj_t* label, const lv_area_t& parents_clip, bool focused) {
    const char* text = lv_label_get_text(label);
    if(text == nullptr || lv_obj_get_style_text_opa(label, LV_PART_MAIN) == LV_OPA_TRANSP) return;
    lv_label_long_mode_t mode = lv_label_get_long_mode(label);
    lv_area_t box;
    gfx::obj_content_box(label, &box);
    // What the label itself cuts: its own area, and its content box but in the wrap mode.
    const lv_area_t own = mode == LV_LABEL_LONG_WRAP ? label->coords : box;
    const lv_font_t* font = lv_obj_get_style_text_font(label, LV_PART_MAIN);
    if(font == nullptr) font = LV_FONT_DEFAULT;
    int32_t letter_space = lv_obj_get_style_text_letter_space(label, LV_PART_MAIN);
    int32_t line_space = lv_obj_get_style_text_line_space(label, LV_PART_MAIN);
    lv_text_align_t align = (lv_text_align_t)lv_obj_get_style_text_align(label, LV_PART_MAIN);
    // Recolour markup is only used with '#' in the text; measured either way the same without one.
    uint32_t flags = strchr(text, '#') != nullptr ? LV_TEXT_FLAG_RECOLOR : 0;
    bool one_line = mode == LV_LABEL_LONG_SCROLL || mode == LV_LABEL_LONG_SCROLL_CIRCULAR || mode == LV_LABEL_LONG_CLIP;
    if(one_line) flags |= LV_TEXT_FLAG_EXPAND;
    int32_t box_w = lv_area_get_width(&box);
    int32_t box_h = lv_area_get_height(&box);
    int32_t line_h = lv_font_get_line_height(font);
    int32_t shown_lines = INT32_MAX;
    if(mode == LV_LABEL_LONG_DOT) {
        // The lines past the box are left out, the last one shown ends in dots.
        shown_lines = (box_h + line_space) / (line_h + line_space);
        if(shown_lines < 1) shown_lines = 1;
    }
    // A moving text moves all its lines, from the left edge, as far as its widest line needs.
    lv_point_t size;
    lv_text_get_size_ex(&size, text, font, letter_space, line_space, LV_COORD_MAX, flags);
    bool moving = (mode == LV_LABEL_LONG_SCROLL || mode == LV_LABEL_LONG_SCROLL_CIRCULAR) && size.x > box_w;
    int32_t offset = lv_label_get_scroll_offset(label);
    int number = g_labels++;
    uint32_t start = 0, total = (uint32_t)strlen(text);
    gfx::TextState state{};
    int32_t y = box.y1;
    for(int32_t n = 0; n < shown_lines; n++) {
        uint32_t next = 0;
        gfx::TextState line_state = state;
        uint32_t len = gfx::text_next_line(text, start, font, letter_space, (flags & LV_TEXT_FLAG_EXPAND) ? LV_COORD_MAX : box_w,
                                           &next, flags, &state);
        gfx::TextState width_state = line_state;
        int32_t w = gfx::text_width(text + start, len, font, letter_space, flags, &width_state);
        int32_t x = box.x1;
        if(moving) {
            x -= offset;
        } else if(align == LV_TEXT_ALIGN_CENTER) {
            x += (box_w - w) / 2;
        } else if(align == LV_TEXT_ALIGN_RIGHT) {
            x += box_w - w;
        }
        // A wrap inside a word: the line ends in a letter and the next begins with one.
        bool word_break = next < total && next > start && text[next - 1] != '\n' && text[next - 1] != ' ' &&
                          is_word_char(text[next - 1]) && is_word_char(text[next]);
        put_line(number, label, text + start, len, x, y, font, letter_space, flags, word_break, parents_clip, own,
                 focused);
        y += line_h + line_space;
        if(next >= total || next == start) break;
        start = next;
    }
}

void walk(const lv_obj_t* obj, const lv_area_t& clip_in, bool focused) {
    if(lv_obj_has_flag(obj, LV_OBJ_FLAG_HIDDEN) || lv_obj_get_style_opa(obj, LV_PART_MAIN) == LV_OPA_TRANSP) return;
    focused = focused || lv_obj_has_state(obj, LV_STATE_FOCUSED);
    g_order++;
    if(lv_obj_has_class(obj, &lv_label_class)) put_label(obj, clip_in, focused);
    lv_area_t clip;
    if(!gfx::area_intersect(&clip, &clip_in, &obj->coords)) return;
    if(covers(obj)) g_covers.push_back({g_order, clip});
    for(uint32_t i = 0; i < lv_obj_get_child_count(obj); i++) walk(lv_obj_get_child(obj, (int32_t)i), clip, focused);
}

}  // namespace

extern "C" void screen_texts_command(PipeSide* pipe, KeloString* args, void* context) {
    (void)pipe;
    (void)context;
    KeloString* which = kelo_string_alloc();
    bool front = false, ok = args_read_string_and_trim(args, which);
    if(ok) {
        front = strcmp(kelo_string_get_cstr(which), "front") == 0;
        ok = front || strcmp(kelo_string_get_cstr(which), "back") == 0;
    }
    kelo_string_free(which);
    if(!ok) {
        printf("usage: screen_texts front|back\r\n");
        return;
    }
    Gui* gui = (Gui*)kelo_record_open(RECORD_GUI);
    gui_lock(gui);
    lv_obj_t* root = &gui_layer_get_root_widget(gui_get_layer(gui, GuiLayerIdMain),
                                                front ? GuiDisplayIdFront : GuiDisplayIdBack)
                          ->base;
    while(lv_obj_get_parent(root) != nullptr) root = lv_obj_get_parent(root);
    lv_display_t* display = root->display;
    lv_area_t area{0, 0, lv_display_get_horizontal_resolution(display) - 1,
                   lv_display_get_vertical_resolution(display) - 1};
    g_labels = 0;
    g_order = 0;
    g_lines.clear();
    g_covers.clear();
    // The display's layers in the order they are drawn.
    walk(lv_display_get_layer_bottom(display), area, false);
    walk(lv_display_get_screen_active(display), area, false);
    walk(lv_display_get_layer_top(display), area, false);
    walk(lv_display_get_layer_sys(display), area, false);
    gui_unlock(gui);
    kelo_record_close(RECORD_GUI);
    for(const Line& l : g_lines) {
        // Hidden under something drawn later that holds the whole of its ink.
        bool covered = false;
        for(const Cover& c : g_covers) {
            covered = covered || (c.order > l.order && c.area.x1 <= l.ink.x1 && c.area.y1 <= l.ink.y1 &&
                                  c.area.x2 >= l.ink.x2 && c.area.y2 >= l.ink.y2);
        }
        printf("%s %d %s\r\n", l.head.c_str(), covered ? 1 : 0, l.rest.c_str());
    }
    g_lines.clear();
    g_covers.clear();
}
