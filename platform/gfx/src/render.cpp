// Graphics layer: drawing the object tree (the base class's drawing, clipping, layered subtrees).
#include "gfx_private.h"

using gfx::obj_pad;

namespace {

// Draws the vertical bar; an object that does not scroll vertically gets none.
void draw_scrollbar(lv_obj_t* obj, lv_layer_t* layer) {
    lv_scrollbar_mode_t mode = static_cast<lv_scrollbar_mode_t>(obj->scrollbar_mode);
    if (mode == LV_SCROLLBAR_MODE_OFF || (obj->scroll_dir & LV_DIR_VER) == 0) return;
    int32_t max = gfx::obj_scroll_max_y(obj);
    // ON shows the bar even with nothing to scroll, AUTO needs content beyond the edge, and ACTIVE
    // asks obj_scrollbar_active.
    bool show = mode == LV_SCROLLBAR_MODE_ON || (mode == LV_SCROLLBAR_MODE_AUTO && max > 0) ||
                (mode == LV_SCROLLBAR_MODE_ACTIVE && gfx::obj_scrollbar_active(obj));
    if (!show) return;
    int32_t w = lv_obj_get_style_width(obj, LV_PART_SCROLLBAR);
    // A special coordinate is a coded value, not a number of pixels, and cannot be used in the
    // sums below.
    if (LV_COORD_IS_SPEC(w) || w <= 0) return;
    const lv_area_t& c = obj->coords;
    int32_t top = c.y1 + lv_obj_get_style_pad_top(obj, LV_PART_SCROLLBAR);
    int32_t bottom = c.y2 - lv_obj_get_style_pad_bottom(obj, LV_PART_SCROLLBAR);
    int32_t track = bottom - top + 1;
    if (track <= 0) return;
    int32_t h = lv_obj_get_height(obj);
    // The bar takes the share of the track that the visible height has in the whole content: track
    // 100, height 100 and max 300 give 25. With nothing to scroll it fills the track, which also
    // avoids dividing by zero for the position.
    int32_t len = max > 0 ? track * h / (h + max) : track;
    // Keeps the bar at least as long as it is wide, unless the track itself is shorter.
    if (len < w) len = w < track ? w : track;
    // Continuing the example, scroll_y 150 gives 75 * 150 / 300 = 37. The limits after it hold the
    // bar inside the track when scroll_y is below zero or above max.
    int32_t pos = max > 0 ? (track - len) * obj->scroll_y / max : 0;
    if (pos < 0) pos = 0;
    if (pos > track - len) pos = track - len;
    int32_t x2 = c.x2 - lv_obj_get_style_pad_right(obj, LV_PART_SCROLLBAR);
    lv_area_t bar{x2 - w + 1, top + pos, x2, top + pos + len - 1};
    lv_draw_rect_dsc_t dsc;
    gfx::obj_init_draw_rect_dsc(obj, LV_PART_SCROLLBAR, &dsc);
    // Nothing would be visible, so no draw call is made.
    if (dsc.bg_opa == 0 && dsc.border_width == 0) return;
    lv_draw_rect(layer, &dsc, &bar);
}

void draw_children(lv_layer_t* layer, lv_obj_t* obj) {
    for (uint32_t i = 0; i < obj->child_cnt; i++) gfx::draw_obj_tree(layer, obj->children[i]);
}

void draw_obj_content(lv_layer_t* layer, lv_obj_t* obj) {
    // Siblings share the layer, so the clip is narrowed for this object and its children and must
    // be put back at the end. The early return below comes before the change and needs no restore.
    lv_area_t saved = layer->clip_area;
    lv_area_t clip;
    if (!gfx::area_intersect(&clip, &saved, &obj->coords)) return;
    layer->clip_area = clip;
    gfx::obj_send_event(obj, LV_EVENT_DRAW_MAIN, nullptr, layer);

    int32_t radius = lv_obj_get_style_radius(obj, LV_PART_MAIN);
    // The extra layer is used only where it has an effect: there are children, a radius, and a
    // style that asks for cut corners.
    if (obj->child_cnt > 0 && radius > 0 && lv_obj_get_style_clip_corner(obj, LV_PART_MAIN)) {
        // Children are cut to the rounded shape: drawn apart, then laid in through the corner mask.
        lv_layer_t* inner = gfx::draw_layer_create_child(layer, &clip);
        if (inner != nullptr) {
            draw_children(inner, obj);
            gfx::draw_layer_composite(layer, inner, LV_OPA_COVER, LV_BLEND_MODE_NORMAL, &obj->coords, radius);
        } else {
            draw_children(layer, obj);  // no room for the layer: square corners rather than nothing
        }
    } else {
        draw_children(layer, obj);
    }
    // Sent after the children, so the scrollbar lies on top of them.
    gfx::obj_send_event(obj, LV_EVENT_DRAW_POST, nullptr, layer);
    layer->clip_area = saved;
}

}  // namespace

namespace gfx {

void obj_init_draw_rect_dsc(lv_obj_t* obj, lv_part_t part, lv_draw_rect_dsc_t* dsc) {
    // The indexes into v below follow this order; a property added or moved here shifts them.
    static constexpr lv_style_prop_t kProps[] = {
        LV_STYLE_RADIUS,       LV_STYLE_BG_COLOR,      LV_STYLE_BG_OPA,       LV_STYLE_BG_GRAD,
        LV_STYLE_BG_GRAD_DIR,  LV_STYLE_BG_MAIN_STOP,  LV_STYLE_BG_GRAD_STOP, LV_STYLE_BG_GRAD_COLOR,
        LV_STYLE_BORDER_COLOR, LV_STYLE_BORDER_WIDTH,  LV_STYLE_BORDER_OPA,   LV_STYLE_BORDER_SIDE,
    };
    lv_style_value_t v[sizeof(kProps) / sizeof(kProps[0])];
    obj_get_style_props(obj, part, kProps, sizeof(kProps) / sizeof(kProps[0]), v);
    lv_draw_rect_dsc_init(dsc);
    dsc->radius = v[0].num;
    dsc->bg_color = v[1].color;
    dsc->bg_opa = static_cast<lv_opa_t>(v[2].num);
    if (const auto* grad = static_cast<const lv_grad_dsc_t*>(v[3].ptr)) {
        // A gradient descriptor takes precedence; the separate gradient properties are read only
        // without one.
        dsc->bg_grad = *grad;
    } else {
        auto dir = static_cast<lv_grad_dir_t>(v[4].num);
        if (dir != LV_GRAD_DIR_NONE) {
            dsc->bg_grad.dir = dir;
            dsc->bg_grad.stops_count = 2;
            // The stops are 0..255 along the area; a main stop past the grad stop gives a sharp edge there.
            auto stop = [](int32_t s) { return static_cast<uint8_t>(s < 0 ? 0 : (s > 255 ? 255 : s)); };
            uint8_t main_stop = stop(v[5].num);
            uint8_t grad_stop = stop(v[6].num);
            // Keeps the stops in ascending order: main 200 and grad 100 both end at 200, a hard
            // edge.
            if (grad_stop < main_stop) grad_stop = main_stop;
            // Both stops use the background's opacity, so bg_color and bg_opa have to be filled in
            // before this.
            dsc->bg_grad.stops[0] = lv_gradient_stop_t{dsc->bg_color, dsc->bg_opa, main_stop};
            dsc->bg_grad.stops[1] = lv_gradient_stop_t{v[7].color, dsc->bg_opa, grad_stop};
        }
    }
    dsc->border_color = v[8].color;
    dsc->border_width = v[9].num;
    dsc->border_opa = static_cast<lv_opa_t>(v[10].num);
    dsc->border_side = static_cast<lv_border_side_t>(v[11].num);
}

// The area left inside border and padding, both ends included. With x1 = 10, left padding 8 and
// border 2, the content starts at 20. Nothing is limited here, so padding larger than the object
// gives x2 below x1.
void obj_content_box(const lv_obj_t* obj, lv_area_t* out) {
    static constexpr lv_style_prop_t kProps[] = {LV_STYLE_BORDER_WIDTH, LV_STYLE_PAD_LEFT, LV_STYLE_PAD_TOP,
                                                 LV_STYLE_PAD_RIGHT, LV_STYLE_PAD_BOTTOM};
    lv_style_value_t v[5];
    obj_get_style_props(obj, LV_PART_MAIN, kProps, 5, v);
    int32_t bw = v[0].num;
    out->x1 = obj->coords.x1 + v[1].num + bw;
    out->y1 = obj->coords.y1 + v[2].num + bw;
    out->x2 = obj->coords.x2 - v[3].num - bw;
    out->y2 = obj->coords.y2 - v[4].num - bw;
}

void draw_obj_tree(lv_layer_t* layer, lv_obj_t* obj) {
    if (obj->flags & LV_OBJ_FLAG_HIDDEN) return;
    lv_area_t area;
    // Skipping the whole subtree is right here because children are clipped to their parent's area
    // anyway.
    if (!area_intersect(&area, &obj->coords, &layer->clip_area)) return;
    lv_opa_t opa = lv_obj_get_style_opa(obj, LV_PART_MAIN);
    // A fully transparent object hides its children as well, unlike one whose background alone is
    // transparent.
    if (opa == LV_OPA_TRANSP) return;
    lv_blend_mode_t mode = lv_obj_get_style_blend_mode(obj, LV_PART_MAIN);
    if (opa < LV_OPA_COVER || mode != LV_BLEND_MODE_NORMAL) {
        // The subtree is drawn on its own first, so that opacity and blending act on it as a whole.
        lv_layer_t* sub = draw_layer_create_child(layer, &area);
        // When no layer can be had, the subtree is drawn straight into the parent layer below, at
        // full opacity and with normal blending.
        if (sub != nullptr) {
            draw_obj_content(sub, obj);
            draw_layer_composite(layer, sub, opa, mode, nullptr, 0);
            return;
        }
    }
    draw_obj_content(layer, obj);
}

}  // namespace gfx

// The base class: background and border in DRAW_MAIN, the scrollbar in DRAW_POST.
void gfx_obj_base_event(const lv_obj_class_t*, lv_event_t* e) {
    auto* obj = static_cast<lv_obj_t*>(e->current_target);
    if (e->code == LV_EVENT_DRAW_MAIN) {
        // Most objects (rows, boxes) draw nothing of their own: seen from five properties.
        static constexpr lv_style_prop_t kShows[] = {LV_STYLE_BG_OPA, LV_STYLE_BG_GRAD, LV_STYLE_BG_GRAD_DIR,
                                                     LV_STYLE_BORDER_WIDTH, LV_STYLE_BORDER_OPA};
        lv_style_value_t v[5];
        gfx::obj_get_style_props(obj, LV_PART_MAIN, kShows, 5, v);
        const auto* grad_dsc = static_cast<const lv_grad_dsc_t*>(v[1].ptr);
        // Same precedence as in obj_init_draw_rect_dsc: the descriptor's direction if there is
        // one, else the direction property.
        bool grad = (grad_dsc != nullptr ? grad_dsc->dir : static_cast<lv_grad_dir_t>(v[2].num)) != LV_GRAD_DIR_NONE;
        // A gradient counts as visible even with background opacity zero, since the stops of a
        // descriptor carry their own opacity. The border needs both a width and an opacity to
        // show.
        if (static_cast<lv_opa_t>(v[0].num) == 0 && !grad &&
            (v[3].num == 0 || static_cast<lv_opa_t>(v[4].num) == 0))
            return;
        lv_draw_rect_dsc_t dsc;
        gfx::obj_init_draw_rect_dsc(obj, LV_PART_MAIN, &dsc);
        // Gets the object's full area, not the clipped one, so that corners and gradient keep
        // their place when part of the object is cut off; the layer's clip does the cutting.
        lv_draw_rect(e->layer, &dsc, &obj->coords);
    } else if (e->code == LV_EVENT_DRAW_POST) {
        draw_scrollbar(obj, e->layer);
    }
}
