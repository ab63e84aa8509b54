/*
 * The timer application's scenes: NoltAppSceneId and the table nolt_scenes for the scene manager.
 * Each scene file nolt_scene_<name>.c defines const Scene nolt_scene_<name>; the handlers get the
 * NoltApp as their context.
 */
#pragma once

#include "scene_manager.h"

#ifdef __cplusplus
extern "C" {
#endif

#define ADD_SCENE(prefix, name, id) NoltAppSceneId##id,
typedef enum {
#include "nolt_scene_config.h"
    NoltAppSceneIdMax,
} NoltAppSceneId;
#undef ADD_SCENE

#define ADD_SCENE(prefix, name, id) extern const Scene prefix##_scene_##name;
#include "nolt_scene_config.h"
#undef ADD_SCENE

/* By NoltAppSceneId. */
extern const Scene* const nolt_scenes[NoltAppSceneIdMax];

#ifdef __cplusplus
}
#endif
