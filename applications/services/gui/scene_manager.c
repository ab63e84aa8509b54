/*
 * Keeps an application's screens as a stack of scene identifiers whose top is the current scene. A
 * change runs the old top's exit callback, then edits the stack, then runs the new top's enter
 * callback, all inside the caller's call. Back and custom events go to the top scene's event
 * callback, and a Back event it does not handle becomes a step to the scene below. The callbacks
 * share one context pointer, while per-scene data blocks are looked up by identifier.
 */
#include "scene_manager.h"

#include <stdlib.h>

#include "kelo_check.h"

/* The scene table is borrowed, but the stack array and the data blocks belong to the manager.
   scene_data runs parallel to scenes, so one identifier indexes both. */
struct SceneManager {
    const SceneArray* scenes;
    void** scene_data;
    uint32_t scene_count;
    /* ids[0] is the bottom and ids[size - 1] the top; entries from size up to capacity are stale. */
    struct {
        uint32_t size;
        uint32_t capacity;
        uint32_t* ids;
    } scene_id_stack;
    void* context;
};

/* Has no range check: identifiers are checked where they enter the public functions, and the stack
   holds checked ones. */
static const Scene* scene_manager_scene(const SceneManager* manager, uint32_t scene_id) {
    return manager->scenes[scene_id];
}

static bool scene_manager_is_empty(const SceneManager* manager) {
    return manager->scene_id_stack.size == 0;
}

/* Needs a non-empty stack: with size 0 the index would wrap to 0xFFFFFFFF. */
static uint32_t scene_manager_top(const SceneManager* manager) {
    return manager->scene_id_stack.ids[manager->scene_id_stack.size - 1];
}

static void scene_manager_push(SceneManager* manager, uint32_t scene_id) {
    if(manager->scene_id_stack.size == manager->scene_id_stack.capacity) {
        /* A capacity of 0 becomes 4 and then doubles, so the fifth push grows the array to 8 and
           the ninth to 16. */
        const uint32_t capacity = manager->scene_id_stack.capacity ? manager->scene_id_stack.capacity * 2 : 4;
        manager->scene_id_stack.ids = realloc(manager->scene_id_stack.ids, capacity * sizeof(uint32_t));
        manager->scene_id_stack.capacity = capacity;
    }
    manager->scene_id_stack.ids[manager->scene_id_stack.size++] = scene_id;
}

/* Comes last in each change, when the stack is already final, so an enter callback may itself
   switch scenes. */
static void scene_manager_enter_top(SceneManager* manager) {
    scene_manager_scene(manager, scene_manager_top(manager))->enter_callback(manager->context);
}

/* Must run before the stack is edited: the leaving scene is still the top, so its callback can
   still fetch its data block. */
static void scene_manager_exit_top(SceneManager* manager) {
    scene_manager_scene(manager, scene_manager_top(manager))->exit_callback(manager->context);
}

SceneManager* scene_manager_alloc(const SceneArray* scenes, uint32_t scene_count, void* context) {
    kelo_check(scenes);
    kelo_check(scene_count > 0);
    SceneManager* manager = malloc(sizeof(SceneManager));
    manager->scenes = scenes;
    manager->scene_count = scene_count;
    manager->context = context;
    manager->scene_data = malloc(scene_count * sizeof(void*));
    /* Reads each table entry now, so none of the scene_count pointers may be NULL even if that
       scene is never entered. */
    for(uint32_t i = 0; i < scene_count; i++) {
        const size_t size = scene_manager_scene(manager, i)->data_size;
        manager->scene_data[i] = size > 0 ? malloc(size) : NULL;
    }
    return manager;
}

void scene_manager_free(SceneManager* manager) {
    kelo_check(manager);
    /* The scenes further down had their exit run when another scene was put over them, so one call
       is enough. It comes before the frees because the callback may still use its data. */
    if(!scene_manager_is_empty(manager)) scene_manager_exit_top(manager);
    free(manager->scene_id_stack.ids);
    for(uint32_t i = 0; i < manager->scene_count; i++) free(manager->scene_data[i]);
    free(manager->scene_data);
    free(manager);
}

uint32_t scene_manager_get_current_scene_id(const SceneManager* manager) {
    kelo_check(manager);
    /* The marker cannot clash with a real identifier: those are below a 32-bit count, so the
       highest possible is 0xFFFFFFFE. */
    return scene_manager_is_empty(manager) ? SCENE_MANAGER_NO_SCENE : scene_manager_top(manager);
}

const Scene* scene_manager_get_current_scene(const SceneManager* manager) {
    kelo_check(manager);
    return scene_manager_is_empty(manager) ? NULL : scene_manager_scene(manager, scene_manager_top(manager));
}

void* scene_manager_get_scene_data(const SceneManager* manager, uint32_t scene_id) {
    kelo_check(manager);
    kelo_check(scene_id < manager->scene_count);
    /* Holds during a scene's own enter, exit and event callbacks, until the callback itself
       switches scenes. */
    kelo_check(!scene_manager_is_empty(manager) && scene_manager_top(manager) == scene_id);
    return manager->scene_data[scene_id];
}

void scene_manager_next_scene(SceneManager* manager, uint32_t scene_id) {
    kelo_check(manager);
    kelo_check(scene_id < manager->scene_count);
    if(!scene_manager_is_empty(manager)) scene_manager_exit_top(manager);
    scene_manager_push(manager, scene_id);
    scene_manager_enter_top(manager);
}

bool scene_manager_previous_scene(SceneManager* manager) {
    kelo_check(manager);
    if(scene_manager_is_empty(manager)) return false;
    scene_manager_exit_top(manager);
    manager->scene_id_stack.size--;
    /* The last scene has been left and popped by now, so false here does not mean that nothing
       happened. */
    if(scene_manager_is_empty(manager)) return false;
    scene_manager_enter_top(manager);
    return true;
}

bool scene_manager_handle_back_event(SceneManager* manager) {
    kelo_check(manager);
    if(!scene_manager_is_empty(manager)) {
        SceneManagerEvent event = {.type = SceneManagerEventTypeBack, .event = 0};
        const Scene* scene = scene_manager_scene(manager, scene_manager_top(manager));
        /* A handler that switches scenes must return true; after false, the scene it has just
           entered would be left again below. */
        if(scene->event_callback(&event, manager->context)) return true;
    }
    return scene_manager_previous_scene(manager);
}

bool scene_manager_handle_custom_event(SceneManager* manager, uint32_t custom_event) {
    kelo_check(manager);
    if(scene_manager_is_empty(manager)) return false;
    SceneManagerEvent event = {.type = SceneManagerEventTypeCustom, .event = custom_event};
    return scene_manager_scene(manager, scene_manager_top(manager))->event_callback(&event, manager->context);
}

/* The nearest position of scene_id below the top, or -1. */
static int64_t scene_manager_find_below_top(const SceneManager* manager, uint32_t scene_id) {
    /* Signed 64-bit arithmetic makes sizes 0 and 1 start at -2 and -1 and skip the loop, where
       unsigned values would wrap. In the stack 2, 5, 2, 7 a search for 2 starts at index 2 and
       returns 2, not 0. */
    for(int64_t i = (int64_t)manager->scene_id_stack.size - 2; i >= 0; i--) {
        if(manager->scene_id_stack.ids[i] == scene_id) return i;
    }
    return -1;
}

bool scene_manager_has_previous_scene(const SceneManager* manager, uint32_t scene_id) {
    kelo_check(manager);
    kelo_check(scene_id < manager->scene_count);
    return scene_manager_find_below_top(manager, scene_id) >= 0;
}

bool scene_manager_search_and_switch_to_previous_scene(SceneManager* manager, uint32_t scene_id) {
    kelo_check(manager);
    kelo_check(scene_id < manager->scene_count);
    const int64_t found = scene_manager_find_below_top(manager, scene_id);
    if(found < 0) return false;
    scene_manager_exit_top(manager);
    /* Drops the target too, since the push puts it back. With 1, 4, 2, 7 and target 4, found is 1,
       the size becomes 1 and the push restores 1, 4. Scene 2 gets no exit call, having had it when
       7 was entered. */
    manager->scene_id_stack.size = (uint32_t)found;
    scene_manager_push(manager, scene_id);
    scene_manager_enter_top(manager);
    return true;
}

bool scene_manager_replace_current_scene(SceneManager* manager, uint32_t scene_id) {
    kelo_check(manager);
    kelo_check(scene_id < manager->scene_count);
    if(scene_manager_is_empty(manager)) return false;
    scene_manager_exit_top(manager);
    /* Overwrites in place, so the depth stays the same and the scenes below get no call. */
    manager->scene_id_stack.ids[manager->scene_id_stack.size - 1] = scene_id;
    scene_manager_enter_top(manager);
    return true;
}
