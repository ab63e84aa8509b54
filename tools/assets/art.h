// Procedural pictures for the asset bundle: icons drawn from a few shapes at any pixel size, and the
// frames of the animations. Everything is computed (no source pictures), so the bundle is the same on
// every build.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "asset_codec.h"

namespace assets {

// The parameters of one row of the bundle list that shape its picture.
struct ArtParams {
    int width = 0, height = 0;
    Rgba color{255, 255, 255, 255};
    Rgba background{0, 0, 0, 0};
    std::string text;  // for arts that write a word
    std::string variant;
};

// An icon by name; throws std::runtime_error for an unknown one.
Picture draw_icon(const std::string& art, const ArtParams& params);
std::vector<std::string> icon_names();

// One frame of an animation by name: frame `index` of `count`. Sections name ranges of these frames.
Picture draw_anim_frame(const std::string& art, const ArtParams& params, int index, int count);
std::vector<std::string> anim_names();

}  // namespace assets
