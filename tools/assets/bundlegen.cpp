// The asset bundle builder (host tool, run by the build): renders every asset of the bundle list
// (assets/bundle.json) into a folder tree of the card's two partitions, "ext" and "bkp".
//
//   bundlegen <bundle list> <repository root> <font folder> <output folder>
//
// Each row of the list names a card path and a kind; see the list's "about" for the row fields.
// Pictures and animations are drawn by the arts of art.cpp, fonts come from the font generator's
// folder, sounds are computed, other files are copied from the repository (or a host package, with
// their notice). A NOTICE file on "/ext/shared" lists what came from elsewhere and its licence.
#include <cjson/cJSON.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <stdexcept>

#include "art.h"
#include "asset_codec.h"

namespace fs = std::filesystem;
using namespace assets;

namespace {

constexpr int kSampleRate = 44100;  // the SAI's sample rate

// Ends the whole build of the bundle: main catches the exception, prints the text and returns 1.
// Messages about a row therefore start with its card path.
[[noreturn]] void fail(const std::string& what) { throw std::runtime_error(what); }

// Also used for fonts and copied files, hence the binary mode, which keeps each byte as it is.
std::string read_text(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) fail("cannot read " + path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// A view of one list entry. It owns no JSON: the pointer leads into the parsed document, which
// must outlive it. The path serves the error messages and is still empty while main reads "path"
// itself.
struct Row {
    const cJSON* json;
    std::string path;

    const cJSON* get(const char* key) const { return cJSON_GetObjectItemCaseSensitive(json, key); }
    // The fallback stands in for a missing key only. A key that is present with another type, a
    // JSON null included, is an error.
    std::string str(const char* key, const std::string& fallback = "") const {
        const cJSON* v = get(key);
        if (!v) return fallback;
        if (!cJSON_IsString(v)) fail(path + ": \"" + key + "\" must be a text");
        return v->valuestring;
    }
    double num(const char* key, double fallback) const {
        const cJSON* v = get(key);
        if (!v) return fallback;
        if (!cJSON_IsNumber(v)) fail(path + ": \"" + key + "\" must be a number");
        return v->valuedouble;
    }
    // Has no fallback: a missing key fails like a wrong type does. An empty list is returned as it
    // is, so callers check the count.
    std::vector<double> nums(const char* key) const {
        std::vector<double> out;
        const cJSON* v = get(key);
        if (!cJSON_IsArray(v)) fail(path + ": \"" + key + "\" must be a list of numbers");
        for (const cJSON* e = v->child; e; e = e->next) {
            if (!cJSON_IsNumber(e)) fail(path + ": \"" + key + "\" must be a list of numbers");
            out.push_back(e->valuedouble);
        }
        return out;
    }
};

// Both forms end up as one 32-bit number with red on top. "#ff8000" reads as 0xff8000 and is
// shifted to 0xff8000ff, which makes it opaque; the longer form brings its own alpha.
Rgba parse_color(const std::string& text, const std::string& where) {
    if (text.size() != 7 && text.size() != 9) fail(where + ": a colour is #rrggbb or #rrggbbaa");
    if (text[0] != '#') fail(where + ": a colour is #rrggbb or #rrggbbaa");
    unsigned long v = std::stoul(text.substr(1), nullptr, 16);
    if (text.size() == 7) v = v << 8 | 0xFF;
    return {static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 8),
            static_cast<uint8_t>(v)};
}

// Width and height from the row, or from the file name's "_WxH".
void size_of(const Row& row, int* w, int* h) {
    // An explicit "size" wins over the file name.
    const cJSON* size = row.get("size");
    if (size) {
        std::vector<double> s = row.nums("size");
        if (s.size() != 2) fail(row.path + ": \"size\" is [width, height]");
        *w = static_cast<int>(s[0]);
        *h = static_cast<int>(s[1]);
        return;
    }
    std::smatch m;
    // Has to be a named variable, because the match results point into this string. A name ending
    // in "_32x24.image" gives 32 and 24; the pattern accepts only lower-case letters after the
    // dot.
    std::string name = fs::path(row.path).filename().string();
    if (!std::regex_search(name, m, std::regex("_(\\d+)x(\\d+)\\.[a-z]+$")))
        fail(row.path + ": no \"size\" and no _WxH in the name");
    *w = std::stoi(m[1]);
    *h = std::stoi(m[2]);
}

// Gathers what the drawing functions take. Without colours in the row the picture is opaque white
// on a fully transparent background.
ArtParams params_of(const Row& row) {
    ArtParams p;
    size_of(row, &p.width, &p.height);
    p.color = parse_color(row.str("color", "#ffffff"), row.path);
    p.background = parse_color(row.str("background", "#00000000"), row.path);
    p.text = row.str("text");
    p.variant = row.str("variant");
    return p;
}

std::vector<uint8_t> make_image(const Row& row) {
    ImageFormat format;
    if (!parse_image_format(row.str("format", "rgb888"), &format)) fail(row.path + ": unknown image format");
    return encode_image(draw_icon(row.str("art"), params_of(row)), format);
}

// Draws each frame, flattens it over black, brings it into the encoder's pixel layout and lets
// encode_anim do the packing. Coding is left at Auto, so each frame is stored in its shorter form.
std::vector<uint8_t> make_anim(const Row& row) {
    ArtParams p = params_of(row);
    // The size fields of Anim are single bytes, so a larger number would be cut by the casts
    // below.
    if (p.width > 255 || p.height > 255) fail(row.path + ": an animation is at most 255 x 255");
    Anim anim;
    anim.width = static_cast<uint8_t>(p.width);
    anim.height = static_cast<uint8_t>(p.height);
    anim.fps = static_cast<uint8_t>(row.num("fps", 20));
    std::string format = row.str("format", "rgb888");
    if (format != "rgb888" && format != "gray4") fail(row.path + ": an animation is rgb888 or gray4");
    anim.format = format == "gray4" ? AnimFormat::Gray4 : AnimFormat::Rgb888;
    int count = static_cast<int>(row.num("frames", 1));
    // One duration holds for each frame of the row; the section arithmetic further down relies on
    // that.
    uint8_t duration = static_cast<uint8_t>(row.num("duration", 1));
    std::string art = row.str("art");
    for (int i = 0; i < count; i++) {
        Picture pic = draw_anim_frame(art, p, i, count);
        AnimFrame frame;
        frame.duration = duration;
        for (const Rgba& c : pic.px) {
            // What the display shows of a half-transparent pixel: its colour over black.
            auto over = [&](uint8_t v) { return static_cast<uint8_t>(v * c.a / 255); };
            if (anim.format == AnimFormat::Rgb888) {
                frame.pixels.insert(frame.pixels.end(), {over(c.b), over(c.g), over(c.r)});
            } else {
                // The weights sum to 256, so 8 bits of the shift undo them and the other 4 reduce
                // 0..255 to the 0..15 that Gray4 takes: white is 65280 >> 12 = 15.
                frame.pixels.push_back(static_cast<uint8_t>((over(c.r) * 77 + over(c.g) * 150 + over(c.b) * 29) >> 12));
            }
        }
        anim.frames.push_back(frame);
    }
    const cJSON* sections = row.get("sections");
    // "sections" is an object whose keys are the section names. Without it the loop has nothing to
    // do and the file gets just the encoder's "default".
    for (const cJSON* s = sections ? sections->child : nullptr; s; s = s->next) {
        std::vector<double> range;
        for (const cJSON* e = s->child; e; e = e->next) range.push_back(e->valuedouble);
        if (!cJSON_IsArray(s) || range.size() != 2) fail(row.path + ": a section is \"name\": [first, last]");
        // The list counts drawn frames, the file counts display frames, both with an inclusive
        // end. At duration 3, [2, 4] becomes 6 to 14: frame 4 is shown from 12 to 14.
        anim.sections.push_back({s->string, static_cast<uint32_t>(range[0] * duration),
                                 static_cast<uint32_t>((range[1] + 1) * duration - 1)});
    }
    return encode_anim(anim);
}

// Raw signed 16-bit little-endian mono samples: the notes one after another, each with a short rise
// and fall so that nothing clicks but a "click".
std::vector<uint8_t> make_sound(const Row& row) {
    std::string wave = row.str("wave", "sine");
    double volume = row.num("volume", 0.5);
    const cJSON* notes = row.get("notes");
    if (!cJSON_IsArray(notes)) fail(row.path + ": a sound needs \"notes\": [[hz, ms], ...]");
    std::vector<uint8_t> out;
    for (const cJSON* n = notes->child; n; n = n->next) {
        if (cJSON_GetArraySize(n) != 2) fail(row.path + ": a note is [hz, ms]");
        double hz = cJSON_GetArrayItem(n, 0)->valuedouble;
        int samples = static_cast<int>(cJSON_GetArrayItem(n, 1)->valuedouble * kSampleRate / 1000);
        // The rise and the fall each last 220 samples, about 5 ms, or a quarter of the note if
        // that is less. A 100 ms note has 4410 samples and gets 220; a 10 ms note has 441 and gets
        // 110.
        int edge = std::min(samples / 4, kSampleRate / 200);
        for (int i = 0; i < samples; i++) {
            // Time restarts with each note, so each wave begins at phase 0.
            double t = static_cast<double>(i) / kSampleRate;
            double v = 0;
            if (wave == "sine")
                v = std::sin(2 * M_PI * hz * t);
            else if (wave == "square")
                v = std::sin(2 * M_PI * hz * t) >= 0 ? 0.6 : -0.6;
            else if (wave == "click")
                v = std::sin(2 * M_PI * hz * t) * std::exp(-t * 400);
            else
                fail(row.path + ": a wave is sine, square or click");
            // The smallest of three ramps: full level, the rise from the start, and the fall
            // towards the end. The inner max keeps the divisor at 1 for notes under four samples,
            // where edge is 0. A click skips this, as its own exponential already lets it die
            // away.
            double env =
                wave == "click"
                    ? 1.0
                    : std::min({1.0, i / std::max(1.0, edge * 1.0), (samples - i) / std::max(1.0, edge * 1.0)});
            // A frequency of 0 is a rest. It needs its own case because the square wave would
            // otherwise hold a constant 0.6.
            int16_t s = hz == 0 ? 0 : static_cast<int16_t>(std::lround(v * env * volume * 32767));
            out.push_back(static_cast<uint8_t>(s & 0xFF));
            out.push_back(static_cast<uint8_t>((s >> 8) & 0xFF));
        }
    }
    return out;
}

// The battery calibration file: the 0 mA curve and the end points of the outer buckets; the buckets
// between are the 0 mA curve mapped onto end points interpolated linearly, as the firmware builds its
// built-in calibration.
std::vector<uint8_t> make_battery_calibration(const Row& row) {
    std::vector<double> zero = row.nums("zero_current_curve"), low = row.nums("discharge_ends"),
                        high = row.nums("charge_ends");
    int buckets = static_cast<int>(row.num("buckets", 21));
    // Four points are the least because the first two and last two of each curve are stored in
    // full. The odd count gives a middle bucket, which is the 0 mA curve itself.
    if (zero.size() < 4 || low.size() != 2 || high.size() != 2 || buckets < 1 || buckets % 2 == 0)
        fail(row.path + ": a calibration needs 4 points or more and an odd number of buckets");
    std::vector<uint8_t> out = {'t', 'v', 'k', 'b', 'c', 'a', 'l', 0};
    // Masking keeps the two's complement bytes, so negative numbers are stored correctly too.
    auto put16 = [&](int v) {
        out.push_back(static_cast<uint8_t>(v & 0xFF));
        out.push_back(static_cast<uint8_t>((v >> 8) & 0xFF));
    };
    put16(static_cast<int>(row.num("tolerance", 10)));
    put16(static_cast<int>(row.num("current_range", 3000)));
    put16(static_cast<int>(zero.size()));
    put16(buckets);
    int64_t z0 = static_cast<int64_t>(zero.front()), z1 = static_cast<int64_t>(zero.back());
    int64_t half = buckets / 2;
    for (int b = 0; b < buckets; b++) {
        // Distance from the middle bucket: 0 there, half at both outer ones. The lower buckets
        // lean towards the discharge ends, the upper ones towards the charge ends.
        int64_t steps = b < half ? half - b : b - half;
        const std::vector<double>& ends = b < half ? low : high;
        // End points are kept multiplied by half, so that the only division, and the only
        // rounding, comes at the end. For a 0 mA start of 3000, a discharge end of 2800 and 21
        // buckets, bucket 5 gets 30000 - 200 * 5 = 29000, which stands for 2900.
        int64_t e0 = z0 * half + (static_cast<int64_t>(ends[0]) - z0) * steps;
        int64_t e1 = z1 * half + (static_cast<int64_t>(ends[1]) - z1) * steps;
        std::vector<int> curve;
        for (double z : zero) {
            // Maps the point from the span z0..z1 onto e0..e1. If the ends 3000 and 4000 become
            // 2900 and 3900, a point at 3500 gives 34000000 / 10000 = 3400.
            int64_t num = e0 * (z1 - z0) + (static_cast<int64_t>(z) - z0) * (e1 - e0);
            int64_t den = half * (z1 - z0);
            // Rounds to nearest with halves away from zero. Integer division cuts towards zero, so
            // a negative number is negated, rounded and negated back.
            curve.push_back(static_cast<int>(num >= 0 ? (num + den / 2) / den : -((-num + den / 2) / den)));
        }
        put16(curve[0]);
        put16(curve[1]);
        // Points between the two full pairs are stored as one-byte steps from the point before.
        // Five points give one such byte, four give none. The steps are taken from the rounded
        // curve, so adding them up restores it without drift.
        for (size_t p = 2; p + 2 < curve.size(); p++) {
            int step = curve[p] - curve[p - 1];
            if (step < -128 || step > 127) fail(row.path + ": a step beyond a signed byte");
            out.push_back(static_cast<uint8_t>(static_cast<int8_t>(step)));
        }
        put16(curve[curve.size() - 2]);
        put16(curve.back());
    }
    return out;
}

// A stand-in for a certificate file: one DER SEQUENCE holding one OCTET STRING of the row's "text"
// repeated, exactly "size" bytes in all. Nothing reads it as a certificate; its length and bytes are
// what the firmware passes on.
std::vector<uint8_t> make_der_placeholder(const Row& row) {
    double wanted = row.num("size", 0);
    // The range is tested before the conversion to size_t, so only a number that fits is
    // converted. The upper limit keeps lengths within the two-byte form used below.
    if (wanted < 4 || wanted > 65535 || wanted != static_cast<double>(static_cast<size_t>(wanted)))
        fail(row.path + ": a der_placeholder row needs a whole \"size\" of 4 to 65535 bytes");
    size_t size = static_cast<size_t>(wanted);
    std::string text = row.str("text");
    if (text.empty()) fail(row.path + ": a der_placeholder row needs a \"text\"");
    // DER wants the shortest length form: one byte below 128, else 0x81 or 0x82 followed by one or
    // two bytes. A length of 200 is 81 C8, and 300 is 82 01 2C.
    auto header = [](uint8_t tag, size_t length) {
        std::vector<uint8_t> h{tag};
        if (length < 0x80) {
            h.push_back(static_cast<uint8_t>(length));
        } else if (length < 0x100) {
            h.insert(h.end(), {0x81, static_cast<uint8_t>(length)});
        } else {
            h.insert(h.end(), {0x82, static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length)});
        }
        return h;
    };
    // The headers grow with the content, so the fitting length is searched from the top down. For
    // 300 bytes it is 292 with two headers of 4. Some sizes have no answer: 125 content bytes give
    // 129 and 126 give 131, so 130 ends in the failure below.
    for (size_t content = size; content-- > 0;) {
        std::vector<uint8_t> octets = header(0x04, content);
        std::vector<uint8_t> out = header(0x30, octets.size() + content);
        if (out.size() + octets.size() + content != size) continue;
        out.insert(out.end(), octets.begin(), octets.end());
        for (size_t i = 0; i < content; i++) out.push_back(static_cast<uint8_t>(text[i % text.size()]));
        return out;
    }
    fail(row.path + ": no DER layout has exactly " + std::to_string(size) + " bytes");
}

// The card path as a path of the output tree: "/ext/a/b" -> out/ext/a/b.
std::string host_path(const std::string& out, const std::string& card_path) {
    // With position 0, rfind matches only at the start of the text. Passing this test also means
    // the path is not empty, which the look at its last character below needs.
    if (card_path.rfind("/ext/", 0) != 0 && card_path.rfind("/bkp/", 0) != 0)
        fail(card_path + ": a card path begins with /ext/ or /bkp/");
    if (card_path.find("/../") != std::string::npos || card_path.find("/./") != std::string::npos ||
        card_path.back() == '/')
        fail(card_path + ": not a plain path");
    return out + card_path;
}

}  // namespace

// Returns 2 for a wrong call, 1 for any failure reported by an exception, and 0 once the whole
// tree is written.
int main(int argc, char** argv) {
    if (argc != 5) {
        fprintf(stderr, "usage: bundlegen <bundle list> <repository root> <font folder> <output folder>\n");
        return 2;
    }
    std::string list = argv[1], root = argv[2], fonts = argv[3], out = argv[4];
    try {
        std::string text = read_text(list);
        cJSON* doc = cJSON_Parse(text.c_str());
        if (!doc) fail(list + " is not valid JSON");
        const cJSON* rows = cJSON_GetObjectItemCaseSensitive(doc, "assets");
        if (!cJSON_IsArray(rows)) fail(list + " has no \"assets\" list");
        // The old tree goes only after the list has been read and parsed, so a broken list leaves
        // the last bundle in place. A failure in a later row leaves a partly filled tree.
        fs::remove_all(out);
        fs::create_directories(out + "/ext");
        fs::create_directories(out + "/bkp");
        // Collects licence texts while the rows are handled and is written after the last one, so
        // its entries follow the order of the list.
        std::ostringstream notice;
        notice << "Files of this card that come from elsewhere, and their licences.\n"
                  "Everything else on the card is drawn or computed by the firmware's own tools.\n\n";
        notice << "==== Fonts (/ext/shared/fonts) ====\n" << read_text(fonts + "/NOTICE") << "\n";
        std::set<std::string> seen;
        for (const cJSON* r = rows->child; r; r = r->next) {
            Row row{r, ""};
            row.path = row.str("path");
            if (row.path.empty()) fail("a row without \"path\"");
            // A second row with the same path would overwrite the first one's file.
            if (!seen.insert(row.path).second) fail(row.path + ": listed twice");
            std::string kind = row.str("kind");
            std::string dest = host_path(out, row.path);
            if (kind == "folder") {
                // Needed only for folders that would otherwise be absent, as write_file makes the
                // parents of each file.
                fs::create_directories(dest);
                continue;
            }
            std::vector<uint8_t> data;
            if (kind == "image") {
                data = make_image(row);
            } else if (kind == "anim") {
                data = make_anim(row);
            } else if (kind == "font") {
                std::string body = read_text(fonts + "/" + row.str("font") + ".font");
                data.assign(body.begin(), body.end());
            } else if (kind == "sound") {
                data = make_sound(row);
            } else if (kind == "battery_calibration") {
                data = make_battery_calibration(row);
            } else if (kind == "copy") {
                std::string source = row.str("source");
                // A source starting with "/" is taken as it stands, which is how files of a host
                // package are reached; others count from the repository root.
                std::string body = read_text(source[0] == '/' ? source : root + "/" + source);
                data.assign(body.begin(), body.end());
                std::string note = row.str("notice");
                if (!note.empty()) notice << "==== " << row.path << " ====\n" << note << "\n\n";
            } else if (kind == "der_placeholder") {
                data = make_der_placeholder(row);
            } else if (kind == "json") {
                const cJSON* content = row.get("content");
                if (!content) fail(row.path + ": a json row needs \"content\"");
                char* printed = cJSON_Print(content);
                std::string body = std::string(printed) + "\n";
                // The printed text belongs to the caller and is released once it has been copied
                // into body.
                cJSON_free(printed);
                data.assign(body.begin(), body.end());
            } else {
                fail(row.path + ": unknown kind \"" + kind + "\"");
            }
            write_file(dest, data);
        }
        std::string n = notice.str();
        // Comes after all rows, so it would replace a listed file of the same path.
        write_file(out + "/ext/shared/NOTICE", std::vector<uint8_t>(n.begin(), n.end()));
        // The rows point into this document, so it can go only when the loop is done.
        cJSON_Delete(doc);
    } catch (const std::exception& e) {
        fprintf(stderr, "bundlegen: %s\n", e.what());
        return 1;
    }
    return 0;
}
