// Graphics layer: geometry, the layout pass, flex and scrolling.
#include <string.h>

#include "gfx_private.h"

using gfx::g;
using gfx::obj_pad;

namespace {

int32_t clamp_min0(int32_t v) { return v < 0 ? 0 : v; }

int32_t border_width(const lv_obj_t* obj) { return lv_obj_get_style_border_width(obj, LV_PART_MAIN); }

// Decides which children flex measures, spaces and positions. The same test serves all three
// steps, so a child left out here is placed by its own x, y and align instead.
bool is_layout_item(const lv_obj_t* child) {
    return (child->flags & (LV_OBJ_FLAG_HIDDEN | LV_OBJ_FLAG_IGNORE_LAYOUT | LV_OBJ_FLAG_FLOATING)) == 0;
}

bool is_flex(const lv_obj_t* obj) { return lv_obj_get_style_layout(obj, LV_PART_MAIN) == LV_LAYOUT_FLEX; }

// A size or position style resolved against a reference length (percentages); content stays content.
int32_t resolve_pct(int32_t v, int32_t ref) {
    // The division drops the fraction: 25 percent of 210 gives 52.
    if (LV_COORD_IS_PCT(v)) return ref * LV_COORD_GET_PCT(v) / 100;
    return v;
}

// The style properties of one direction, so that measuring and flex placement are written once and
// work for both. kHor and kVer fill it in.
struct Axis {
    bool hor;
    lv_style_prop_t size, max, pad_start, pad_end, margin_start, margin_end, pos, translate;
};
// clang-format off
constexpr Axis kHor{true,           LV_STYLE_WIDTH,       LV_STYLE_MAX_WIDTH, LV_STYLE_PAD_LEFT, LV_STYLE_PAD_RIGHT,
                    LV_STYLE_MARGIN_LEFT, LV_STYLE_MARGIN_RIGHT, LV_STYLE_X,   LV_STYLE_TRANSLATE_X};
constexpr Axis kVer{false,         LV_STYLE_HEIGHT,      LV_STYLE_MAX_HEIGHT, LV_STYLE_PAD_TOP, LV_STYLE_PAD_BOTTOM,
                    LV_STYLE_MARGIN_TOP, LV_STYLE_MARGIN_BOTTOM, LV_STYLE_Y,  LV_STYLE_TRANSLATE_Y};
// clang-format on

int32_t style_num(const lv_obj_t* obj, lv_style_prop_t prop) {
    return lv_obj_get_style_prop(obj, LV_PART_MAIN, prop).num;
}

// Declared ahead because measuring is recursive: measure calls content_extent, that calls
// measure_child, and that calls measure again for a child sized by its content.
int32_t measure(const lv_obj_t* obj, const Axis& ax);

// Size a child asks for when the parent's length is not known: percentages count as nothing.
int32_t measure_child(const lv_obj_t* child, const Axis& ax) {
    int32_t s = style_num(child, ax.size);
    // The parent is being sized from its children at this point, so a share of the parent's length
    // would be circular.
    if (LV_COORD_IS_PCT(s)) return 0;
    if (s == LV_SIZE_CONTENT) s = measure(child, ax);
    int32_t mx = style_num(child, ax.max);
    // A percentage maximum has no reference length yet and is passed over; child_size applies it
    // once the parent's length is known.
    if (!LV_COORD_IS_SPEC(mx) && s > mx) s = mx;
    return clamp_min0(s);
}

// Extent of an object's content along one axis (children, or its own content such as text).
int32_t content_extent(const lv_obj_t* obj, const Axis& ax) {
    int32_t extent = 0;
    if (is_flex(obj)) {
        bool row = (lv_obj_get_style_flex_flow(obj, LV_PART_MAIN) & LV_FLEX_COLUMN) == 0;
        // Sizes add up along the main axis, while across it the largest item decides. A row asked
        // for its height takes the second way.
        bool main = row == ax.hor;
        int32_t gap = main ? (row ? obj_pad(obj, LV_STYLE_PAD_COLUMN) : obj_pad(obj, LV_STYLE_PAD_ROW)) : 0;
        uint32_t n = 0;
        for (uint32_t i = 0; i < obj->child_cnt; i++) {
            const lv_obj_t* c = obj->children[i];
            if (!is_layout_item(c)) continue;
            int32_t s = measure_child(c, ax) + style_num(c, ax.margin_start) + style_num(c, ax.margin_end);
            if (main) {
                extent += s;
                n++;
            } else if (s > extent) {
                extent = s;
            }
        }
        // Gaps lie between items only: three items of 40 with a gap of 10 need 140.
        if (main && n > 1) extent += gap * static_cast<int32_t>(n - 1);
    }
    for (uint32_t i = 0; i < obj->child_cnt; i++) {
        const lv_obj_t* c = obj->children[i];
        if (c->flags & (LV_OBJ_FLAG_HIDDEN | LV_OBJ_FLAG_FLOATING)) continue;
        // Flex items were counted above. What remains are the children that place themselves,
        // which in a parent without flex are all that are neither hidden nor floating.
        if (is_flex(obj) && is_layout_item(c)) continue;
        int32_t s = measure_child(c, ax);
        lv_align_t al = lv_obj_get_style_align(c, LV_PART_MAIN);
        bool start_aligned = ax.hor ? (al == LV_ALIGN_DEFAULT || al == LV_ALIGN_TOP_LEFT || al == LV_ALIGN_LEFT_MID ||
                                       al == LV_ALIGN_BOTTOM_LEFT)
                                    : (al == LV_ALIGN_DEFAULT || al == LV_ALIGN_TOP_LEFT || al == LV_ALIGN_TOP_MID ||
                                       al == LV_ALIGN_TOP_RIGHT);
        int32_t pos = style_num(c, ax.pos);
        // An offset pushes the far edge out only for a child anchored at the start edge: x 20 and
        // width 50 need 70. A percentage position has no reference length here and adds nothing.
        if (start_aligned && !LV_COORD_IS_SPEC(pos)) s += pos;
        if (s > extent) extent = s;
    }
    lv_point_t self{0, 0};
    // Asks the widget for content of its own. The label answers with its text size, wrapped at its
    // current width when that width is given, so widths must be in coords before heights are asked
    // for.
    lv_obj_send_event(const_cast<lv_obj_t*>(obj), LV_EVENT_GET_SELF_SIZE, &self);
    int32_t own = ax.hor ? self.x : self.y;
    return own > extent ? own : extent;
}

int32_t measure(const lv_obj_t* obj, const Axis& ax) {
    // Turns the content length into an outer length, with the padding and the border on both
    // sides.
    return content_extent(obj, ax) + style_num(obj, ax.pad_start) + style_num(obj, ax.pad_end) + 2 * border_width(obj);
}

// Size of a child in a parent whose content length is known.
int32_t child_size(const lv_obj_t* child, const Axis& ax, int32_t parent_content) {
    int32_t s = style_num(child, ax.size);
    if (s == LV_SIZE_CONTENT) {
        s = measure(child, ax);
    } else {
        s = resolve_pct(s, parent_content);
    }
    int32_t mx = style_num(child, ax.max);
    // LV_COORD_MAX means no limit. Otherwise a percentage is resolved first: 50 percent of 300
    // caps the size at 150.
    if (mx != LV_COORD_MAX) {
        mx = resolve_pct(mx, parent_content);
        if (!LV_COORD_IS_SPEC(mx) && s > mx) s = mx;
    }
    return clamp_min0(s);
}

// Events gathered during a layout pass and sent after the tree walk, so that SIZE_CHANGED and
// LAYOUT_CHANGED handlers see finished coordinates. objs and codes run in parallel, and a null
// object marks an event that is no longer to be sent.
struct Pending {
    Pending* outer = nullptr;  // the pass this one runs inside (a handler updating the layout)
    lv_obj_t** objs = nullptr;
    lv_event_code_t* codes = nullptr;
    uint32_t count = 0;
    uint32_t capacity = 0;
    void add(lv_obj_t* obj, lv_event_code_t code) {
        if (count == capacity) {
            // Grows to 8, 16, 32 and so on. Both arrays grow together, so one index and one
            // capacity serve both.
            capacity = capacity == 0 ? 8 : capacity * 2;
            objs = static_cast<lv_obj_t**>(lv_realloc(objs, capacity * sizeof(lv_obj_t*)));
            codes = static_cast<lv_event_code_t*>(lv_realloc(codes, capacity * sizeof(lv_event_code_t)));
        }
        objs[count] = obj;
        codes[count] = code;
        count++;
    }
    void release() {
        lv_free(objs);
        lv_free(codes);
        // outer links to the enclosing pass and is not part of the list being freed, so it
        // survives the reset.
        Pending* o = outer;
        *this = Pending{};
        outer = o;
    }
};

// The innermost running pass; the outer links lead to the ones around it. layout_forget follows
// this chain to reach each list that may still name an object.
Pending* pending_top;

// Scratch data for one child during layout, stored at the child's own index, also for children
// that flex does not place.
struct Box {
    int32_t x, y, w, h;  // relative to the parent's content area, before scrolling and translation
    lv_area_t old;       // coordinates before this pass
};

// Adds the anchor's offset to what b already holds, so x and y from the styles act as a shift from
// the anchor. With cw 200, w 50 and x 10, CENTER gives 75 + 10 = 85. Alignments not listed count
// as top left.
void align_in(lv_align_t align, int32_t cw, int32_t ch, Box* b) {
    int32_t x = 0, y = 0;
    switch (align) {
        case LV_ALIGN_TOP_MID: x = (cw - b->w) / 2; break;
        case LV_ALIGN_TOP_RIGHT: x = cw - b->w; break;
        case LV_ALIGN_BOTTOM_LEFT: y = ch - b->h; break;
        case LV_ALIGN_BOTTOM_MID:
            x = (cw - b->w) / 2;
            y = ch - b->h;
            break;
        case LV_ALIGN_BOTTOM_RIGHT:
            x = cw - b->w;
            y = ch - b->h;
            break;
        case LV_ALIGN_LEFT_MID: y = (ch - b->h) / 2; break;
        case LV_ALIGN_RIGHT_MID:
            x = cw - b->w;
            y = (ch - b->h) / 2;
            break;
        case LV_ALIGN_CENTER:
            x = (cw - b->w) / 2;
            y = (ch - b->h) / 2;
            break;
        default: break;
    }
    b->x += x;
    b->y += y;
}

// Main-axis offset of item i of n for the free room, per placement (positions accumulate exactly).
int32_t place_offset(lv_flex_align_t place, int32_t free, uint32_t i, uint32_t n) {
    int32_t f = free;
    // Returns the whole shift of item i, not the step from the item before. Free room of 100 among
    // four items gives 0, 33, 66 and 100 for SPACE_BETWEEN, so rounding errors do not pile up and
    // the last item ends flush.
    switch (place) {
        case LV_FLEX_ALIGN_END: return f;
        // Negative room passes through here and for END, so content that is too long sticks out on
        // both sides or at the start. The SPACE cases treat it as zero.
        case LV_FLEX_ALIGN_CENTER: return f / 2;
        case LV_FLEX_ALIGN_SPACE_EVENLY:
            return clamp_min0(f) * static_cast<int32_t>(i + 1) / static_cast<int32_t>(n + 1);
        case LV_FLEX_ALIGN_SPACE_AROUND:
            return clamp_min0(f) * static_cast<int32_t>(2 * i + 1) / static_cast<int32_t>(2 * n);
        case LV_FLEX_ALIGN_SPACE_BETWEEN:
            // A single item would divide by zero, so it stays at the start.
            return n > 1 ? clamp_min0(f) * static_cast<int32_t>(i) / static_cast<int32_t>(n - 1) : 0;
        default: return 0;
    }
}

// Flex: sizes (grow) and positions of the layout items of obj, written into boxes.
void flex_place(lv_obj_t* obj, int32_t cw, int32_t ch, Box* boxes) {
    lv_flex_flow_t flow = lv_obj_get_style_flex_flow(obj, LV_PART_MAIN);
    bool row = (flow & LV_FLEX_COLUMN) == 0;
    bool rev = (flow & LV_FLEX_REVERSE) != 0;
    const Axis& m = row ? kHor : kVer;
    const Axis& c = row ? kVer : kHor;
    int32_t main_avail = row ? cw : ch;
    int32_t cross_avail = row ? ch : cw;
    int32_t gap = row ? obj_pad(obj, LV_STYLE_PAD_COLUMN) : obj_pad(obj, LV_STYLE_PAD_ROW);
    // A container sized by its content has no spare room to hand out. Its growing items keep their
    // own size, which is also what content_extent counted for them.
    bool main_content = style_num(obj, m.size) == LV_SIZE_CONTENT;

    // These return references into boxes, so assigning to msize(i) stores a width in a row and a
    // height in a column.
    auto msize = [&](uint32_t i) -> int32_t& { return row ? boxes[i].w : boxes[i].h; };
    auto csize = [&](uint32_t i) -> int32_t& { return row ? boxes[i].h : boxes[i].w; };

    uint32_t n = 0, grow_total = 0;
    int32_t fixed = 0;
    for (uint32_t i = 0; i < obj->child_cnt; i++) {
        lv_obj_t* ch_obj = obj->children[i];
        if (!is_layout_item(ch_obj)) continue;
        n++;
        int32_t margins = style_num(ch_obj, m.margin_start) + style_num(ch_obj, m.margin_end);
        uint8_t grow = lv_obj_get_style_flex_grow(ch_obj, LV_PART_MAIN);
        if (grow > 0 && !main_content) {
            // The item's own size does not count, as its length is handed out below. Only its
            // margins take room from the others.
            grow_total += grow;
            fixed += margins;
        } else {
            fixed += msize(i) + margins;
        }
    }
    if (n == 0) return;
    fixed += gap * static_cast<int32_t>(n - 1);

    if (grow_total > 0) {
        // Share the free room by the grow factors; an item held by its maximum leaves its share to the rest.
        int32_t free = clamp_min0(main_avail - fixed);
        bool* fixed_max = static_cast<bool*>(lv_malloc(obj->child_cnt * sizeof(bool)));
        for (int pass = 0; pass < 8; pass++) {
            uint32_t pool = 0;
            int32_t room = free;
            for (uint32_t i = 0; i < obj->child_cnt; i++) {
                lv_obj_t* o = obj->children[i];
                if (!is_layout_item(o) || lv_obj_get_style_flex_grow(o, LV_PART_MAIN) == 0) continue;
                if (fixed_max[i]) {
                    room -= msize(i);
                } else {
                    pool += lv_obj_get_style_flex_grow(o, LV_PART_MAIN);
                }
            }
            if (pool == 0) break;
            room = clamp_min0(room);
            uint32_t acc = 0;
            int32_t given = 0;
            bool clamped = false;
            for (uint32_t i = 0; i < obj->child_cnt; i++) {
                lv_obj_t* o = obj->children[i];
                uint8_t grow = is_layout_item(o) ? lv_obj_get_style_flex_grow(o, LV_PART_MAIN) : 0;
                if (grow == 0 || fixed_max[i]) continue;
                acc += grow;
                // Takes the running total and subtracts what was already given, so no pixel is
                // lost to rounding. Room 100 for three items of grow 1 gives 33, 33 and 34. The
                // 64-bit product keeps large rooms from overflowing.
                int32_t share = static_cast<int32_t>(static_cast<int64_t>(room) * acc / pool) - given;
                given += share;
                int32_t mx = style_num(o, m.max);
                if (mx != LV_COORD_MAX) mx = resolve_pct(mx, main_avail);
                if (!LV_COORD_IS_SPEC(mx) && share > mx) {
                    share = mx;
                    fixed_max[i] = true;
                    clamped = true;
                }
                msize(i) = share;
                if (row) {
                    // Records that the layout chose this length. The label reads w_layout to wrap
                    // at the given width, and layout_children uses it to find heights that need
                    // measuring again.
                    o->w_layout = 1;
                } else {
                    o->h_layout = 1;
                }
            }
            if (!clamped) break;
        }
        lv_free(fixed_max);
    }

    // Added up again from the final sizes, because growing has changed them since fixed was
    // computed.
    int32_t used = gap * static_cast<int32_t>(n - 1);
    for (uint32_t i = 0; i < obj->child_cnt; i++) {
        lv_obj_t* o = obj->children[i];
        if (!is_layout_item(o)) continue;
        used += msize(i) + style_num(o, m.margin_start) + style_num(o, m.margin_end);
    }
    int32_t free = main_avail - used;
    lv_flex_align_t main_place = lv_obj_get_style_flex_main_place(obj, LV_PART_MAIN);
    lv_flex_align_t cross_place = lv_obj_get_style_flex_cross_place(obj, LV_PART_MAIN);

    int32_t cursor = 0;
    uint32_t k = 0;
    for (uint32_t j = 0; j < obj->child_cnt; j++) {
        // Reversing changes only the order of the items. They are still laid out from the start
        // edge, the last child first.
        uint32_t i = rev ? obj->child_cnt - 1 - j : j;
        lv_obj_t* o = obj->children[i];
        if (!is_layout_item(o)) continue;
        int32_t ms = style_num(o, m.margin_start), me = style_num(o, m.margin_end);
        int32_t cs = style_num(o, c.margin_start), ce = style_num(o, c.margin_end);
        // cursor holds the items and gaps before this one without any placement shift, since
        // place_offset already returns the total. Two items of 50 centred in 200 without a gap
        // have 100 free and land at 50 and 100.
        int32_t main_pos = cursor + place_offset(main_place, free, k, n) + ms;
        cursor += ms + msize(i) + me + gap;
        int32_t cross_pos = cs;
        if (cross_place == LV_FLEX_ALIGN_END) {
            cross_pos = cross_avail - csize(i) - ce;
        } else if (cross_place == LV_FLEX_ALIGN_CENTER) {
            // Centres the item together with its margins: 100 available, size 40, margins 10 and 0
            // give 25 + 10 = 35.
            cross_pos = (cross_avail - (csize(i) + cs + ce)) / 2 + cs;
        }
        if (row) {
            boxes[i].x = main_pos;
            boxes[i].y = cross_pos;
        } else {
            boxes[i].x = cross_pos;
            boxes[i].y = main_pos;
        }
        k++;
    }
}

bool area_eq(const lv_area_t& a, const lv_area_t& b) {
    return a.x1 == b.x1 && a.y1 == b.y1 && a.x2 == b.x2 && a.y2 == b.y2;
}

// Keeps a subtree in step with a parent that moved, without a new layout. Floating descendants
// move too, because they are held to their own parent.
void move_descendants(lv_obj_t* obj, int32_t dx, int32_t dy) {
    for (uint32_t i = 0; i < obj->child_cnt; i++) {
        lv_obj_t* c = obj->children[i];
        gfx::area_move(&c->coords, dx, dy);
        move_descendants(c, dx, dy);
    }
}

// Lays out the children of obj (whose coords are final) and then their subtrees.
void layout_children(lv_obj_t* obj, Pending* pending) {
    if (obj->child_cnt == 0) return;
    lv_area_t content;
    gfx::obj_content_box(obj, &content);
    // Padding and border can exceed the object's size; a negative length must not reach the
    // percentage and placement arithmetic.
    int32_t cw = clamp_min0(lv_area_get_width(&content));
    int32_t ch = clamp_min0(lv_area_get_height(&content));
    auto* boxes = static_cast<Box*>(lv_malloc(obj->child_cnt * sizeof(Box)));
    uint32_t count = obj->child_cnt;

    for (uint32_t i = 0; i < count; i++) {
        lv_obj_t* c = obj->children[i];
        // Each pass decides anew. While w_layout is 0, a label with content width measures its
        // text unwrapped, even if growing gave it a width in the last pass.
        c->w_layout = 0;
        c->h_layout = 0;
        // Kept because coords serve as scratch space for trial widths below; the real old area is
        // needed to find out what changed.
        boxes[i].old = c->coords;
        boxes[i].w = child_size(c, kHor, cw);
        // Height may depend on the width (wrapped text): give the object its width first.
        c->coords.x2 = c->coords.x1 + boxes[i].w - 1;
        boxes[i].h = child_size(c, kVer, ch);
        boxes[i].x = 0;
        boxes[i].y = 0;
    }
    bool flex = is_flex(obj);
    if (flex) {
        flex_place(obj, cw, ch, boxes);
        // A width given by grow can change a content height (wrapped text): measure again and re-place.
        bool again = false;
        for (uint32_t i = 0; i < count; i++) {
            lv_obj_t* c = obj->children[i];
            // Only an item whose width came from growing and whose height follows its content can
            // measure differently now.
            if (!c->w_layout || style_num(c, LV_STYLE_HEIGHT) != LV_SIZE_CONTENT) continue;
            c->coords.x2 = c->coords.x1 + boxes[i].w - 1;
            // A label narrowed by its share of the row wraps into more lines here and reports a
            // greater height.
            int32_t h = child_size(c, kVer, ch);
            if (h != boxes[i].h) {
                boxes[i].h = h;
                again = true;
                // A content-sized parent measured the old height: one more pass lets it follow.
                if (h != lv_area_get_height(&boxes[i].old)) gfx::obj_mark_layout_dirty(obj);
            }
        }
        // The cross positions were worked out with the old heights, so items centred or placed at
        // the end would sit wrong.
        if (again) flex_place(obj, cw, ch, boxes);
    }

    bool layout_moved = false;
    for (uint32_t i = 0; i < count; i++) {
        lv_obj_t* c = obj->children[i];
        Box& b = boxes[i];
        bool placed_by_layout = flex && is_layout_item(c);
        if (!placed_by_layout) {
            // Percentage positions refer to the parent's content size: x of 10 percent in a
            // content width of 200 starts at 20, before align_in adds the anchor.
            b.x = resolve_pct(style_num(c, LV_STYLE_X), cw);
            b.y = resolve_pct(style_num(c, LV_STYLE_Y), ch);
            align_in(lv_obj_get_style_align(c, LV_PART_MAIN), cw, ch, &b);
        }
        int32_t x = content.x1 + b.x + style_num(c, LV_STYLE_TRANSLATE_X);
        int32_t y = content.y1 + b.y + style_num(c, LV_STYLE_TRANSLATE_Y);
        // Floating children ignore the scroll offset. scroll_raw leaves them out as well, and the
        // two must agree or they would jump at the next layout.
        if (!(c->flags & LV_OBJ_FLAG_FLOATING)) {
            x -= obj->scroll_x;
            y -= obj->scroll_y;
        }
        // Areas include their last pixel, hence the - 1. A width of 0 gives x2 = x1 - 1, which
        // reads back as 0.
        lv_area_t next{x, y, x + b.w - 1, y + b.h - 1};
        lv_area_t old = b.old;
        // Undoes the trial widths, so that the first invalidate below covers the old place and the
        // second one the new.
        c->coords = old;
        bool resized = lv_area_get_width(&old) != b.w || lv_area_get_height(&old) != b.h;
        if (!area_eq(old, next)) {
            lv_obj_invalidate(c);
            // Descendants shift along first, so the recursion compares them with places already
            // moved and treats only changes relative to the parent as changes.
            move_descendants(c, next.x1 - old.x1, next.y1 - old.y1);
            c->coords = next;
            lv_obj_invalidate(c);
            if (placed_by_layout) layout_moved = true;
        }
        // A mere move sends no SIZE_CHANGED. The event waits in pending until the whole tree is
        // laid out.
        if (resized) pending->add(c, LV_EVENT_SIZE_CHANGED);
    }
    lv_free(boxes);
    if (layout_moved) pending->add(obj, LV_EVENT_LAYOUT_CHANGED);
    // Comes last because each child's coords must be final: its content box is the reference for
    // the next level.
    for (uint32_t i = 0; i < obj->child_cnt; i++) layout_children(obj->children[i], pending);
}

void layout_screen(lv_display_t* disp, lv_obj_t* scr, Pending* pending) {
    if (scr == nullptr) return;
    lv_area_t full{0, 0, disp->hor_res - 1, disp->ver_res - 1};
    // Screens and layers take the display's full size whatever their styles say.
    if (!area_eq(scr->coords, full)) {
        scr->coords = full;
        pending->add(scr, LV_EVENT_SIZE_CHANGED);
    }
    layout_children(scr, pending);
}

}  // namespace

namespace gfx {

void layout_update_display(lv_display_t* disp) {
    if (disp == nullptr) return;
    // Event handlers may change the tree again; a few passes settle it.
    for (int pass = 0; pass < 8 && disp->layout_dirty; pass++) {
        // Cleared before the work, so that a change made during it, by a handler or by the second
        // height measurement in layout_children, sets it again and brings another pass.
        disp->layout_dirty = false;
        Pending pending;
        pending.outer = pending_top;
        // Linked in while events go out, because a handler may delete objects that are still in
        // the list or start a nested layout.
        pending_top = &pending;
        layout_screen(disp, disp->bottom_layer, &pending);
        layout_screen(disp, disp->act_scr, &pending);
        layout_screen(disp, disp->top_layer, &pending);
        layout_screen(disp, disp->sys_layer, &pending);
        for (uint32_t i = 0; i < pending.count; i++) {
            // layout_forget may have emptied this slot during an earlier event of the same loop.
            if (pending.objs[i] != nullptr) lv_obj_send_event(pending.objs[i], pending.codes[i], nullptr);
        }
        // Unlinked before its arrays are freed, so the chain does not lead to a released list.
        pending_top = pending.outer;
        pending.release();
        // Handlers that keep undoing each other would leave the flag set for good. After the
        // eighth pass it is dropped, and the last coordinates stand until the next change.
        if (pass == 7 && disp->layout_dirty) {
            LV_LOG_WARN("layout did not settle");
            disp->layout_dirty = false;
        }
    }
}

// Must run before an object's memory goes away, or a waiting event would reach it. Slots are
// emptied rather than removed, which keeps the index of the sending loop right, and enclosing
// passes are covered too.
void layout_forget(const lv_obj_t* obj) {
    for (Pending* p = pending_top; p != nullptr; p = p->outer) {
        for (uint32_t i = 0; i < p->count; i++) {
            if (p->objs[i] == obj) p->objs[i] = nullptr;
        }
    }
}

// Bottom of the content below the scroll origin, past the object's own height.
int32_t obj_scroll_max_y(const lv_obj_t* obj) {
    // The scrollbar asks on every refresh: the three properties in one walk.
    static constexpr lv_style_prop_t kProps[] = {LV_STYLE_BORDER_WIDTH, LV_STYLE_PAD_TOP, LV_STYLE_PAD_BOTTOM};
    lv_style_value_t v[3];
    obj_get_style_props(obj, LV_PART_MAIN, kProps, 3, v);
    int32_t bw = v[0].num;
    int32_t bottom = obj->coords.y1 + v[1].num + bw - 1 + obj->scroll_y;  // content top, unscrolled
    for (uint32_t i = 0; i < obj->child_cnt; i++) {
        const lv_obj_t* c = obj->children[i];
        if (c->flags & (LV_OBJ_FLAG_HIDDEN | LV_OBJ_FLAG_FLOATING)) continue;
        // Adding scroll_y gives the child's bottom as if nothing were scrolled: a bottom at 129
        // after scrolling by 30 counts as 159, the same as before.
        int32_t b = c->coords.y2 + obj->scroll_y + style_num(c, LV_STYLE_MARGIN_BOTTOM);
        if (b > bottom) bottom = b;
    }
    int32_t full = bottom - obj->coords.y1 + 1 + v[2].num + bw;
    // Content that fits gives 0. A full height of 170 in an object 100 high can scroll by 70.
    return clamp_min0(full - lv_area_get_height(&obj->coords));
}

}  // namespace gfx

// ---- geometry setters and getters ----

void lv_obj_set_pos(lv_obj_t* obj, int32_t x, int32_t y) {
    // These setters only store styles. coords change when the layout runs, so the getters below
    // return the old geometry until then.
    lv_obj_set_style_x(obj, x, 0);
    lv_obj_set_style_y(obj, y, 0);
}
void lv_obj_set_x(lv_obj_t* obj, int32_t x) { lv_obj_set_style_x(obj, x, 0); }
void lv_obj_set_y(lv_obj_t* obj, int32_t y) { lv_obj_set_style_y(obj, y, 0); }
void lv_obj_set_size(lv_obj_t* obj, int32_t w, int32_t h) {
    lv_obj_set_style_width(obj, w, 0);
    lv_obj_set_style_height(obj, h, 0);
}
void lv_obj_set_width(lv_obj_t* obj, int32_t w) { lv_obj_set_style_width(obj, w, 0); }
void lv_obj_set_height(lv_obj_t* obj, int32_t h) { lv_obj_set_style_height(obj, h, 0); }
void lv_obj_set_align(lv_obj_t* obj, lv_align_t align) { lv_obj_set_style_align(obj, align, 0); }
void lv_obj_align(lv_obj_t* obj, lv_align_t align, int32_t x_ofs, int32_t y_ofs) {
    lv_obj_set_style_align(obj, align, 0);
    lv_obj_set_pos(obj, x_ofs, y_ofs);
}
void lv_obj_center(lv_obj_t* obj) { lv_obj_align(obj, LV_ALIGN_CENTER, 0, 0); }

void lv_obj_align_to(lv_obj_t* obj, const lv_obj_t* base, lv_align_t align, int32_t x_ofs, int32_t y_ofs) {
    LV_ASSERT_NULL(obj);
    // Sizes and positions are read from coords, so pending changes have to be applied first.
    lv_obj_update_layout(obj);
    if (base == nullptr) base = obj->parent;
    LV_ASSERT_NULL(base);
    int32_t w = lv_obj_get_width(obj), h = lv_obj_get_height(obj);
    const lv_area_t& b = base->coords;
    int32_t bw = lv_area_get_width(&b), bh = lv_area_get_height(&b);
    int32_t x = b.x1, y = b.y1;
    switch (align) {
        // The outer cases put the object beside the base: with a base 80 wide at x 100 and an
        // object 40 wide, x becomes 120, and the bottom edge touches the base's top.
        case LV_ALIGN_OUT_TOP_MID:
            x += (bw - w) / 2;
            y -= h;
            break;
        case LV_ALIGN_OUT_BOTTOM_MID:
            x += (bw - w) / 2;
            y += bh;
            break;
        case LV_ALIGN_OUT_LEFT_MID:
            x -= w;
            y += (bh - h) / 2;
            break;
        case LV_ALIGN_OUT_RIGHT_MID:
            x += bw;
            y += (bh - h) / 2;
            break;
        default: {
            // Inner alignments reuse align_in, with the base standing in for the parent's content
            // area.
            Box box{0, 0, w, h, {}};
            align_in(align, bw, bh, &box);
            x += box.x;
            y += box.y;
            break;
        }
    }
    x += x_ofs;
    y += y_ofs;
    lv_obj_t* parent = obj->parent;
    if (parent != nullptr) {
        lv_area_t content;
        gfx::obj_content_box(parent, &content);
        // Takes back what layout_children will add, namely the content origin, the scroll offset
        // and, further down, the translation, so that the next layout lands on the computed screen
        // position.
        x -= content.x1;
        y -= content.y1;
        if (!(obj->flags & LV_OBJ_FLAG_FLOATING)) {
            x += parent->scroll_x;
            y += parent->scroll_y;
        }
    }
    x -= style_num(obj, LV_STYLE_TRANSLATE_X);
    y -= style_num(obj, LV_STYLE_TRANSLATE_Y);
    // x and y count from the parent's content corner, which needs a top left anchor. The result is
    // a fixed position: the object does not follow if the base moves later.
    lv_obj_set_style_align(obj, LV_ALIGN_TOP_LEFT, 0);
    lv_obj_set_pos(obj, x, y);
}

int32_t lv_obj_get_x(const lv_obj_t* obj) {
    if (obj->parent == nullptr) return obj->coords.x1;
    lv_area_t content;
    gfx::obj_content_box(obj->parent, &content);
    // Relative to the parent's content area with the scroll added back, so the value stays the
    // same while the parent scrolls. A translation is still included.
    return obj->coords.x1 - content.x1 + ((obj->flags & LV_OBJ_FLAG_FLOATING) ? 0 : obj->parent->scroll_x);
}

int32_t lv_obj_get_y(const lv_obj_t* obj) {
    if (obj->parent == nullptr) return obj->coords.y1;
    lv_area_t content;
    gfx::obj_content_box(obj->parent, &content);
    return obj->coords.y1 - content.y1 + ((obj->flags & LV_OBJ_FLAG_FLOATING) ? 0 : obj->parent->scroll_y);
}

int32_t lv_obj_get_width(const lv_obj_t* obj) { return lv_area_get_width(&obj->coords); }
int32_t lv_obj_get_height(const lv_obj_t* obj) { return lv_area_get_height(&obj->coords); }

int32_t lv_obj_get_content_width(const lv_obj_t* obj) {
    lv_area_t content;
    gfx::obj_content_box(obj, &content);
    // An object smaller than its own padding and border reports 0.
    return clamp_min0(lv_area_get_width(&content));
}

int32_t lv_obj_get_content_height(const lv_obj_t* obj) {
    lv_area_t content;
    gfx::obj_content_box(obj, &content);
    return clamp_min0(lv_area_get_height(&content));
}

void lv_obj_get_coords(const lv_obj_t* obj, lv_area_t* coords) { *coords = obj->coords; }

// When true, the layout decides the position, and the object's own x, y and align have no effect.
bool lv_obj_is_layout_positioned(const lv_obj_t* obj) {
    return obj->parent != nullptr && is_flex(obj->parent) && is_layout_item(obj);
}

void lv_obj_update_layout(const lv_obj_t* obj) { gfx::layout_update_display(gfx::obj_display(obj)); }

// ---- flex ----

void lv_obj_set_layout(lv_obj_t* obj, uint32_t layout) { lv_obj_set_style_layout(obj, layout, 0); }

void lv_obj_set_flex_flow(lv_obj_t* obj, lv_flex_flow_t flow) {
    lv_obj_set_style_flex_flow(obj, flow, 0);
    // Turns flex on as well, since a flow alone would not change how children are placed.
    lv_obj_set_style_layout(obj, LV_LAYOUT_FLEX, 0);
}

void lv_obj_set_flex_align(lv_obj_t* obj, lv_flex_align_t main_place, lv_flex_align_t cross_place,
                           lv_flex_align_t track_cross_place) {
    lv_obj_set_style_flex_main_place(obj, main_place, 0);
    lv_obj_set_style_flex_cross_place(obj, cross_place, 0);
    lv_obj_set_style_flex_track_place(obj, track_cross_place, 0);
}

void lv_obj_set_flex_grow(lv_obj_t* obj, uint8_t grow) { lv_obj_set_style_flex_grow(obj, grow, 0); }

// ---- scrolling ----

void lv_obj_set_scrollbar_mode(lv_obj_t* obj, lv_scrollbar_mode_t mode) {
    LV_ASSERT_NULL(obj);
    obj->scrollbar_mode = static_cast<uint8_t>(mode);
    lv_obj_invalidate(obj);
}
lv_scrollbar_mode_t lv_obj_get_scrollbar_mode(const lv_obj_t* obj) {
    return static_cast<lv_scrollbar_mode_t>(obj->scrollbar_mode);
}
void lv_obj_set_scroll_dir(lv_obj_t* obj, lv_dir_t dir) { obj->scroll_dir = static_cast<uint8_t>(dir); }
lv_dir_t lv_obj_get_scroll_dir(const lv_obj_t* obj) { return static_cast<lv_dir_t>(obj->scroll_dir); }
void lv_obj_set_scroll_snap_y(lv_obj_t* obj, lv_scroll_snap_t align) {
    obj->scroll_snap_y = static_cast<uint8_t>(align);
}
lv_scroll_snap_t lv_obj_get_scroll_snap_y(const lv_obj_t* obj) {
    return static_cast<lv_scroll_snap_t>(obj->scroll_snap_y);
}
int32_t lv_obj_get_scroll_y(const lv_obj_t* obj) { return obj->scroll_y; }
int32_t lv_obj_get_scroll_top(const lv_obj_t* obj) { return obj->scroll_y; }
// What is left to scroll downwards. It goes negative when lv_obj_scroll_by, which sets no bounds,
// has moved past the end.
int32_t lv_obj_get_scroll_bottom(const lv_obj_t* obj) { return gfx::obj_scroll_max_y(obj) - obj->scroll_y; }

namespace {

bool scrolls_ver(const lv_obj_t* obj) {
    return (obj->flags & LV_OBJ_FLAG_SCROLLABLE) != 0 && (obj->scroll_dir & LV_DIR_VER) != 0;
}

bool scrolls_hor(const lv_obj_t* obj) {
    return (obj->flags & LV_OBJ_FLAG_SCROLLABLE) != 0 && (obj->scroll_dir & LV_DIR_HOR) != 0;
}

// An ACTIVE scrollbar shows while this animation (it only counts time) runs.
void scrollbar_hold_exec(void*, int32_t) {}

// One more redraw when the time is up, so that the bar disappears.
void scrollbar_hold_completed(lv_anim_t* a) { lv_obj_invalidate(static_cast<lv_obj_t*>(a->var)); }

void scrollbar_hold_restart(lv_obj_t* obj) {
    if (obj->scrollbar_mode != LV_SCROLLBAR_MODE_ACTIVE) return;
    if (lv_anim_t* running = lv_anim_get(obj, scrollbar_hold_exec)) {
        // Rewinds the running hold, so the bar stays for the full time after the latest movement.
        running->act_time = 0;
        return;
    }
    lv_anim_t a;
    lv_anim_init(&a);
    lv_anim_set_var(&a, obj);
    lv_anim_set_exec_cb(&a, scrollbar_hold_exec);
    lv_anim_set_values(&a, 0, 0);
    lv_anim_set_duration(&a, LV_SCROLLBAR_ACTIVE_HOLD);
    lv_anim_set_completed_cb(&a, scrollbar_hold_completed);
    lv_anim_start(&a);
}

void scroll_raw(lv_obj_t* obj, int32_t dx, int32_t dy) {
    if (dx == 0 && dy == 0) return;
    // dx and dy say how far the content moves on screen, so scrolling down by 20 is dy -20 and
    // raises scroll_y by 20.
    obj->scroll_x -= dx;
    obj->scroll_y -= dy;
    // Children move at once (floating ones stay), so positions read back right away.
    for (uint32_t i = 0; i < obj->child_cnt; i++) {
        lv_obj_t* c = obj->children[i];
        // Only direct floating children stay. One nested deeper travels with its own parent
        // through move_descendants.
        if (c->flags & LV_OBJ_FLAG_FLOATING) continue;
        gfx::area_move(&c->coords, dx, dy);
        move_descendants(c, dx, dy);
    }
    lv_obj_invalidate(obj);
    scrollbar_hold_restart(obj);
}

void scroll_y_anim_exec(void* var, int32_t v) {
    auto* obj = static_cast<lv_obj_t*>(var);
    // Turns the absolute value of the animation into a movement: scroll_y 30 and v 50 give dy -20,
    // after which scroll_y is 50.
    scroll_raw(obj, 0, obj->scroll_y - v);
}

void scroll_anim_completed(lv_anim_t* a) {
    lv_obj_send_event(static_cast<lv_obj_t*>(a->var), LV_EVENT_SCROLL_END, nullptr);
}

// Scroll target when a scroll animation is still running: the end it is heading for.
int32_t scroll_target_y(const lv_obj_t* obj) {
    lv_anim_t* a = lv_anim_get(const_cast<lv_obj_t*>(obj), scroll_y_anim_exec);
    return a != nullptr ? a->end_value : obj->scroll_y;
}

void scroll_to(lv_obj_t* obj, int32_t target_y, lv_anim_enable_t anim_en) {
    int32_t from = obj->scroll_y;
    if (anim_en == LV_ANIM_OFF) {
        // A running animation would otherwise overwrite the jump at its next step.
        lv_anim_delete(obj, scroll_y_anim_exec);
        scroll_raw(obj, 0, from - target_y);
        return;
    }
    // Already there, or on the way. Starting again would only restart the easing and repeat
    // SCROLL_BEGIN.
    if (target_y == scroll_target_y(obj)) return;
    int32_t dist = target_y > from ? target_y - from : from - target_y;
    lv_anim_t a;
    lv_anim_init(&a);
    lv_anim_set_var(&a, obj);
    lv_anim_set_exec_cb(&a, scroll_y_anim_exec);
    lv_anim_set_values(&a, from, target_y);
    // Longer moves take longer (4 ms a pixel), within bounds that stay readable.
    int32_t t = dist * 4;
    // A distance of 30 gives 120 and is raised to 200, 75 gives 300, and 200 gives 800 and is cut
    // to 400.
    lv_anim_set_duration(&a, static_cast<uint32_t>(t < 200 ? 200 : (t > 400 ? 400 : t)));
    lv_anim_set_path_cb(&a, lv_anim_path_ease_out);
    lv_anim_set_completed_cb(&a, scroll_anim_completed);
    // Handlers receive the animation before it starts and may change it. A result other than
    // LV_RESULT_OK means obj may have been deleted, so it is not touched again.
    if (lv_obj_send_event(obj, LV_EVENT_SCROLL_BEGIN, &a) != LV_RESULT_OK) return;
    // A handler that set the duration to 0 gets a direct jump, with SCROLL_END sent at once. A
    // negative act_time is a start delay and still goes through the animation.
    if (a.duration <= 0 && a.act_time >= 0) {
        lv_anim_delete(obj, scroll_y_anim_exec);
        scroll_raw(obj, 0, from - target_y);
        lv_obj_send_event(obj, LV_EVENT_SCROLL_END, nullptr);
        return;
    }
    lv_anim_start(&a);
}

int32_t bound_y(const lv_obj_t* obj, int32_t y) {
    int32_t max = gfx::obj_scroll_max_y(obj);
    if (y > max) y = max;
    if (y < 0) y = 0;
    return y;
}

}  // namespace

namespace gfx {
bool obj_scroll_anim_running(const lv_obj_t* obj) {
    return lv_anim_get(const_cast<lv_obj_t*>(obj), scroll_y_anim_exec) != nullptr;
}
bool obj_scrollbar_active(const lv_obj_t* obj) {
    // Covers the movement itself and the hold time that scroll_raw restarts after each step.
    return obj_scroll_anim_running(obj) || lv_anim_get(const_cast<lv_obj_t*>(obj), scrollbar_hold_exec) != nullptr;
}
}  // namespace gfx

// Objects without SCROLLABLE, or without the direction in their scroll_dir, do not scroll.
void lv_obj_scroll_by(lv_obj_t* obj, int32_t dx, int32_t dy, lv_anim_enable_t anim_en) {
    LV_ASSERT_NULL(obj);
    // Sideways movement takes effect at once whatever anim_en says.
    if (dx != 0 && scrolls_hor(obj)) scroll_raw(obj, dx, 0);
    // Counts from where a running animation will end, so quick calls add up: heading for 100, a dy
    // of -50 now heads for 150.
    if (dy != 0 && scrolls_ver(obj)) scroll_to(obj, scroll_target_y(obj) - dy, anim_en);
}

void lv_obj_scroll_by_bounded(lv_obj_t* obj, int32_t dx, int32_t dy, lv_anim_enable_t anim_en) {
    LV_ASSERT_NULL(obj);
    (void)dx;  // horizontal scrolling is not bounded here: nothing scrolls sideways
    if (!scrolls_ver(obj)) return;
    // The lower bound comes from the children's coords, so these must be up to date.
    lv_obj_update_layout(obj);
    int32_t target = bound_y(obj, scroll_target_y(obj) - dy);
    scroll_to(obj, target, anim_en);
}

void lv_obj_scroll_to_y(lv_obj_t* obj, int32_t y, lv_anim_enable_t anim_en) {
    LV_ASSERT_NULL(obj);
    if (!scrolls_ver(obj)) return;
    lv_obj_update_layout(obj);
    scroll_to(obj, bound_y(obj, y), anim_en);
}

void lv_obj_scroll_to_view(lv_obj_t* obj, lv_anim_enable_t anim_en) {
    LV_ASSERT_NULL(obj);
    lv_obj_t* parent = obj->parent;
    if (parent == nullptr || !scrolls_ver(parent)) return;
    lv_obj_update_layout(obj);
    lv_area_t view;
    gfx::obj_content_box(parent, &view);
    // Where the object will be once running scroll animations have ended.
    int32_t shift = parent->scroll_y - scroll_target_y(parent);
    int32_t top = obj->coords.y1 + shift - style_num(obj, LV_STYLE_MARGIN_TOP);
    int32_t bottom = obj->coords.y2 + shift + style_num(obj, LV_STYLE_MARGIN_BOTTOM);
    int32_t dy = 0;
    if (parent->scroll_snap_y == LV_SCROLL_SNAP_CENTER) {
        // Compares the middle of the view with the middle of the object, margins left out. shift
        // counts twice because both edges move by it. A view from 0 to 99 and an object from 120
        // to 139 give 49 - 129 = -80.
        dy = (view.y1 + view.y2) / 2 - (obj->coords.y1 + obj->coords.y2 + 2 * shift) / 2;
    } else if (top < view.y1) {
        // The top edge is tested first, so an object too tall for the view and sticking out on
        // both sides is shown from its top.
        dy = view.y1 - top;
    } else if (bottom > view.y2) {
        dy = view.y2 - bottom;
    }
    // The bounded call also counts from the scroll target, which matches the shift used above.
    // Near the ends of the content the object may therefore stop short of the centre.
    if (dy != 0) lv_obj_scroll_by_bounded(parent, 0, dy, anim_en);
}

void lv_obj_scroll_to_view_recursive(lv_obj_t* obj, lv_anim_enable_t anim_en) {
    // Works from the inside out: each step brings an object into its parent's view, then the
    // parent into the view of its own parent.
    for (lv_obj_t* o = obj; o != nullptr && o->parent != nullptr; o = o->parent) lv_obj_scroll_to_view(o, anim_en);
}
