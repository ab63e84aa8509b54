/*
 * Scene manager: an application as a set of scenes (one screen state each, with enter, exit and event
 * handlers) on a stack of scene identifiers. No thread and no lock of its own: it runs in the
 * application's thread, and handlers take the GUI lock themselves when they touch widgets.
 *
 * In every change the current scene's exit runs before the stack changes and the new current scene's
 * enter after it. Each scene with data_size > 0 owns one zero-filled block for the manager's lifetime
 * (kept from one visit to the next).
 *
 * A NULL manager or table, a count of 0, a scene identifier not below the count and a data request for
 * a scene other than the current one crash.
 */
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define SCENE_MANAGER_NO_SCENE 0xFFFFFFFFU

typedef enum {
    SceneManagerEventTypeCustom = 0,
    SceneManagerEventTypeBack = 1,
    SceneManagerEventTypeTick = 2, /* never sent by the manager; for applications */
} __attribute__((packed)) SceneManagerEventType;

typedef struct {
    SceneManagerEventType type;
    uint32_t event; /* the custom code; 0 for Back */
} SceneManagerEvent;

typedef void (*SceneEnterCallback)(void* context);
typedef void (*SceneExitCallback)(void* context);
/* True when handled. */
typedef bool (*SceneEventCallback)(SceneManagerEvent* event, void* context);

typedef struct {
    SceneEnterCallback enter_callback;
    SceneExitCallback exit_callback;
    SceneEventCallback event_callback;
    size_t data_size;
} Scene;

/* The application's scenes; the index is the scene identifier. */
typedef const Scene* const SceneArray;

typedef struct SceneManager SceneManager;

/* No scene is entered; the table is not copied and must outlive the manager. */
SceneManager* scene_manager_alloc(const SceneArray* scenes, uint32_t scene_count, void* context);
/* Calls the exit of the current scene only, then frees the stack and every data block. */
void scene_manager_free(SceneManager* manager);

/* SCENE_MANAGER_NO_SCENE / NULL for an empty stack. */
uint32_t scene_manager_get_current_scene_id(const SceneManager* manager);
const Scene* scene_manager_get_current_scene(const SceneManager* manager);
/* The current scene's block (NULL when its data_size is 0). */
void* scene_manager_get_scene_data(const SceneManager* manager, uint32_t scene_id);

/* Pushes scene_id (it may stand on the stack more than once) and enters it. */
void scene_manager_next_scene(SceneManager* manager, uint32_t scene_id);
/* Leaves and pops the current scene, enters the one below; false when none remains (or none was). */
bool scene_manager_previous_scene(SceneManager* manager);
/* The current scene's handler gets {Back, 0}; when it does not handle it, Previous scene. */
bool scene_manager_handle_back_event(SceneManager* manager);
/* The current scene's handler gets {Custom, custom_event}; false for an empty stack. */
bool scene_manager_handle_custom_event(SceneManager* manager, uint32_t custom_event);
/* Whether scene_id stands below the current scene. */
bool scene_manager_has_previous_scene(const SceneManager* manager, uint32_t scene_id);
/* Cuts the stack back to the nearest scene_id below the top and enters it; false (nothing called)
 * when there is none. */
bool scene_manager_search_and_switch_to_previous_scene(SceneManager* manager, uint32_t scene_id);
/* Replaces the current scene; false (nothing called) for an empty stack. */
bool scene_manager_replace_current_scene(SceneManager* manager, uint32_t scene_id);

#ifdef __cplusplus
}
#endif
