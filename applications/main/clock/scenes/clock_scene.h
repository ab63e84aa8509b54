/*
 * The clock's scenes: ClockSceneIdx and the table clock_scenes for the scene manager. Each scene file
 * clock_scene_<name>.c defines const Scene clock_scene_<name>; the handlers get the Clock as their
 * context.
 */
#pragma once

#include "scene_manager.h"

#ifdef __cplusplus
extern "C" {
#endif

#define ADD_SCENE(prefix, name, id) ClockSceneIdx##id,
typedef enum {
#include "clock_scene_config.h"
    ClockSceneIdxMax,
} ClockSceneIdx;
#undef ADD_SCENE

#define ADD_SCENE(prefix, name, id) extern const Scene prefix##_scene_##name;
#include "clock_scene_config.h"
#undef ADD_SCENE

/* By ClockSceneIdx. */
extern const Scene* const clock_scenes[ClockSceneIdxMax];

#ifdef __cplusplus
}
#endif
