// The image converter (host tool): a PNG to the graphics layer's image file.
//
//   imageconv <in.png> <out.image> [l8|i1|a8|rgb888|argb8888]   (default argb8888)
#include <cstdio>
#include <stdexcept>

#include "asset_codec.h"

int main(int argc, char** argv) {
    if (argc != 3 && argc != 4) {
        fprintf(stderr, "usage: imageconv <in.png> <out.image> [l8|i1|a8|rgb888|argb8888]\n");
        return 2;
    }
    assets::ImageFormat format = assets::ImageFormat::Argb8888;
    if (argc == 4 && !assets::parse_image_format(argv[3], &format)) {
        fprintf(stderr, "imageconv: unknown format %s\n", argv[3]);
        return 2;
    }
    try {
        assets::write_file(argv[2], assets::encode_image(assets::read_png(argv[1]), format));
    } catch (const std::exception& e) {
        fprintf(stderr, "imageconv: %s\n", e.what());
        return 1;
    }
    return 0;
}
