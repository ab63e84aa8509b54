// Graphics layer: objects, classes, the tree, flags, states, events, themes and focus groups.
#include <string.h>

#include "gfx_private.h"

using gfx::g;

// Defined in render.cpp along with the rest of the drawing; it is declared here because the class
// table below needs its address.
void gfx_obj_base_event(const lv_obj_class_t* class_p, lv_event_t* e);

// Root of the class chain. The null base_class is what ends the walks up the chain, and the
// nonzero instance_size gives classes that leave theirs at zero a size to inherit.
const lv_obj_class_t lv_obj_class = {
    .base_class = nullptr,
    .constructor_cb = nullptr,
    .destructor_cb = nullptr,
    .event_cb = gfx_obj_base_event,
    .user_data = nullptr,
    .name = "obj",
    .width_def = LV_SIZE_CONTENT,
    .height_def = LV_SIZE_CONTENT,
    .editable = LV_OBJ_CLASS_EDITABLE_FALSE,
    .group_def = LV_OBJ_CLASS_GROUP_DEF_FALSE,
    .instance_size = sizeof(lv_obj_t),
    .theme_inheritable = LV_OBJ_CLASS_THEME_INHERITABLE_FALSE,
};

namespace gfx {

// The display is stored on the root of a tree, so the walk has to reach the object without a
// parent before reading it. Reading obj->display on a child directly would miss it, since creation
// sets that field for screens alone.
lv_display_t* obj_display(const lv_obj_t* obj) {
    while (obj->parent != nullptr) obj = obj->parent;
    return obj->display;
}

// Just raises a flag on the display; no coordinates change here, so several changes in a row cost
// one flag.
void obj_mark_layout_dirty(lv_obj_t* obj) {
    lv_display_t* disp = obj_display(obj);
    if (disp != nullptr) disp->layout_dirty = true;
}

// One hidden ancestor is enough to hide the object, so the whole parent chain is checked and not
// just the object's own flag.
static bool obj_is_visible(const lv_obj_t* obj) {
    for (const lv_obj_t* o = obj; o != nullptr; o = o->parent) {
        if (o->flags & LV_OBJ_FLAG_HIDDEN) return false;
    }
    return true;
}

// A style change can alter both looks and size, so the current area is marked for redraw and the
// layout is marked for recalculation.
void obj_refresh_style(lv_obj_t* obj) {
    lv_obj_invalidate(obj);
    obj_mark_layout_dirty(obj);
}

// Reads the value as a number, so prop has to be a numeric property and not a colour or pointer.
int32_t obj_pad(const lv_obj_t* obj, lv_style_prop_t prop) {
    return lv_obj_get_style_prop(obj, LV_PART_MAIN, prop).num;
}

// ---- event lists: removal leaves a hole so that a list can change while it is being sent ----

lv_event_dsc_t* event_list_add(lv_event_list_t* list, lv_event_cb_t cb, lv_event_code_t filter, void* user_data) {
    // Growing by one may move the whole array. A descriptor pointer returned earlier is therefore
    // good only until the next add on the same list.
    list->dsc = static_cast<lv_event_dsc_t*>(lv_realloc(list->dsc, (list->count + 1) * sizeof(lv_event_dsc_t)));
    list->dsc[list->count] = lv_event_dsc_t{cb, user_data, filter};
    return &list->dsc[list->count++];
}

// Clears the callback instead of closing the gap, so the indexes used by a send in progress stay
// valid. count is not lowered; event_list_send skips the holes. Returns how many entries were
// cleared, at most one with first_only.
uint32_t event_list_remove(lv_event_list_t* list, lv_event_cb_t cb, void* user_data, bool match_user_data,
                           bool first_only) {
    uint32_t removed = 0;
    for (uint32_t i = 0; i < list->count; i++) {
        lv_event_dsc_t& d = list->dsc[i];
        if (d.cb != cb || (match_user_data && d.user_data != user_data)) continue;
        d.cb = nullptr;
        removed++;
        if (first_only) break;
    }
    return removed;
}

// Events being sent, innermost first: deleting an object marks the ones it is the target of.
static lv_event_t* event_stack[32];
// Number of entries in use, shared by all objects; each push needs its matching pop, also when the
// target was deleted during the send.
static uint32_t event_depth;

void event_push(lv_event_t* e) {
    LV_ASSERT_MSG(event_depth < sizeof(event_stack) / sizeof(event_stack[0]), "events nested too deep");
    event_stack[event_depth++] = e;
}

void event_pop() { event_depth--; }

// Goes through the whole stack, because the same object can be the target of several nested sends
// and each of them must learn that its object is gone.
void events_mark_deleted(const lv_obj_t* obj) {
    for (uint32_t i = 0; i < event_depth; i++) {
        if (event_stack[i]->current_target == obj) event_stack[i]->deleted = 1;
    }
}

void event_list_send(lv_event_list_t* list, lv_event_t* e) {
    // The count is taken once, so a handler added during the send waits for the next event: with
    // two handlers, a third added by the first is not called this time. The second test on
    // list->count stops the loop if the list is emptied meanwhile.
    uint32_t count = list->count;
    for (uint32_t i = 0; i < count && i < list->count; i++) {
        // Copied, not referenced: the callback may add a handler, and the realloc could move the
        // array under a reference.
        lv_event_dsc_t d = list->dsc[i];
        if (d.cb == nullptr) continue;
        if (d.filter != LV_EVENT_ALL && d.filter != e->code) continue;
        e->user_data = d.user_data;
        d.cb(e);
        // Must come before the loop looks at the list again, because the list lies inside the
        // deleted object.
        if (e->deleted) return;
    }
}

// Resetting the pointer and count leaves an empty list, which event_list_send passes over and
// event_list_add can start again.
void event_list_free(lv_event_list_t* list) {
    lv_free(list->dsc);
    list->dsc = nullptr;
    list->count = 0;
}

// ---- themes ----

static void theme_apply_chain(lv_theme_t* th, lv_obj_t* obj) {
    // The parent theme runs first, so the derived theme gets to work on what its parent has
    // already set.
    if (th->parent != nullptr) theme_apply_chain(th->parent, obj);
    if (th->apply_cb != nullptr) th->apply_cb(th, obj);
}

// The theme sees the object as each class it inherits its theme from, base first.
static void theme_apply_class(lv_theme_t* th, lv_obj_t* obj, const lv_obj_class_t* cls) {
    // Recursion stops at the first class that does not inherit its theme; classes below that one
    // are still applied, from the base side down.
    if (cls->theme_inheritable && cls->base_class != nullptr) theme_apply_class(th, obj, cls->base_class);
    const lv_obj_class_t* saved = obj->class_p;
    // The object poses as cls for the call, so that an exact test such as lv_obj_check_type in the
    // theme callback matches the class being styled. The real class has to be put back afterwards,
    // since events and destructors go by it.
    obj->class_p = cls;
    theme_apply_chain(th, obj);
    obj->class_p = saved;
}

void theme_apply(lv_obj_t* obj) {
    lv_display_t* disp = obj_display(obj);
    // No display or no theme is a normal case: the object is simply left without theme styles.
    if (disp == nullptr || disp->theme == nullptr) return;
    theme_apply_class(disp->theme, obj, obj->class_p);
}

}  // namespace gfx

// ---- creation and deletion ----

lv_obj_t* lv_obj_class_create_obj(const lv_obj_class_t* class_p, lv_obj_t* parent) {
    LV_ASSERT_NULL(class_p);
    uint32_t size = class_p->instance_size;
    // A class with instance_size zero takes the size of its nearest base that has one. The lower
    // bound after it makes sure the common lv_obj_t part fits.
    for (const lv_obj_class_t* c = class_p; size == 0 && c != nullptr; c = c->base_class) size = c->instance_size;
    if (size < sizeof(lv_obj_t)) size = sizeof(lv_obj_t);
    auto* obj = static_cast<lv_obj_t*>(lv_malloc(size));
    // Fields not set from here on, such as the child list, the events and the state, are counted
    // on to come zeroed from lv_malloc.
    obj->class_p = class_p;
    obj->parent = parent;
    obj->flags = LV_OBJ_FLAG_SCROLLABLE;
    obj->scrollbar_mode = LV_SCROLLBAR_MODE_AUTO;
    obj->scroll_dir = LV_DIR_ALL;
    if (parent == nullptr) {
        // A screen is tied to the default display at the moment of creation, so that display must
        // exist first.
        obj->display = g.default_display;
        LV_ASSERT_MSG(obj->display != nullptr, "a screen needs a display");
    } else {
        parent->children =
            static_cast<lv_obj_t**>(lv_realloc(parent->children, (parent->child_cnt + 1) * sizeof(lv_obj_t*)));
        // The new object goes last, and children are drawn in list order, so it appears above its
        // older siblings.
        parent->children[parent->child_cnt++] = obj;
    }
    if (parent == nullptr) {
        lv_display_t* d = obj->display;
        // Areas include both ends, hence the minus one: a 320 by 240 display gives 0, 0, 319, 239.
        obj->coords = lv_area_t{0, 0, d->hor_res - 1, d->ver_res - 1};
    } else {
        // An empty area at the parent's top left corner, as x2 lies one before x1. The object has
        // width and height zero until it is given real coordinates.
        obj->coords = lv_area_t{parent->coords.x1, parent->coords.y1, parent->coords.x1 - 1, parent->coords.y1 - 1};
    }
    gfx::obj_mark_layout_dirty(obj);
    return obj;
}

// Constructors run base first, so a derived constructor finds the base part ready. Destructors in
// obj_delete_core run the other way round.
static void obj_construct(const lv_obj_class_t* cls, lv_obj_t* obj) {
    if (cls->base_class != nullptr) obj_construct(cls->base_class, obj);
    if (cls->constructor_cb != nullptr) cls->constructor_cb(cls, obj);
}

// Second half of creation, for an object from lv_obj_class_create_obj. The parent hears of the
// child last, with the child as parameter, when theme and constructors are done.
void lv_obj_class_init_obj(lv_obj_t* obj) {
    LV_ASSERT_NULL(obj);
    gfx::theme_apply(obj);
    obj_construct(obj->class_p, obj);
    gfx::obj_refresh_style(obj);
    if (obj->parent != nullptr) lv_obj_send_event(obj->parent, LV_EVENT_CHILD_CREATED, obj);
}

lv_obj_t* gfx::obj_create(const lv_obj_class_t* class_p, lv_obj_t* parent) {
    lv_obj_t* obj = lv_obj_class_create_obj(class_p, parent);
    lv_obj_class_init_obj(obj);
    return obj;
}

lv_obj_t* lv_obj_create(lv_obj_t* parent) { return gfx::obj_create(&lv_obj_class, parent); }

static void obj_delete_core(lv_obj_t* obj) {
    // Set before the DELETE event, so that a handler calling lv_obj_delete on this object or on
    // one below it returns at once instead of tearing it down twice.
    obj->being_deleted = 1;
    // Sent while children, styles and handlers are still in place, so handlers can use the object.
    // The parent gets its event before its children get theirs.
    lv_obj_send_event(obj, LV_EVENT_DELETE, nullptr);
    // The null callback stands for all animations of this object; one left running would write to
    // freed memory.
    lv_anim_delete(obj, nullptr);
    gfx::group_on_obj_delete(obj);
    // A child is taken off the list before it goes, so that a DELETE handler deleting a sibling finds
    // the list as it is.
    while (obj->child_cnt > 0) {
        lv_obj_t* child = obj->children[--obj->child_cnt];
        obj_delete_core(child);
    }
    // Tells every send still in progress for this object to stop, which must happen before the
    // memory goes.
    gfx::events_mark_deleted(obj);
    gfx::layout_forget(obj);
    // Derived class first, so each destructor can still rely on the parts its base classes own.
    for (const lv_obj_class_t* c = obj->class_p; c != nullptr; c = c->base_class) {
        if (c->destructor_cb != nullptr) c->destructor_cb(c, obj);
    }
    gfx::obj_style_free_all(obj);
    gfx::event_list_free(&obj->events);
    lv_free(obj->children);
    lv_free(obj);
}

void lv_obj_delete(lv_obj_t* obj) {
    LV_ASSERT_NULL(obj);
    // Deleting again from a DELETE handler (of the object or of a descendant) is ignored.
    for (const lv_obj_t* o = obj; o != nullptr; o = o->parent) {
        if (o->being_deleted) return;
    }
    // Has to happen while the object is still linked, since the area is clipped by the ancestors.
    lv_obj_invalidate(obj);
    lv_obj_t* parent = obj->parent;
    // Fetched before unlinking, because the display is found through the parent chain.
    lv_display_t* disp = gfx::obj_display(obj);
    if (parent != nullptr) {
        // Unlink first: nothing may reach the object through its parent while it is torn down.
        for (uint32_t i = 0; i < parent->child_cnt; i++) {
            if (parent->children[i] == obj) {
                // Closes the gap and keeps the order of the rest: with four children and i = 1,
                // two pointers move down.
                memmove(&parent->children[i], &parent->children[i + 1],
                        (parent->child_cnt - i - 1) * sizeof(lv_obj_t*));
                parent->child_cnt--;
                break;
            }
        }
        obj->parent = nullptr;
        // The object is now the root of its own small tree. With the display stored here,
        // obj_display still works for it and its descendants in handlers that run during teardown.
        obj->display = disp;
        gfx::obj_mark_layout_dirty(parent);
    } else {
        gfx::display_remove_screen(obj);
    }
    obj_delete_core(obj);
}

// Exact match; an object of a derived class does not pass. lv_obj_has_class accepts derived
// classes too.
bool lv_obj_check_type(const lv_obj_t* obj, const lv_obj_class_t* class_p) {
    return obj != nullptr && obj->class_p == class_p;
}

bool lv_obj_has_class(const lv_obj_t* obj, const lv_obj_class_t* class_p) {
    if (obj == nullptr) return false;
    for (const lv_obj_class_t* c = obj->class_p; c != nullptr; c = c->base_class) {
        if (c == class_p) return true;
    }
    return false;
}

const lv_obj_class_t* lv_obj_get_class(const lv_obj_t* obj) { return obj->class_p; }

void lv_obj_set_user_data(lv_obj_t* obj, void* user_data) { obj->user_data = user_data; }

void* lv_obj_get_user_data(lv_obj_t* obj) { return obj->user_data; }

// ---- tree ----

lv_obj_t* lv_obj_get_parent(const lv_obj_t* obj) {
    LV_ASSERT_NULL(obj);
    return obj->parent;
}

lv_obj_t* lv_obj_get_screen(const lv_obj_t* obj) {
    while (obj->parent != nullptr) obj = obj->parent;
    return const_cast<lv_obj_t*>(obj);
}

lv_display_t* lv_obj_get_display(const lv_obj_t* obj) {
    LV_ASSERT_NULL(obj);
    return gfx::obj_display(obj);
}

lv_obj_t* lv_obj_get_child(const lv_obj_t* obj, int32_t idx) {
    LV_ASSERT_NULL(obj);
    int32_t n = static_cast<int32_t>(obj->child_cnt);
    // Negative indexes count from the end: with three children, -1 becomes 2, while -4 becomes -1
    // and gives null.
    if (idx < 0) idx += n;
    if (idx < 0 || idx >= n) return nullptr;
    return obj->children[idx];
}

uint32_t lv_obj_get_child_count(const lv_obj_t* obj) {
    LV_ASSERT_NULL(obj);
    return obj->child_cnt;
}

// Gives -1 for a screen, and likewise for an object whose link to its parent was already cut by
// lv_obj_delete.
int32_t lv_obj_get_index(const lv_obj_t* obj) {
    LV_ASSERT_NULL(obj);
    if (obj->parent == nullptr) return -1;
    for (uint32_t i = 0; i < obj->parent->child_cnt; i++) {
        if (obj->parent->children[i] == obj) return static_cast<int32_t>(i);
    }
    return -1;
}

// ---- flags and states ----

void lv_obj_add_flag(lv_obj_t* obj, lv_obj_flag_t f) {
    LV_ASSERT_NULL(obj);
    // Returns early only if all the bits in f are set already; with some of them missing, the work
    // is done.
    if ((obj->flags & f) == f) return;
    if (f & LV_OBJ_FLAG_HIDDEN) lv_obj_invalidate(obj);  // while it is still visible
    obj->flags |= f;
    gfx::obj_mark_layout_dirty(obj);
}

void lv_obj_remove_flag(lv_obj_t* obj, lv_obj_flag_t f) {
    LV_ASSERT_NULL(obj);
    // The counterpart test: one set bit out of f is enough to go on.
    if ((obj->flags & f) == 0) return;
    obj->flags &= ~f;
    // After the flag is cleared, the reverse of lv_obj_add_flag: lv_obj_invalidate does nothing
    // for an object that still counts as hidden.
    if (f & LV_OBJ_FLAG_HIDDEN) lv_obj_invalidate(obj);
    gfx::obj_mark_layout_dirty(obj);
}

bool lv_obj_has_flag(const lv_obj_t* obj, lv_obj_flag_t f) {
    LV_ASSERT_NULL(obj);
    return (obj->flags & f) == f;
}

void lv_obj_add_state(lv_obj_t* obj, lv_state_t state) {
    LV_ASSERT_NULL(obj);
    lv_state_t next = static_cast<lv_state_t>(obj->state | state);
    // No change means no redraw and no layout, so callers may set the same state repeatedly at
    // little cost.
    if (next == obj->state) return;
    obj->state = next;
    gfx::obj_refresh_style(obj);
}

void lv_obj_remove_state(lv_obj_t* obj, lv_state_t state) {
    LV_ASSERT_NULL(obj);
    lv_state_t next = static_cast<lv_state_t>(obj->state & ~state);
    if (next == obj->state) return;
    obj->state = next;
    gfx::obj_refresh_style(obj);
}

bool lv_obj_has_state(const lv_obj_t* obj, lv_state_t state) {
    // All the bits asked for must be set. Zero would pass for any object by that test, so it is
    // made to match only an object with no state at all.
    return (obj->state & state) == state && (state != 0 || obj->state == 0);
}

lv_state_t lv_obj_get_state(const lv_obj_t* obj) { return obj->state; }

void lv_obj_invalidate(const lv_obj_t* obj) {
    LV_ASSERT_NULL(obj);
    if (!gfx::obj_is_visible(obj)) return;
    lv_display_t* disp = gfx::obj_display(obj);
    if (disp == nullptr) return;
    // Works on a copy that shrinks with each ancestor; once nothing is left, the object is
    // scrolled or clipped out of sight and no redraw is asked for.
    lv_area_t area = obj->coords;
    // Only what the ancestors let through can change on the screen.
    for (const lv_obj_t* p = obj->parent; p != nullptr; p = p->parent) {
        if (!gfx::area_intersect(&area, &area, &p->coords)) return;
    }
    gfx::display_invalidate_obj_area(disp, &area);
}

// ---- events ----

lv_event_code_t lv_event_get_code(const lv_event_t* e) { return e->code; }
void* lv_event_get_target(const lv_event_t* e) { return e->original_target; }
void* lv_event_get_current_target(const lv_event_t* e) { return e->current_target; }
void* lv_event_get_user_data(const lv_event_t* e) { return e->user_data; }
void* lv_event_get_param(const lv_event_t* e) { return e->param; }
lv_layer_t* lv_event_get_layer(const lv_event_t* e) { return e->layer; }
lv_obj_t* lv_event_get_target_obj(const lv_event_t* e) { return static_cast<lv_obj_t*>(e->original_target); }

lv_event_dsc_t* lv_obj_add_event_cb(lv_obj_t* obj, lv_event_cb_t event_cb, lv_event_code_t filter, void* user_data) {
    LV_ASSERT_NULL(obj);
    return gfx::event_list_add(&obj->events, event_cb, filter, user_data);
}

bool lv_obj_remove_event_cb(lv_obj_t* obj, lv_event_cb_t event_cb) {
    // Clears the first entry with this callback, whatever its user data; the variant with user
    // data clears all the entries that match both.
    LV_ASSERT_NULL(obj);
    return gfx::event_list_remove(&obj->events, event_cb, nullptr, false, true) > 0;
}

uint32_t lv_obj_remove_event_cb_with_user_data(lv_obj_t* obj, lv_event_cb_t event_cb, void* user_data) {
    LV_ASSERT_NULL(obj);
    return gfx::event_list_remove(&obj->events, event_cb, user_data, true, false);
}

// Passes the event to the next class that handles it: above class_p if one is given, else from the
// object's own class. A class handler calls it with its own class to run its base's behaviour, and
// must leave the object alone if the result is LV_RESULT_INVALID.
lv_result_t lv_obj_event_base(const lv_obj_class_t* class_p, lv_event_t* e) {
    auto* obj = static_cast<lv_obj_t*>(e->current_target);
    const lv_obj_class_t* base = class_p != nullptr ? class_p->base_class : obj->class_p;
    while (base != nullptr && base->event_cb == nullptr) base = base->base_class;
    if (base == nullptr) return LV_RESULT_OK;
    base->event_cb(base, e);
    return e->deleted ? LV_RESULT_INVALID : LV_RESULT_OK;
}

lv_result_t gfx::obj_send_event(lv_obj_t* obj, lv_event_code_t code, void* param, lv_layer_t* layer) {
    lv_event_t e;
    memset(&e, 0, sizeof(e));
    e.current_target = obj;
    e.original_target = obj;
    e.code = code;
    e.param = param;
    e.layer = layer;
    // The event lives on this stack frame and is registered, so a deletion deep inside a handler
    // can set its deleted mark. Both the result and the choice to go on read that mark instead of
    // the object, which may be gone.
    event_push(&e);
    // Class behaviour runs before the added handlers; if it deleted the object, the list is not
    // touched.
    if (lv_obj_event_base(nullptr, &e) == LV_RESULT_OK) event_list_send(&obj->events, &e);
    event_pop();
    return e.deleted ? LV_RESULT_INVALID : LV_RESULT_OK;
}

lv_result_t lv_obj_send_event(lv_obj_t* obj, lv_event_code_t event_code, void* param) {
    LV_ASSERT_NULL(obj);
    return gfx::obj_send_event(obj, event_code, param, nullptr);
}

// ---- themes ----

lv_theme_t* lv_theme_get_from_obj(lv_obj_t* obj) {
    // A null object stands for the default display.
    lv_display_t* disp = obj != nullptr ? gfx::obj_display(obj) : g.default_display;
    return disp != nullptr ? disp->theme : nullptr;
}

const lv_font_t* lv_theme_get_font_small(lv_obj_t* obj) {
    lv_theme_t* th = lv_theme_get_from_obj(obj);
    // Both a missing theme and a theme without this font fall back to the default font, so callers
    // get a usable pointer either way.
    return th != nullptr && th->font_small != nullptr ? th->font_small : LV_FONT_DEFAULT;
}

const lv_font_t* lv_theme_get_font_normal(lv_obj_t* obj) {
    lv_theme_t* th = lv_theme_get_from_obj(obj);
    return th != nullptr && th->font_normal != nullptr ? th->font_normal : LV_FONT_DEFAULT;
}

const lv_font_t* lv_theme_get_font_large(lv_obj_t* obj) {
    lv_theme_t* th = lv_theme_get_from_obj(obj);
    return th != nullptr && th->font_large != nullptr ? th->font_large : LV_FONT_DEFAULT;
}

// ---- focus groups ----

lv_group_t* lv_group_create(void) {
    auto* group = static_cast<lv_group_t*>(lv_malloc(sizeof(lv_group_t)));
    group->wrap = true;
    return group;
}

void lv_group_delete(lv_group_t* group) {
    LV_ASSERT_NULL(group);
    // Takes the focused look away without sending a DEFOCUSED event. The members themselves live
    // on and just lose their link to the group.
    if (group->focused != nullptr) lv_obj_remove_state(group->focused, LV_STATE_FOCUSED);
    for (uint32_t i = 0; i < group->count; i++) group->objs[i]->group = nullptr;
    lv_free(group->objs);
    lv_free(group);
}

static void group_focus(lv_group_t* group, lv_obj_t* obj) {
    if (group->focused == obj) return;
    lv_obj_t* old = group->focused;
    if (old != nullptr) {
        // The old object loses its state and is told first; group->focused still names it during
        // the handler, which is how a change made by that handler is noticed below.
        lv_obj_remove_state(old, LV_STATE_FOCUSED);
        lv_obj_send_event(old, LV_EVENT_DEFOCUSED, nullptr);
        if (group->focused != old) {
            // The handler moved the focus itself, or deleted objects of the group.
            if (group->focused != nullptr) return;
            bool still_member = false;
            // Compares pointers without following them, as obj may have been deleted by the
            // handler.
            for (uint32_t i = 0; i < group->count; i++) still_member |= group->objs[i] == obj;
            if (!still_member) return;
        }
    }
    group->focused = obj;
    if (obj == nullptr) return;
    lv_obj_add_state(obj, LV_STATE_FOCUSED);
    // The handler may delete the object, so its flags are read only after a good result.
    if (lv_obj_send_event(obj, LV_EVENT_FOCUSED, nullptr) != LV_RESULT_OK) return;
    if (lv_obj_has_flag(obj, LV_OBJ_FLAG_SCROLL_ON_FOCUS)) lv_obj_scroll_to_view_recursive(obj, LV_ANIM_ON);
}

void lv_group_add_obj(lv_group_t* group, lv_obj_t* obj) {
    LV_ASSERT_NULL(group);
    LV_ASSERT_NULL(obj);
    // Keeps an object from being listed twice. An object in another group is taken out of it
    // first, as it can belong to one group at a time.
    if (obj->group == group) return;
    if (obj->group != nullptr) lv_group_remove_obj(obj);
    group->objs = static_cast<lv_obj_t**>(lv_realloc(group->objs, (group->count + 1) * sizeof(lv_obj_t*)));
    group->objs[group->count++] = obj;
    obj->group = group;
    // The first member gets the focus right away, FOCUSED event included, so the group link and
    // the list must be complete by then.
    if (group->count == 1) group_focus(group, obj);
}

void lv_group_remove_obj(lv_obj_t* obj) {
    lv_group_t* group = obj->group;
    if (group == nullptr) return;
    if (group->focused == obj) {
        // Cleared before the state changes. The focus does not pass on to a neighbour; the group
        // has none until the next focus call.
        group->focused = nullptr;
        // An object under deletion needs no restyling.
        if (!obj->being_deleted) lv_obj_remove_state(obj, LV_STATE_FOCUSED);
    }
    for (uint32_t i = 0; i < group->count; i++) {
        if (group->objs[i] == obj) {
            memmove(&group->objs[i], &group->objs[i + 1], (group->count - i - 1) * sizeof(lv_obj_t*));
            group->count--;
            break;
        }
    }
    obj->group = nullptr;
}

namespace gfx {
void group_on_obj_delete(lv_obj_t* obj) { lv_group_remove_obj(obj); }
}  // namespace gfx

void lv_group_set_wrap(lv_group_t* group, bool en) { group->wrap = en; }

static void group_focus_step(lv_group_t* group, int32_t step) {
    int32_t n = static_cast<int32_t>(group->count);
    if (n == 0) return;
    // Stays -1 when nothing has the focus. Then a step of 1 begins at index 0, and a step of -1
    // gives -2, which becomes the last index.
    int32_t start = -1;
    for (int32_t i = 0; i < n; i++) {
        if (group->objs[i] == group->focused) start = i;
    }
    int32_t i = start;
    // At most n steps, so the search ends even if all the members are hidden.
    for (int32_t tries = 0; tries < n; tries++) {
        i += step;
        if (i < 0 || i >= n) {
            // Without wrap the focus stays at the end of the list. With no focus to start from,
            // going to the other end is allowed all the same, as that is how a backward step finds
            // the last member.
            if (!group->wrap && start >= 0) return;
            i = i < 0 ? n - 1 : 0;
        }
        // Came full circle without finding another visible member, so the focus stays. With three
        // members and the focus on 2, a forward step tries 0, then 1, then stops here.
        if (i == start) return;
        if (!lv_obj_has_flag(group->objs[i], LV_OBJ_FLAG_HIDDEN)) {
            group_focus(group, group->objs[i]);
            return;
        }
    }
}

void lv_group_focus_next(lv_group_t* group) {
    LV_ASSERT_NULL(group);
    group_focus_step(group, 1);
}

void lv_group_focus_prev(lv_group_t* group) {
    LV_ASSERT_NULL(group);
    group_focus_step(group, -1);
}

void lv_group_focus_obj(lv_obj_t* obj) {
    LV_ASSERT_NULL(obj);
    if (obj->group != nullptr) group_focus(obj->group, obj);
}

lv_obj_t* lv_group_get_focused(const lv_group_t* group) { return group != nullptr ? group->focused : nullptr; }

uint32_t lv_group_get_obj_count(const lv_group_t* group) { return group->count; }

lv_obj_t* lv_group_get_obj_by_index(const lv_group_t* group, uint32_t index) {
    return index < group->count ? group->objs[index] : nullptr;
}
