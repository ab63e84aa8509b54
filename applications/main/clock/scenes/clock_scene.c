/*
 * Builds the scene table from the config list, placing each scene at its own identifier.
 */
#include "clock_scene.h"

#define ADD_SCENE(prefix, name, id) [ClockSceneIdx##id] = &prefix##_scene_##name,
const Scene* const clock_scenes[ClockSceneIdxMax] = {
#include "clock_scene_config.h"
};
#undef ADD_SCENE
