// Graphics layer: style objects, the styles of an object and the cascade.
#include <string.h>

#include "gfx_private.h"

namespace {

// Stores styles as growing arrays of property entries, attaches them to objects and resolves what
// a property of an object's part reads as. Writes end in lv_style_set_prop, on a style the caller
// holds or on the object's own local style, and the object setters then invalidate or refresh the
// object. Reads try the object's matching styles, then the main part of its ancestors for
// inherited properties, then the class size or the built-in default. obj_get_style_props answers
// up to 32 properties in one walk, so both read paths must keep the same rules of choice.
constexpr lv_state_t kStateMask = 0xFFFF;
// A selector packs the state into bits 0-15 and the part into bits 16-23: 0x020001 is part
// 0x020000 in state 0x0001. Part values are compared without shifting.
constexpr uint32_t kPartMask = 0xFF0000;

// Linear search, null when the style lacks the property. The result points into the entries array,
// so it goes stale once lv_style_set_prop grows that array.
lv_style_entry_t* style_find(const lv_style_t* style, lv_style_prop_t prop) {
    for (uint16_t i = 0; i < style->count; i++) {
        if (style->entries[i].prop == prop) return &style->entries[i];
    }
    return nullptr;
}

lv_style_value_t value_num(int32_t v) {
    lv_style_value_t value;
    // Clears the whole value first, so bytes that the chosen member does not cover read as zero
    // and not as stack leftovers.
    memset(&value, 0, sizeof(value));
    value.num = v;
    return value;
}

lv_style_value_t value_color(lv_color_t c) {
    lv_style_value_t value;
    memset(&value, 0, sizeof(value));
    value.color = c;
    return value;
}

lv_style_value_t value_ptr(const void* p) {
    lv_style_value_t value;
    memset(&value, 0, sizeof(value));
    value.ptr = p;
    return value;
}

}  // namespace

// All zero is the valid empty style: no entries, capacity 0. Nothing is freed here, so a style
// that already holds entries goes through lv_style_reset instead.
void lv_style_init(lv_style_t* style) { memset(style, 0, sizeof(*style)); }

// Needs a style that was initialised before, since the entries pointer is handed to lv_free as it
// stands. The style is empty and reusable afterwards.
void lv_style_reset(lv_style_t* style) {
    lv_free(style->entries);
    lv_style_init(style);
}

// Overwrites an existing entry, which keeps at most one entry per property. Only the style
// changes: objects that use it are not refreshed from here.
void lv_style_set_prop(lv_style_t* style, lv_style_prop_t prop, lv_style_value_t value) {
    if (lv_style_entry_t* e = style_find(style, prop)) {
        e->value = value;
        return;
    }
    // Capacity runs 0, 4, 8, 16, so the fifth distinct property moves the array from 4 to 8
    // entries.
    if (style->count == style->capacity) {
        uint16_t capacity = static_cast<uint16_t>(style->capacity == 0 ? 4 : style->capacity * 2);
        style->entries =
            static_cast<lv_style_entry_t*>(lv_realloc(style->entries, capacity * sizeof(lv_style_entry_t)));
        style->capacity = capacity;
    }
    style->entries[style->count].prop = static_cast<uint8_t>(prop);
    style->entries[style->count].value = value;
    style->count++;
}

// Returns false and leaves the output untouched when the property is not set, so a stored 0 can be
// told from an absent value.
bool lv_style_get_prop(const lv_style_t* style, lv_style_prop_t prop, lv_style_value_t* value) {
    const lv_style_entry_t* e = style_find(style, prop);
    if (e == nullptr) return false;
    *value = e->value;
    return true;
}

namespace {
// These text properties fall through to the ancestors when the object sets none. Being constexpr
// lets the table below be built from it at compile time.
constexpr bool prop_is_inherited(lv_style_prop_t prop) {
    switch (prop) {
        case LV_STYLE_TEXT_COLOR:
        case LV_STYLE_TEXT_OPA:
        case LV_STYLE_TEXT_FONT:
        case LV_STYLE_TEXT_ALIGN:
        case LV_STYLE_TEXT_LINE_SPACE:
        case LV_STYLE_TEXT_LETTER_SPACE: return true;
        default: return false;
    }
}

constexpr lv_style_value_t prop_default(lv_style_prop_t prop) {
    lv_style_value_t v{};  // colours black, sizes 0, enums their first value
    switch (prop) {
        // The cases below are those where zero would be the wrong reading. LV_STYLE_BG_OPA is not
        // among them, so it defaults to 0 and a background needs an opacity before it shows.
        case LV_STYLE_BG_COLOR: v.color = lv_color_t{0xFF, 0xFF, 0xFF}; break;
        case LV_STYLE_BORDER_OPA:
        case LV_STYLE_TEXT_OPA:
        case LV_STYLE_OPA:
        case LV_STYLE_IMAGE_OPA:
        // Full opacity, since 0 would hide text, images and whole objects that never set one.
        case LV_STYLE_BG_GRAD_STOP: v.num = LV_OPA_COVER; break;
        case LV_STYLE_BORDER_SIDE: v.num = LV_BORDER_SIDE_FULL; break;
        case LV_STYLE_TEXT_FONT: v.ptr = LV_FONT_DEFAULT; break;
        case LV_STYLE_MAX_WIDTH:
        // The largest coordinate stands for no upper limit; 0 would squeeze each object to
        // nothing.
        case LV_STYLE_MAX_HEIGHT: v.num = LV_COORD_MAX; break;
        case LV_STYLE_WIDTH:
        // Reached for the main part only when no class in the object's chain gives a size, see
        // unset_style_prop.
        case LV_STYLE_HEIGHT: v.num = LV_SIZE_CONTENT; break;
        default: v.num = 0; break;
    }
    return v;
}

// Per property: inherited, and what it reads as when nothing sets it.
struct PropInfo {
    bool inherited;
    lv_style_value_t def;
};
// Wraps the array in a struct because a function cannot return a bare array.
struct PropTable {
    PropInfo info[LV_STYLE_PROP_COUNT];
};
constexpr PropTable make_prop_table() {
    PropTable t{};
    for (int p = 0; p < LV_STYLE_PROP_COUNT; p++) {
        auto prop = static_cast<lv_style_prop_t>(p);
        t.info[p] = PropInfo{prop_is_inherited(prop), prop_default(prop)};
    }
    return t;
}
// constinit forces the table to be computed at compile time, so it is ready before any dynamic
// initialiser runs. A default that is not a constant expression fails the build.
constinit const PropTable kProps = make_prop_table();
}  // namespace

bool lv_style_prop_is_inherited(lv_style_prop_t prop) { return prop_is_inherited(prop); }

// Decides between a plain redraw and a full style refresh in lv_obj_set_local_style_prop. A
// property listed here must not affect size or position, or the layout goes stale; font and letter
// or line spacing are absent for that reason. Unlisted properties get the costlier refresh.
bool lv_style_prop_is_draw_only(lv_style_prop_t prop) {
    switch (prop) {
        case LV_STYLE_BG_COLOR:
        case LV_STYLE_BG_OPA:
        case LV_STYLE_BG_GRAD_COLOR:
        case LV_STYLE_BG_GRAD_DIR:
        case LV_STYLE_BG_GRAD:
        case LV_STYLE_BG_MAIN_STOP:
        case LV_STYLE_BG_GRAD_STOP:
        case LV_STYLE_BORDER_COLOR:
        case LV_STYLE_BORDER_OPA:
        case LV_STYLE_BORDER_SIDE:
        case LV_STYLE_RADIUS:
        case LV_STYLE_CLIP_CORNER:
        case LV_STYLE_TEXT_COLOR:
        case LV_STYLE_TEXT_OPA:
        case LV_STYLE_TEXT_ALIGN:
        case LV_STYLE_OPA:
        case LV_STYLE_IMAGE_OPA:
        case LV_STYLE_IMAGE_RECOLOR:
        case LV_STYLE_IMAGE_RECOLOR_OPA:
        case LV_STYLE_BLEND_MODE:
        case LV_STYLE_ANIM_DURATION: return true;
        default: return false;
    }
}

lv_style_value_t lv_style_prop_get_default(lv_style_prop_t prop) {
    // Only indexes inside the table are looked up. Any other value goes to prop_default, whose
    // default case gives 0.
    return prop > LV_STYLE_PROP_INV && prop < LV_STYLE_PROP_COUNT ? kProps.info[prop].def : prop_default(prop);
}

// ---- generated setters ----

#define GFX_VALUE_num(v) value_num(static_cast<int32_t>(v))
// The member token of a property row is pasted onto these names: GFX_VALUE_ packs an argument into
// a value, GFX_FROM_ reads it back. A new kind of member needs one macro of each family.
#define GFX_VALUE_color(v) value_color(v)
#define GFX_VALUE_ptr(v) value_ptr(v)
// The number is stored as int32_t, so enum and narrower types are cast back to the declared type
// on reading.
#define GFX_FROM_num(type, v) static_cast<type>((v).num)
#define GFX_FROM_color(type, v) ((v).color)
#define GFX_FROM_ptr(type, v) static_cast<type>((v).ptr)

// Makes three functions per property row: a style setter, a local setter on an object and a
// getter. For the row named width these are lv_style_set_width, lv_obj_set_style_width and
// lv_obj_get_style_width, the last going through the full cascade.
#define GFX_X_DEFINE(name, NAME, type, member)                                                  \
    void lv_style_set_##name(lv_style_t* style, type value) {                                   \
        lv_style_set_prop(style, LV_STYLE_##NAME, GFX_VALUE_##member(value));                   \
    }                                                                                           \
    void lv_obj_set_style_##name(lv_obj_t* obj, type value, lv_style_selector_t selector) {     \
        lv_obj_set_local_style_prop(obj, LV_STYLE_##NAME, GFX_VALUE_##member(value), selector); \
    }                                                                                           \
    type lv_obj_get_style_##name(const lv_obj_t* obj, lv_part_t part) {                         \
        return GFX_FROM_##member(type, lv_obj_get_style_prop(obj, part, LV_STYLE_##NAME));      \
    }
// A row added to LV_STYLE_PROPERTIES gets its functions here by itself. The switches for
// inheritance, default and draw-only need a case only when the property differs from not
// inherited, zero and full refresh.
LV_STYLE_PROPERTIES(GFX_X_DEFINE)
#undef GFX_X_DEFINE

void lv_style_set_pad_all(lv_style_t* s, int32_t v) {
    lv_style_set_pad_left(s, v);
    lv_style_set_pad_right(s, v);
    lv_style_set_pad_top(s, v);
    lv_style_set_pad_bottom(s, v);
}
void lv_style_set_pad_hor(lv_style_t* s, int32_t v) {
    lv_style_set_pad_left(s, v);
    lv_style_set_pad_right(s, v);
}
void lv_style_set_pad_ver(lv_style_t* s, int32_t v) {
    lv_style_set_pad_top(s, v);
    lv_style_set_pad_bottom(s, v);
}
void lv_style_set_pad_gap(lv_style_t* s, int32_t v) {
    lv_style_set_pad_row(s, v);
    lv_style_set_pad_column(s, v);
}
void lv_style_set_margin_all(lv_style_t* s, int32_t v) {
    lv_style_set_margin_hor(s, v);
    lv_style_set_margin_ver(s, v);
}
void lv_style_set_margin_hor(lv_style_t* s, int32_t v) {
    lv_style_set_margin_left(s, v);
    lv_style_set_margin_right(s, v);
}
void lv_style_set_margin_ver(lv_style_t* s, int32_t v) {
    lv_style_set_margin_top(s, v);
    lv_style_set_margin_bottom(s, v);
}
// Like the other lv_style_ helpers, this edits the style alone and triggers no refresh.
void lv_style_set_size(lv_style_t* s, int32_t w, int32_t h) {
    lv_style_set_width(s, w);
    lv_style_set_height(s, h);
}

// Each side is a separate local write, and padding is not draw-only, so one call refreshes the
// object's style four times.
void lv_obj_set_style_pad_all(lv_obj_t* o, int32_t v, lv_style_selector_t sel) {
    lv_obj_set_style_pad_hor(o, v, sel);
    lv_obj_set_style_pad_ver(o, v, sel);
}
void lv_obj_set_style_pad_hor(lv_obj_t* o, int32_t v, lv_style_selector_t sel) {
    lv_obj_set_style_pad_left(o, v, sel);
    lv_obj_set_style_pad_right(o, v, sel);
}
void lv_obj_set_style_pad_ver(lv_obj_t* o, int32_t v, lv_style_selector_t sel) {
    lv_obj_set_style_pad_top(o, v, sel);
    lv_obj_set_style_pad_bottom(o, v, sel);
}
void lv_obj_set_style_pad_gap(lv_obj_t* o, int32_t v, lv_style_selector_t sel) {
    lv_obj_set_style_pad_row(o, v, sel);
    lv_obj_set_style_pad_column(o, v, sel);
}
void lv_obj_set_style_margin_all(lv_obj_t* o, int32_t v, lv_style_selector_t sel) {
    lv_obj_set_style_margin_hor(o, v, sel);
    lv_obj_set_style_margin_ver(o, v, sel);
}
void lv_obj_set_style_margin_hor(lv_obj_t* o, int32_t v, lv_style_selector_t sel) {
    lv_obj_set_style_margin_left(o, v, sel);
    lv_obj_set_style_margin_right(o, v, sel);
}
void lv_obj_set_style_margin_ver(lv_obj_t* o, int32_t v, lv_style_selector_t sel) {
    lv_obj_set_style_margin_top(o, v, sel);
    lv_obj_set_style_margin_bottom(o, v, sel);
}
// Two writes to the same local style, since both share the selector; each one refreshes the
// object.
void lv_obj_set_style_size(lv_obj_t* o, int32_t w, int32_t h, lv_style_selector_t sel) {
    lv_obj_set_style_width(o, w, sel);
    lv_obj_set_style_height(o, h, sel);
}

// ---- the styles of an object ----
// Order in obj->styles: local styles first, then added styles newest first. Lookup takes the first
// entry with the most specific matching state.

void lv_obj_add_style(lv_obj_t* obj, const lv_style_t* style, lv_style_selector_t selector) {
    // The pointer is stored and the style is not copied, so it must outlive its use by the object.
    // There is no check for duplicates: adding a style twice makes two entries.
    LV_ASSERT_NULL(obj);
    // Ends at the first slot after the local styles. With 2 local and 3 added styles pos is 2, and
    // the three added ones move from slots 2-4 to 3-5.
    uint32_t pos = 0;
    while (pos < obj->style_cnt && obj->styles[pos].is_local) pos++;
    obj->styles = static_cast<lv_obj_style_t*>(lv_realloc(obj->styles, (obj->style_cnt + 1) * sizeof(lv_obj_style_t)));
    // The ranges overlap, hence memmove. It runs after the realloc, which made room for the extra
    // slot.
    memmove(&obj->styles[pos + 1], &obj->styles[pos], (obj->style_cnt - pos) * sizeof(lv_obj_style_t));
    obj->styles[pos] = lv_obj_style_t{style, selector, false};
    obj->style_cnt++;
    gfx::obj_refresh_style(obj);
}

namespace gfx {
// Local styles were allocated by lv_obj_set_local_style_prop and belong to the object, so their
// entries and the style itself are freed. Added styles belong to the caller and are only detached.
// No refresh happens here.
void obj_style_free_all(lv_obj_t* obj) {
    for (uint32_t i = 0; i < obj->style_cnt; i++) {
        if (obj->styles[i].is_local) {
            auto* s = const_cast<lv_style_t*>(obj->styles[i].style);
            lv_style_reset(s);
            lv_free(s);
        }
    }
    lv_free(obj->styles);
    // Null and 0 form the valid empty list, so styles can be added again afterwards.
    obj->styles = nullptr;
    obj->style_cnt = 0;
}
}  // namespace gfx

// Drops local styles as well as added ones, then refreshes so the object falls back to inherited
// values and defaults.
void lv_obj_remove_style_all(lv_obj_t* obj) {
    gfx::obj_style_free_all(obj);
    gfx::obj_refresh_style(obj);
}

void lv_obj_set_local_style_prop(lv_obj_t* obj, lv_style_prop_t prop, lv_style_value_t value,
                                 lv_style_selector_t selector) {
    LV_ASSERT_MSG(obj != NULL, "NULL pointer");
    lv_style_t* local = nullptr;
    // Local styles sit at the front, so the search stops at the first added one.
    for (uint32_t i = 0; i < obj->style_cnt && obj->styles[i].is_local; i++) {
        // Compares the whole selector, so each combination of part and state gets a local style of
        // its own.
        if (obj->styles[i].selector == selector) {
            local = const_cast<lv_style_t*>(obj->styles[i].style);
            break;
        }
    }
    if (local == nullptr) {
        local = static_cast<lv_style_t*>(lv_malloc(sizeof(lv_style_t)));
        // lv_style_set_prop reads count and capacity, so the fresh memory must become an empty
        // style first.
        lv_style_init(local);
        obj->styles =
            static_cast<lv_obj_style_t*>(lv_realloc(obj->styles, (obj->style_cnt + 1) * sizeof(lv_obj_style_t)));
        // Shifts the whole list by one to put the new style in slot 0, which keeps the local
        // styles in front as lv_obj_add_style and the search above expect.
        memmove(&obj->styles[1], &obj->styles[0], obj->style_cnt * sizeof(lv_obj_style_t));
        obj->styles[0] = lv_obj_style_t{local, selector, true};
        obj->style_cnt++;
    }
    lv_style_set_prop(local, prop, value);
    // A property that only changes how the object looks needs no layout pass (animations step them).
    if (lv_style_prop_is_draw_only(prop)) {
        lv_obj_invalidate(obj);
    } else {
        gfx::obj_refresh_style(obj);
    }
}

// Picks the value from the matching style with the highest state number and returns false when
// none sets the property. Only styles that hold the property compete, so a more specific style
// without it does not hide a general one.
static bool obj_find_style_prop(const lv_obj_t* obj, lv_part_t part, lv_style_prop_t prop, lv_style_value_t* out) {
    // Starts below 0 so that a style for state 0 can win.
    int32_t best_weight = -1;
    for (uint32_t i = 0; i < obj->style_cnt; i++) {
        const lv_obj_style_t& os = obj->styles[i];
        if ((os.selector & kPartMask) != part) continue;
        lv_state_t state = static_cast<lv_state_t>(os.selector & kStateMask);
        // Every state bit of the selector must be set on the object. For an object in state 0x3,
        // selectors 0x1 and 0x2 match and 0x4 does not; of the two, 0x2 wins.
        if ((state & ~obj->state) != 0) continue;
        // A tie keeps the earlier entry, which gives local styles precedence over added ones and
        // newer added styles over older ones. A local style still loses to an added one with a
        // higher matching state.
        if (static_cast<int32_t>(state) <= best_weight) continue;
        lv_style_value_t v;
        if (lv_style_get_prop(os.style, prop, &v)) {
            *out = v;
            best_weight = state;
        }
    }
    return best_weight >= 0;
}

// What a property no style of the object sets reads as (its own lookup and its ancestors' done).
static lv_style_value_t unset_style_prop(const lv_obj_t* obj, lv_part_t part, lv_style_prop_t prop) {
    if ((prop == LV_STYLE_WIDTH || prop == LV_STYLE_HEIGHT) && part == LV_PART_MAIN) {
        // Goes from the object's own class towards its base classes. A size of 0 means the class
        // sets none, so the next base is asked.
        for (const lv_obj_class_t* c = obj->class_p; c != nullptr; c = c->base_class) {
            int32_t def = prop == LV_STYLE_WIDTH ? c->width_def : c->height_def;
            if (def != 0) return value_num(def);
        }
    }
    return lv_style_prop_get_default(prop);
}

// The object's own styles come first, then for inherited properties the nearest ancestor that sets
// one, then class size or default.
lv_style_value_t lv_obj_get_style_prop(const lv_obj_t* obj, lv_part_t part, lv_style_prop_t prop) {
    lv_style_value_t v;
    if (obj_find_style_prop(obj, part, prop, &v)) return v;
    if (lv_style_prop_is_inherited(prop)) {
        for (const lv_obj_t* p = obj->parent; p != nullptr; p = p->parent) {
            // Ancestors are asked for their main part whatever part was requested, and their
            // styles are matched against their own state, not the object's.
            if (obj_find_style_prop(p, LV_PART_MAIN, prop, &v)) return v;
        }
    }
    return unset_style_prop(obj, part, prop);
}

// The properties of want (bits of props[]) the object's styles of the part set, in one walk over its
// styles: the same choice per property as obj_find_style_prop. Returns the bits found.
static uint32_t obj_find_style_props(const lv_obj_t* obj, lv_part_t part, const lv_style_prop_t* props, uint32_t n,
                                     uint32_t want, lv_style_value_t* out) {
    // Maps a property to its index in props, -1 when not wanted, so each style entry is checked
    // with one look-up. A property has room for one index, so props must not repeat one.
    int8_t slot[LV_STYLE_PROP_COUNT];
    memset(slot, -1, sizeof(slot));
    for (uint32_t k = 0; k < n; k++) {
        if (want & (1u << k)) slot[props[k]] = static_cast<int8_t>(k);
    }
    // Left uninitialised: best[k] is read only after bit k of found is set, which happens together
    // with its first write.
    int32_t best[32];
    uint32_t found = 0;
    for (uint32_t i = 0; i < obj->style_cnt; i++) {
        const lv_obj_style_t& os = obj->styles[i];
        if ((os.selector & kPartMask) != part) continue;
        lv_state_t state = static_cast<lv_state_t>(os.selector & kStateMask);
        if ((state & ~obj->state) != 0) continue;
        const lv_style_t* style = os.style;
        for (uint16_t e = 0; e < style->count; e++) {
            uint8_t prop = style->entries[e].prop;
            // The bound keeps an out-of-range stored property from indexing past slot.
            int32_t k = prop < LV_STYLE_PROP_COUNT ? slot[prop] : -1;
            if (k < 0) continue;
            // The first hit is taken whatever its state; later ones must have a strictly higher
            // state, as in the single look-up.
            if ((found & (1u << k)) && static_cast<int32_t>(state) <= best[k]) continue;
            out[k] = style->entries[e].value;
            best[k] = state;
            found |= 1u << k;
        }
    }
    return found;
}

namespace gfx {
// Fills values[k] for each of the n properties, which must be distinct and within the table.
void obj_get_style_props(const lv_obj_t* obj, lv_part_t part, const lv_style_prop_t* props, uint32_t n,
                         lv_style_value_t* values) {
    LV_ASSERT_MSG(n <= 32, "at most 32 properties at once");
    // Shifting a 32-bit one by 32 is undefined, so n == 32 has its own case. For n = 3 the mask is
    // 0b111.
    uint32_t all = n == 32 ? ~0u : (1u << n) - 1u;
    uint32_t missing = all & ~obj_find_style_props(obj, part, props, n, all, values);
    uint32_t inherited = 0;
    // m &= m - 1 clears the lowest set bit, so the loop visits only set bits: 0b1010 gives k = 1,
    // then k = 3.
    for (uint32_t m = missing; m != 0; m &= m - 1) {
        uint32_t k = static_cast<uint32_t>(__builtin_ctz(m));
        if (kProps.info[props[k]].inherited) inherited |= 1u << k;
    }
    // Stops as soon as nothing inherited is left. Removing found bits keeps a farther ancestor
    // from overwriting the value of a nearer one.
    for (const lv_obj_t* p = obj->parent; p != nullptr && inherited != 0; p = p->parent) {
        uint32_t found = obj_find_style_props(p, LV_PART_MAIN, props, n, inherited, values);
        inherited &= ~found;
        missing &= ~found;
    }
    for (; missing != 0; missing &= missing - 1) {
        uint32_t k = static_cast<uint32_t>(__builtin_ctz(missing));
        // What remains has no style value on the object or, if inherited, on an ancestor.
        values[k] = unset_style_prop(obj, part, props[k]);
    }
}
}  // namespace gfx
