// The animation encoder (host tool): PNG frames to an ".anim" file, described on the command line or
// in a small text file of the same words.
//
//   animenc <out.anim> WORDS...        animenc <out.anim> --from <description.txt>
//
// Words: "size WxH", "fps N", "format rgb888|gray4", "coding auto|raw|rle", "frame <png> [duration]"
// (display frames, default 1) and "section <name> <first> <last>" (display frames). In a file, '#'
// starts a comment and PNG paths are relative to the file. Section "default" is always written first.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "asset_codec.h"

namespace {

// Throws rather than exits, so main's one catch prints the message and turns it into exit status
// 1.
[[noreturn]] void fail(const std::string& what) { throw std::runtime_error(what); }

// Reads word i as a whole number of zero or more. The index is checked here, so a caller may step
// onto a value without calling need first.
int number(const std::vector<std::string>& w, size_t i) {
    if (i >= w.size()) fail("a number is missing at the end");
    size_t end = 0;
    // stoi stops at the first character it cannot use, so "12x" gives 12 with end at 2 and the
    // length test refuses it. Text without a number, or one too large for int, makes stoi throw by
    // itself, and main reports that too.
    int v = std::stoi(w[i], &end);
    if (end != w[i].size() || v < 0) fail("not a number: " + w[i]);
    return v;
}

// Walks the words once, each keyword moving i over its own values. Pixels are converted as a frame
// is met, so "format" has to come before the frames it is meant for; "fps", "coding" and "section"
// may stand in any place.
assets::Anim parse(const std::vector<std::string>& w, const std::string& base) {
    assets::Anim a;
    int width = 0, height = 0, fps = 0;
    for (size_t i = 0; i < w.size(); i++) {
        const std::string& k = w[i];
        // With i still on the keyword, its n values end at index i + n, which must lie inside the
        // list. It has to run before i advances.
        auto need = [&](size_t n) {
            if (i + n >= w.size()) fail("\"" + k + "\" needs " + std::to_string(n) + " values");
        };
        if (k == "size") {
            need(1);
            if (sscanf(w[++i].c_str(), "%dx%d", &width, &height) != 2) fail("size is WxH");
        } else if (k == "fps") {
            fps = number(w, ++i);
        } else if (k == "format") {
            need(1);
            std::string f = w[++i];
            if (f != "rgb888" && f != "gray4") fail("format is rgb888 or gray4");
            a.format = f == "gray4" ? assets::AnimFormat::Gray4 : assets::AnimFormat::Rgb888;
        } else if (k == "coding") {
            need(1);
            std::string c = w[++i];
            if (c == "auto")
                a.coding = assets::AnimCoding::Auto;
            else if (c == "raw")
                a.coding = assets::AnimCoding::Raw;
            else if (c == "rle")
                a.coding = assets::AnimCoding::Rle;
            else
                fail("coding is auto, raw or rle");
        } else if (k == "frame") {
            need(1);
            std::string path = w[++i];
            // An absolute path, or words from the command line (empty base), are used as they
            // stand.
            if (!base.empty() && path[0] != '/') path = base + "/" + path;
            int duration = 1;
            // The duration is optional: the next word is taken as one only if it starts with a
            // digit, which no keyword does.
            if (i + 1 < w.size() && !w[i + 1].empty() && isdigit(static_cast<unsigned char>(w[i + 1][0])))
                duration = number(w, ++i);
            if (duration < 1 || duration > 255) fail("a duration is 1 to 255 display frames");
            assets::Picture pic = assets::read_png(path);
            // Without a "size" word the first picture sets the size, and the later ones must match
            // it.
            if (width == 0) {
                width = pic.width;
                height = pic.height;
            }
            if (pic.width != width || pic.height != height)
                fail(path + " is not " + std::to_string(width) + "x" + std::to_string(height));
            assets::AnimFrame f;
            f.duration = static_cast<uint8_t>(duration);
            // Alpha is dropped. Colour bytes are stored blue first. The grey weights add up to
            // 256, so shifting by 12 instead of 8 leaves a level of 0 to 15: white is 255 * 256 =
            // 65280, which gives 15.
            for (const assets::Rgba& c : pic.px) {
                if (a.format == assets::AnimFormat::Rgb888)
                    f.pixels.insert(f.pixels.end(), {c.b, c.g, c.r});
                else
                    f.pixels.push_back(static_cast<uint8_t>((c.r * 77 + c.g * 150 + c.b * 29) >> 12));
            }
            a.frames.push_back(f);
        } else if (k == "section") {
            need(3);
            std::string name = w[++i];
            uint32_t first = static_cast<uint32_t>(number(w, ++i));
            uint32_t last = static_cast<uint32_t>(number(w, ++i));
            a.sections.push_back({name, first, last});
        } else {
            fail("unknown word \"" + k + "\"");
        }
    }
    // Checked after the loop because the words come in free order, and before the casts to uint8_t
    // below. A missing "fps" is still 0 here and is refused.
    if (width < 1 || width > 255 || height < 1 || height > 255) fail("the size is 1 to 255 pixels a side");
    if (fps < 1 || fps > 255) fail("fps is 1 to 255");
    a.width = static_cast<uint8_t>(width);
    a.height = static_cast<uint8_t>(height);
    a.fps = static_cast<uint8_t>(fps);
    return a;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        fprintf(stderr, "usage: animenc <out.anim> WORDS... | animenc <out.anim> --from <description.txt>\n");
        return 2;
    }
    try {
        std::vector<std::string> words;
        std::string base;
        if (std::string(argv[2]) == "--from") {
            if (argc != 4) fail("--from takes one file");
            std::ifstream in(argv[3]);
            if (!in) fail(std::string("cannot read ") + argv[3]);
            // Empty for a bare file name, which leaves the PNG paths relative to the current
            // directory, where the description is too.
            base = std::filesystem::path(argv[3]).parent_path().string();
            std::string line;
            while (std::getline(in, line)) {
                // Without a '#', find gives npos and substr keeps the whole line. Line ends mean
                // nothing more than spaces, so a keyword and its values may be on separate lines.
                line = line.substr(0, line.find('#'));
                std::istringstream s(line);
                std::string word;
                while (s >> word) words.push_back(word);
            }
        } else {
            for (int i = 2; i < argc; i++) words.push_back(argv[i]);
        }
        // Parsing and encoding finish before write_file is called, so a bad description fails
        // without reaching the output file.
        assets::write_file(argv[1], assets::encode_anim(parse(words, base)));
    } catch (const std::exception& e) {
        fprintf(stderr, "animenc: %s\n", e.what());
        return 1;
    }
    return 0;
}
