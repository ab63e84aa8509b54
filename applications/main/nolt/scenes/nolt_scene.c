/*
 * Fills the scene table from the shared scene list, placing each scene at its id.
 */
#include "nolt_scene.h"

#define ADD_SCENE(prefix, name, id) [NoltAppSceneId##id] = &prefix##_scene_##name,
const Scene* const nolt_scenes[NoltAppSceneIdMax] = {
#include "nolt_scene_config.h"
};
#undef ADD_SCENE
