// Graphics layer: the label class.
#include <string.h>

#include "gfx/lv_label.h"
#include "gfx_private.h"

namespace {

// An lv_obj_t extended with the label's state. obj must stay the first member, because as_label
// turns an object pointer into a Label pointer by a plain cast. The setters end in text_changed,
// which drops the cut text and rechecks the animation.
struct Label {
    lv_obj_t obj;
    // Heap copy owned by the label unless text_static is set. It may be null, which text_of reads
    // as an empty string.
    char* text;
    bool text_static;
    bool recolor;
    uint8_t long_mode;
    // DOT: the shown text, built for the content size it was cut for.
    char* dot_text;
    int32_t dot_w, dot_h;
    bool dot_valid;
    // Scrolling: the offset, and what the running animation was set up for.
    int32_t offset;
    int32_t anim_text_w, anim_box_w;
    uint32_t anim_duration;
    uint8_t anim_mode;
    // False until update_scroll has run once; before that the recorded widths, duration and mode
    // mean nothing.
    bool anim_set;
};

Label* as_label(const lv_obj_t* obj) { return reinterpret_cast<Label*>(const_cast<lv_obj_t*>(obj)); }

// EXPAND keeps scrolling and clipped text from wrapping; WRAP and DOT go without it and break at
// the box width. Measuring and drawing share these flags, so that sizes match what is drawn.
uint32_t text_flags(const Label* l) {
    uint32_t f = l->recolor ? LV_TEXT_FLAG_RECOLOR : 0;
    if (l->long_mode == LV_LABEL_LONG_SCROLL || l->long_mode == LV_LABEL_LONG_SCROLL_CIRCULAR ||
        l->long_mode == LV_LABEL_LONG_CLIP) {
        f |= LV_TEXT_FLAG_EXPAND;
    }
    return f;
}

const lv_font_t* label_font(const lv_obj_t* obj) {
    const lv_font_t* f = lv_obj_get_style_text_font(obj, LV_PART_MAIN);
    return f != nullptr ? f : LV_FONT_DEFAULT;
}

const char* text_of(const Label* l) { return l->text != nullptr ? l->text : ""; }

// Width of the (first) line for the scrolling modes.
int32_t one_line_width(const Label* l) {
    lv_point_t size;
    const lv_obj_t* obj = &l->obj;
    lv_text_get_size_ex(&size, text_of(l), label_font(obj), lv_obj_get_style_text_letter_space(obj, LV_PART_MAIN),
                        lv_obj_get_style_text_line_space(obj, LV_PART_MAIN), LV_COORD_MAX, text_flags(l));
    return size.x;
}

// Used both for the end value of the circular animation and for the place of the second copy. The
// two must agree, or the text jumps at each repeat.
int32_t circular_gap(const lv_obj_t* obj) {
    return LV_LABEL_CIRCULAR_GAP_SPACES * lv_font_get_glyph_width(label_font(obj), ' ', 0);
}

// Animation callback, and together with the Label pointer the key by which lv_anim_delete finds
// the animation.
void scroll_exec(void* var, int32_t v) {
    Label* l = static_cast<Label*>(var);
    if (l->offset == v) return;
    l->offset = v;
    lv_obj_invalidate(&l->obj);
}

// Starts, restarts or stops the scroll animation when what it depends on changed.
void update_scroll(Label* l) {
    lv_obj_t* obj = &l->obj;
    bool scrolling = l->long_mode == LV_LABEL_LONG_SCROLL || l->long_mode == LV_LABEL_LONG_SCROLL_CIRCULAR;
    lv_area_t box;
    gfx::obj_content_box(obj, &box);
    int32_t box_w = lv_area_get_width(&box);
    int32_t text_w = scrolling ? one_line_width(l) : 0;
    uint32_t duration = lv_obj_get_style_anim_duration(obj, LV_PART_MAIN);
    // label_draw calls this on each draw, so an unchanged setup has to leave here. Going on would
    // restart the animation every time and hold the text at its start.
    if (l->anim_set && l->anim_text_w == text_w && l->anim_box_w == box_w && l->anim_duration == duration &&
        l->anim_mode == l->long_mode) {
        return;
    }
    bool text_or_size = !l->anim_set || l->anim_text_w != text_w || l->anim_box_w != box_w;
    l->anim_set = true;
    l->anim_text_w = text_w;
    l->anim_box_w = box_w;
    l->anim_duration = duration;
    l->anim_mode = l->long_mode;
    lv_anim_delete(l, scroll_exec);
    if (text_or_size || !scrolling) l->offset = 0;
    lv_obj_invalidate(obj);
    // A text of 80 in a box of 100 stays put, one of 140 scrolls.
    if (!scrolling || text_w <= box_w) {
        l->offset = 0;
        return;
    }
    lv_anim_t a;
    lv_anim_init(&a);
    lv_anim_set_var(&a, l);
    lv_anim_set_exec_cb(&a, scroll_exec);
    lv_anim_set_path_cb(&a, lv_anim_path_linear);
    lv_anim_set_duration(&a, duration);
    lv_anim_set_repeat_count(&a, LV_ANIM_REPEAT_INFINITE);
    if (l->long_mode == LV_LABEL_LONG_SCROLL) {
        // Stops when the end of the text reaches the right edge: text 140 in a box of 100 runs
        // from 0 to 40, holds, and plays back.
        lv_anim_set_values(&a, 0, text_w - box_w);
        lv_anim_set_playback_duration(&a, duration);
        lv_anim_set_playback_delay(&a, LV_LABEL_SCROLL_HOLD);
        lv_anim_set_repeat_delay(&a, LV_LABEL_SCROLL_HOLD);
    } else {
        // One full turn: text 140 with a gap of 12 runs from 0 to 152. There the second copy
        // stands where the first began, so the repeat is not seen.
        lv_anim_set_values(&a, 0, text_w + circular_gap(obj));
    }
    lv_anim_start(&a);
    l->offset = 0;
}

// DOT: the text cut so that the lines that fit end in "..." (or the text itself when it fits).
const char* dot_text(Label* l, int32_t w, int32_t h) {
    // One result is kept, for one content size. A null dot_text while dot_valid is set means the
    // whole text fitted and nothing was allocated.
    if (l->dot_valid && l->dot_w == w && l->dot_h == h) return l->dot_text != nullptr ? l->dot_text : text_of(l);
    lv_free(l->dot_text);
    l->dot_text = nullptr;
    l->dot_valid = true;
    l->dot_w = w;
    l->dot_h = h;
    const lv_obj_t* obj = &l->obj;
    const char* text = text_of(l);
    const lv_font_t* font = label_font(obj);
    int32_t ls = lv_obj_get_style_text_letter_space(obj, LV_PART_MAIN);
    int32_t line_space = lv_obj_get_style_text_line_space(obj, LV_PART_MAIN);
    uint32_t flags = text_flags(l);
    lv_point_t size;
    lv_text_get_size_ex(&size, text, font, ls, line_space, w, flags);
    if (size.y <= h) return text;
    int32_t line_h = lv_font_get_line_height(font);
    // n lines need n line heights but only n - 1 spaces, hence the added line_space. With h 50,
    // line_h 16 and line_space 4 this is 54 / 20, so 2 lines.
    int32_t fit = (h + line_space) / (line_h + line_space);
    if (fit < 1) fit = 1;
    // Find the start of the last line that fits.
    uint32_t start = 0;
    gfx::TextState state{};
    // Runs fit - 1 times. state is carried along, so the last line begins with what the earlier
    // lines left in it.
    for (int32_t i = 0; i + 1 < fit; i++) {
        uint32_t next = 0;
        gfx::text_next_line(text, start, font, ls, w, &next, flags, &state);
        start = next;
    }
    // The longest prefix of that line that leaves room for the dots.
    int32_t dots_w = lv_text_get_width(LV_LABEL_DOT_TEXT, 3, font, ls) + ls;
    uint32_t next = 0;
    // Copied before text_next_line moves state on, because the walk and each measurement below
    // begin at the start of the line.
    gfx::TextState at_start = state;
    uint32_t len = gfx::text_next_line(text, start, font, ls, w, &next, flags, &state);
    const char* line = text + start;
    gfx::TextState walk = at_start;
    uint32_t cut = 0, i = 0;
    while (i < len) {
        // Markup is stepped over whole, and cut moves only after a visible character, so the cut
        // does not land inside a markup sequence.
        uint32_t skip = (flags & LV_TEXT_FLAG_RECOLOR) ? gfx::text_markup(line, i, len, &walk) : 0;
        if (skip > 0) {
            i += skip;
            continue;
        }
        uint32_t j = i;
        lv_text_encoded_next(line, &j);
        gfx::TextState ws = at_start;
        // Measures the whole prefix again instead of adding up characters. With w 100 and dots_w
        // 12, the prefix may be up to 88 wide.
        if (gfx::text_width(line, j, font, ls, flags, &ws) + dots_w > w) break;
        cut = j;
        i = j;
    }
    size_t n = start + cut;
    l->dot_text = static_cast<char*>(lv_malloc(n + 4));
    memcpy(l->dot_text, text, n);
    // Four bytes: the three dots and the terminating zero.
    memcpy(l->dot_text + n, LV_LABEL_DOT_TEXT, 4);
    return l->dot_text;
}

// Shared by the setters: the cut text is stale, the content size may differ, and the scroll range
// has to be worked out again.
void text_changed(Label* l) {
    l->dot_valid = false;
    gfx::obj_mark_layout_dirty(&l->obj);
    lv_obj_invalidate(&l->obj);
    update_scroll(l);
}

void label_constructor(const lv_obj_class_t*, lv_obj_t* obj) {
    Label* l = as_label(obj);
    l->text = lv_strdup("Text");
    l->long_mode = LV_LABEL_LONG_WRAP;
    lv_obj_remove_flag(obj, LV_OBJ_FLAG_SCROLLABLE);
}

// Static text belongs to the caller and is only let go. The flag must be cleared too, or a heap
// copy stored next would not be freed later.
void free_text(Label* l) {
    if (!l->text_static) lv_free(l->text);
    l->text = nullptr;
    l->text_static = false;
}

void label_destructor(const lv_obj_class_t*, lv_obj_t* obj) {
    Label* l = as_label(obj);
    // The animation holds the Label pointer, so it has to end before the object's memory goes.
    lv_anim_delete(l, scroll_exec);
    free_text(l);
    lv_free(l->dot_text);
    l->dot_text = nullptr;
}

void label_draw(Label* l, lv_layer_t* layer) {
    lv_obj_t* obj = &l->obj;
    update_scroll(l);  // a duration or size change seen at last
    lv_area_t box;
    gfx::obj_content_box(obj, &box);
    static constexpr lv_style_prop_t kProps[] = {LV_STYLE_TEXT_FONT,  LV_STYLE_TEXT_COLOR,        LV_STYLE_TEXT_OPA,
                                                 LV_STYLE_TEXT_ALIGN, LV_STYLE_TEXT_LETTER_SPACE, LV_STYLE_TEXT_LINE_SPACE};
    lv_style_value_t v[6];
    gfx::obj_get_style_props(obj, LV_PART_MAIN, kProps, 6, v);
    lv_draw_label_dsc_t dsc;
    lv_draw_label_dsc_init(&dsc);
    dsc.font = v[0].ptr != nullptr ? static_cast<const lv_font_t*>(v[0].ptr) : LV_FONT_DEFAULT;
    dsc.color = v[1].color;
    dsc.opa = static_cast<lv_opa_t>(v[2].num);
    dsc.align = static_cast<lv_text_align_t>(v[3].num);
    dsc.letter_space = v[4].num;
    dsc.line_space = v[5].num;
    dsc.flag = text_flags(l);
    dsc.text = text_of(l);
    lv_area_t saved = layer->clip_area;
    // Wrapped text may draw past its box; the other modes are cut at its edges. The layer is
    // shared, so each way out puts the saved clip area back.
    bool clip_box = l->long_mode != LV_LABEL_LONG_WRAP;
    if (clip_box && !gfx::area_intersect(&layer->clip_area, &saved, &box)) {
        layer->clip_area = saved;
        return;
    }
    int32_t box_w = lv_area_get_width(&box);
    if (l->long_mode == LV_LABEL_LONG_DOT) {
        dsc.text = dot_text(l, box_w, lv_area_get_height(&box));
    }
    // anim_text_w is current here, because update_scroll ran at the top.
    bool moving = (l->long_mode == LV_LABEL_LONG_SCROLL || l->long_mode == LV_LABEL_LONG_SCROLL_CIRCULAR) &&
                  l->anim_text_w > box_w;
    if (moving) {
        // A moving text starts at the left edge, whatever its alignment.
        dsc.align = LV_TEXT_ALIGN_LEFT;
        dsc.ofs_x = -l->offset;
        lv_area_t area = box;
        area.x2 = area.x1 + l->anim_text_w - 1;
        lv_draw_label(layer, &dsc, &area);
        if (l->long_mode == LV_LABEL_LONG_SCROLL_CIRCULAR) {
            dsc.ofs_x += l->anim_text_w + circular_gap(obj);
            lv_draw_label(layer, &dsc, &area);
        }
    } else {
        lv_draw_label(layer, &dsc, &box);
    }
    layer->clip_area = saved;
}

void label_event(const lv_obj_class_t* cls, lv_event_t* e) {
    if (lv_obj_event_base(cls, e) != LV_RESULT_OK) return;
    auto* obj = static_cast<lv_obj_t*>(lv_event_get_current_target(e));
    Label* l = as_label(obj);
    switch (lv_event_get_code(e)) {
        case LV_EVENT_GET_SELF_SIZE: {
            auto* size = static_cast<lv_point_t*>(lv_event_get_param(e));
            // With a width given by style or by the layout, text is measured wrapped at that width
            // and only its height is news. Otherwise it is measured unlimited, which yields the
            // width the label would like.
            bool fixed = lv_obj_get_style_width(obj, LV_PART_MAIN) != LV_SIZE_CONTENT || obj->w_layout;
            lv_point_t text;
            lv_text_get_size_ex(&text, text_of(l), label_font(obj),
                                lv_obj_get_style_text_letter_space(obj, LV_PART_MAIN),
                                lv_obj_get_style_text_line_space(obj, LV_PART_MAIN),
                                fixed ? lv_obj_get_content_width(obj) : LV_COORD_MAX, text_flags(l));
            // Only raises the size, so a larger answer from the base class stands.
            if (text.x > size->x) size->x = text.x;
            if (text.y > size->y) size->y = text.y;
            break;
        }
        case LV_EVENT_SIZE_CHANGED:
            l->dot_valid = false;
            update_scroll(l);
            break;
        case LV_EVENT_DRAW_MAIN: label_draw(l, lv_event_get_layer(e)); break;
        default: break;
    }
}

}  // namespace

constinit const lv_obj_class_t lv_label_class = gfx::widget_class(
    "label", &lv_obj_class, label_constructor, label_destructor, label_event, sizeof(Label), LV_SIZE_CONTENT);

lv_obj_t* lv_label_create(lv_obj_t* parent) { return gfx::obj_create(&lv_label_class, parent); }

void lv_label_set_text(lv_obj_t* obj, const char* text) {
    LV_ASSERT_NULL(obj);
    Label* l = as_label(obj);
    // Null, or the label's own buffer, keeps the text and only refreshes. This serves a caller
    // that edited the buffer in place.
    if (text != nullptr && text != l->text) {
        char* copy = lv_strdup(text);  // before freeing: text may point into the old one
        free_text(l);
        l->text = copy;
    }
    text_changed(l);
}

void lv_label_set_text_static(lv_obj_t* obj, const char* text) {
    LV_ASSERT_NULL(obj);
    Label* l = as_label(obj);
    if (text != nullptr) {
        free_text(l);
        // Only the pointer is kept, so the caller's string must outlive its use here. The label
        // does not write through it, which makes dropping const acceptable.
        l->text = const_cast<char*>(text);
        l->text_static = true;
    }
    text_changed(l);
}

char* lv_label_get_text(const lv_obj_t* obj) { return as_label(obj)->text; }

void lv_label_set_long_mode(lv_obj_t* obj, lv_label_long_mode_t long_mode) {
    Label* l = as_label(obj);
    if (l->long_mode == long_mode) return;
    l->long_mode = static_cast<uint8_t>(long_mode);
    text_changed(l);
}

lv_label_long_mode_t lv_label_get_long_mode(const lv_obj_t* obj) {
    return static_cast<lv_label_long_mode_t>(as_label(obj)->long_mode);
}

void lv_label_set_recolor(lv_obj_t* obj, bool en) {
    Label* l = as_label(obj);
    if (l->recolor == en) return;
    l->recolor = en;
    text_changed(l);
}

int32_t lv_label_get_scroll_offset(const lv_obj_t* obj) { return as_label(obj)->offset; }
