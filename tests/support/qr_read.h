// What a QR decoder (Debian's zbarimg) reads in a PNG of a display: the picture is scaled up four times
// with a white margin by PIL first, as the decoder wants more than a pixel a module. The text read, or
// what went wrong.
#pragma once

#include <host_command.h>

#include <cstdio>
#include <string>

inline std::string qr_read_png(const std::string& png) {
    const std::string big = png + ".x4.png";
    const std::string scale = "/usr/bin/python3 -c \"import sys; from PIL import Image, ImageOps; "
                              "i = Image.open(sys.argv[1]).convert('L'); "
                              "i = i.resize((i.width * 4, i.height * 4), Image.NEAREST); "
                              "ImageOps.expand(i, 16, 255).save(sys.argv[2])\" " +
                              png + " " + big;
    HostCommand scaled = host_command(scale);
    if (scaled.status != 0) return "scaling failed: " + scaled.output;
    HostCommand read = host_command("zbarimg --quiet --raw " + big);
    std::remove(big.c_str());
    std::string text = read.output;
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    const size_t line = text.rfind('\n');  // after the decoder's own notices
    return line == std::string::npos ? text : text.substr(line + 1);
}
