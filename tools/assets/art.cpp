/*
 * Paints icons and animation frames by calculation, at whatever size the caller asks for. The two
 * draw functions look a name up in a table of small painters, hand the painter a canvas filled
 * with the background colour, and return the picture; an unknown name throws. Shapes are mostly
 * given as fractions of the picture and decided pixel by pixel at the pixel's centre, without
 * smoothing or blending, so a later shape replaces what lies under it. No frame depends on an
 * earlier one: a moving picture is worked out afresh from its index and the frame count.
 */
#include "art.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <optional>
#include <stdexcept>

namespace assets {
namespace {

constexpr double kPi = 3.14159265358979323846;

// A 3x5 pixel alphabet for the words on icons and animations (capitals, digits, a few signs).
const std::map<char, const char*> kGlyphs = {
    {'A', ".#.#.#####.##.#"}, {'B', "##.#.###.#.###."}, {'C', ".###..#..#...##"}, {'D', "##.#.##.##.###."},
    {'E', "####..##.#..###"}, {'F', "####..##.#..#.."}, {'G', ".###..#.##.#.##"}, {'H', "#.##.#####.##.#"},
    {'I', "###.#..#..#.###"}, {'K', "#.##.###.#.##.#"}, {'L', "#..#..#..#..###"}, {'M', "#.########.##.#"},
    {'N', "##.#.##.##.##.#"}, {'O', ".#.#.##.##.#.#."}, {'P', "##.#.###.#..#.."}, {'R', "##.#.###.#.##.#"},
    {'S', ".###...#...###."}, {'T', "###.#..#..#..#."}, {'U', "#.##.##.##.####"}, {'V', "#.##.##.##.#.#."},
    {'0', "####.##.##.####"}, {'1', ".#.##..#..#.###"}, {'2', "##...#.#.#..###"}, {'3', "##...#.#...###."},
    {'!', ".#..#..#.....#."}, {'i', ".#.....#..#..#."}, {' ', "..............."}, {'?', "##...#.#.....#."},
};

// The drawing surface the painters share. Colours are written over the old pixel, alpha included,
// so painting with Rgba{0, 0, 0, 0} cuts a hole through what was drawn before, and the order of
// calls matters.
struct Canvas {
    Picture pic;
    explicit Canvas(const ArtParams& p) : pic(make_picture(p.width, p.height, p.background)) {}
    int w() const { return pic.width; }
    int h() const { return pic.height; }
    // Drops a pixel outside the picture, which lets sliding text, the wave and falling dots pass
    // coordinates beyond the edges.
    void put(int x, int y, Rgba c) {
        if (x >= 0 && y >= 0 && x < pic.width && y < pic.height) pic.at(x, y) = c;
    }
    // Coordinates in units of the picture: 0 .. 1 across each side, pixel centres at (i + 0.5) / n.
    double px(double u) const { return u * pic.width; }
    double py(double v) const { return v * pic.height; }
    // The base of the shapes below: asks the test about the centre of each pixel and paints those
    // it accepts. In a picture 16 wide, column 0 is asked at u = 0.03125. Shapes may reach past 0
    // or 1, since no pixel outside is ever visited.
    template <typename Inside>
    void fill_where(Rgba c, Inside inside) {
        for (int y = 0; y < pic.height; y++)
            for (int x = 0; x < pic.width; x++)
                if (inside((x + 0.5) / pic.width, (y + 0.5) / pic.height)) pic.at(x, y) = c;
    }
    // Edges count as inside, but a pixel is painted only if its centre is covered: in a picture 10
    // wide, a strip from 0 to 0.04 misses the first centre at 0.05 and leaves nothing.
    void rect(double u0, double v0, double u1, double v1, Rgba c) {
        fill_where(c, [&](double u, double v) { return u >= u0 && u <= u1 && v >= v0 && v <= v1; });
    }
    // Offsets are turned into pixels before measuring, so the disc stays round in a picture that
    // is not square. The radius is a share of the shorter side: 0.5 in a 72x16 picture is 8
    // pixels.
    void disc(double cu, double cv, double r, Rgba c) {
        fill_where(c, [&](double u, double v) {
            return std::hypot((u - cu) * w(), (v - cv) * h()) <= r * std::min(w(), h());
        });
    }
    // A ring of radius r and thickness t (units of the shorter side), between two angles (degrees,
    // 0 at the top, clockwise).
    void ring(double cu, double cv, double r, double t, Rgba c, double from = 0, double to = 360) {
        double s = std::min(w(), h());
        fill_where(c, [&](double u, double v) {
            double dx = (u - cu) * w(), dy = (v - cv) * h();
            double d = std::hypot(dx, dy);
            // Half a pixel of slack on both edges keeps a thin ring from falling between pixel
            // centres. When t is as large as r the inner limit is below zero and the ring becomes
            // a filled sector, which the person icons use for shoulders.
            if (d > r * s + 0.5 || d < (r - t) * s - 0.5) return false;
            // y grows downwards, so -dy makes the top 0. A point to the left has atan2 at -90, and
            // adding 360 before fmod brings it to 270.
            double a = std::fmod(std::atan2(dx, -dy) * 180 / kPi + 360, 360);
            // A start larger than the end means the arc passes through the top: 310 to 50 accepts
            // 330 and 20 but not 180.
            return from <= to ? (a >= from && a <= to) : (a >= from || a <= to);
        });
    }
    // A line of thickness t (units of the shorter side).
    void line(double u0, double v0, double u1, double v1, double t, Rgba c) {
        double s = std::min(w(), h());
        double ax = u0 * w(), ay = v0 * h(), bx = u1 * w(), by = v1 * h();
        fill_where(c, [&](double u, double v) {
            double x = u * w(), y = v * h();
            double dx = bx - ax, dy = by - ay, l2 = dx * dx + dy * dy;
            // The place of the nearest point on the segment, 0 at one end and 1 at the other.
            // Clamping it rounds the ends, and a segment of no length becomes a dot instead of
            // dividing by zero.
            double k = l2 == 0 ? 0 : std::clamp(((x - ax) * dx + (y - ay) * dy) / l2, 0.0, 1.0);
            // At least half a pixel to each side, so a thin line does not vanish in a small
            // picture.
            return std::hypot(x - ax - k * dx, y - ay - k * dy) <= std::max(t * s / 2, 0.5);
        });
    }
    // Even-odd test: a ray from the point flips the state at each edge it crosses, so concave
    // outlines work as well. The last point is joined to the first by j starting at the end.
    void polygon(const std::vector<std::pair<double, double>>& pts, Rgba c) {
        fill_where(c, [&](double u, double v) {
            bool in = false;
            for (size_t i = 0, j = pts.size() - 1; i < pts.size(); j = i++) {
                auto [ui, vi] = pts[i];
                auto [uj, vj] = pts[j];
                // The first half is true only if the edge's ends lie on different sides of v, so a
                // horizontal edge is skipped and vj - vi is never zero in the division.
                if ((vi > v) != (vj > v) && u < (uj - ui) * (v - vi) / (vj - vi) + ui) in = !in;
            }
            return in;
        });
    }
    // Text in the 3x5 alphabet, one pixel between letters, centred on each axis whose place is not
    // given; a place may lie partly or wholly outside the picture (a word sliding out), and only what
    // falls inside is drawn. Scale 0 picks the largest whole scale that leaves a pixel of margin.
    void text(const std::string& s, Rgba c, std::optional<int> left = {}, std::optional<int> top = {},
              int scale = 1) {
        // Three columns and a gap for each letter, less the last gap: five letters take 19 pixels
        // at scale 1.
        int width = static_cast<int>(s.size()) * 4 - 1;
        // For five letters in 72x16 the width allows 70 / 19 = 3 and the height 14 / 5 = 2, so the
        // scale is 2. It never goes below 1, and a word too long is then cut at the edges.
        if (scale == 0) scale = std::max(1, std::min((w() - 2) / width, (h() - 2) / 5));
        int x = left.value_or((w() - width * scale) / 2);
        int y = top.value_or((h() - 5 * scale) / 2);
        for (char ch : s) {
            // Lower-case letters take the capital's glyph. The alphabet has gaps, J and 4 among
            // them, and a character without a glyph throws, so new wording may need a new glyph.
            auto it = kGlyphs.find(static_cast<char>(std::toupper(static_cast<unsigned char>(ch))));
            if (it == kGlyphs.end()) it = kGlyphs.find(ch);
            if (it == kGlyphs.end()) throw std::runtime_error(std::string("no glyph for '") + ch + "'");
            // A glyph is 15 characters, row by row: i % 3 is the column and i / 3 the row, so i =
            // 7 is the middle cell. Each cell becomes a square of scale by scale pixels.
            for (int i = 0; i < 15; i++)
                if (it->second[i] == '#')
                    for (int dy = 0; dy < scale; dy++)
                        for (int dx = 0; dx < scale; dx++) put(x + i % 3 * scale + dx, y + i / 3 * scale + dy, c);
            x += 4 * scale;
        }
    }
};

// Scales brightness and leaves alpha alone: 230 at 0.5 becomes 115. The clamp comes before the
// cast, since a double outside the range of uint8_t has no defined conversion.
Rgba dim(Rgba c, double k) {
    auto f = [&](uint8_t v) { return static_cast<uint8_t>(std::clamp(v * k, 0.0, 255.0)); };
    return {f(c.r), f(c.g), f(c.b), c.a};
}

// Fixed colours for status marks, which stay the same whatever colour the caller gives the icon.
constexpr Rgba kRed{230, 40, 40, 255}, kGreen{40, 210, 80, 255};

// The two strokes share the point (0.4, 0.82), where their rounded ends close the corner.
void checkmark(Canvas& k, Rgba c) {
    k.line(0.12, 0.55, 0.4, 0.82, 0.16, c);
    k.line(0.4, 0.82, 0.9, 0.18, 0.16, c);
}
void cross(Canvas& k, Rgba c) {
    k.line(0.15, 0.15, 0.85, 0.85, 0.16, c);
    k.line(0.85, 0.15, 0.15, 0.85, 0.16, c);
}
// The arcs have radii 0.3, 0.56 and 0.82 around a point near the bottom, each open 50 degrees to
// either side of the top. Asking for fewer arcs leaves out the outer ones.
void wifi(Canvas& k, Rgba c, int arcs = 3) {
    for (int i = 0; i < arcs; i++) k.ring(0.5, 0.92, 0.3 + 0.26 * i, 0.1, c, 310, 50);
    k.disc(0.5, 0.88, 0.1, c);
}
// A spine with two strokes, one from its top and one from its bottom, that turn at the right and
// cross near the middle on their way to the left.
void ble(Canvas& k, Rgba c) {
    k.line(0.5, 0.08, 0.5, 0.92, 0.12, c);
    k.line(0.5, 0.08, 0.78, 0.3, 0.12, c);
    k.line(0.78, 0.3, 0.25, 0.7, 0.12, c);
    k.line(0.5, 0.92, 0.78, 0.7, 0.12, c);
    k.line(0.78, 0.7, 0.25, 0.3, 0.12, c);
}
void speaker(Canvas& k, Rgba c, int waves) {
    k.rect(0.08, 0.35, 0.3, 0.65, c);
    k.polygon({{0.28, 0.35}, {0.55, 0.1}, {0.55, 0.9}, {0.28, 0.65}}, c);
    for (int i = 0; i < waves; i++) k.ring(0.55, 0.5, 0.22 + 0.2 * i, 0.1, c, 30, 150);
}
// Eight thick spokes under a disc, so only their ends show as teeth, with a transparent hole cut
// last. The teeth are 45 degrees apart, so a turn by 45 gives the same picture again.
void gear(Canvas& k, Rgba c, double turn = 0) {
    for (int i = 0; i < 8; i++) {
        // The angle is 0 at the top and runs clockwise, as in ring: tooth 2 without a turn is at
        // 90 degrees and ends at (0.92, 0.5).
        double a = (i * 45 + turn) * kPi / 180;
        k.line(0.5, 0.5, 0.5 + 0.42 * std::sin(a), 0.5 - 0.42 * std::cos(a), 0.2, c);
    }
    k.disc(0.5, 0.5, 0.32, c);
    k.disc(0.5, 0.5, 0.13, Rgba{0, 0, 0, 0});
}
// The walls start at 0.45, a little above the roof's lower edge at 0.5, so no gap opens between
// them. The door is cut out to transparent after both.
void house(Canvas& k, Rgba c) {
    k.polygon({{0.5, 0.06}, {0.95, 0.5}, {0.05, 0.5}}, c);
    k.rect(0.18, 0.45, 0.82, 0.92, c);
    k.rect(0.42, 0.62, 0.58, 0.92, Rgba{0, 0, 0, 0});
}
// Upright it is an empty outline with its terminal on top; lying down it also has one charge cell,
// from 0.18 to 0.4 across. The low and charging icons paint over that cell, so their rectangles
// must follow it.
void battery(Canvas& k, Rgba c, bool vertical) {
    if (vertical) {
        k.rect(0.3, 0.0, 0.7, 0.08, c);
        k.rect(0.0, 0.08, 1.0, 0.14, c);
        k.rect(0.0, 0.94, 1.0, 1.0, c);
        k.rect(0.0, 0.08, 0.2, 1.0, c);
        k.rect(0.8, 0.08, 1.0, 1.0, c);
    } else {
        k.rect(0.0, 0.2, 0.85, 0.3, c);
        k.rect(0.0, 0.7, 0.85, 0.8, c);
        k.rect(0.0, 0.2, 0.1, 0.8, c);
        k.rect(0.75, 0.2, 0.85, 0.8, c);
        k.rect(0.85, 0.38, 1.0, 0.62, c);
        k.rect(0.18, 0.35, 0.4, 0.65, c);
    }
}
void bolt(Canvas& k, Rgba c) {
    k.polygon({{0.65, 0.0}, {0.1, 0.58}, {0.48, 0.58}, {0.35, 1.0}, {0.9, 0.42}, {0.52, 0.42}}, c);
}

using IconFn = std::function<void(Canvas&, const ArtParams&)>;

// The table is built on the first call and kept. The names are the keys callers ask for, so
// renaming one breaks its users at run time, with a throw, and not when compiling.
const std::map<std::string, IconFn>& icons() {
    static const std::map<std::string, IconFn> kIcons = {
        {"checkmark", [](Canvas& k, const ArtParams& p) { checkmark(k, p.color); }},
        {"cross", [](Canvas& k, const ArtParams& p) { cross(k, p.color); }},
        {"error",
         [](Canvas& k, const ArtParams& p) {
             // The mark is opaque black, not a hole, so it stays dark on whatever lies behind the
             // icon.
             k.disc(0.5, 0.5, 0.5, p.color);
             k.line(0.5, 0.2, 0.5, 0.56, 0.16, Rgba{0, 0, 0, 255});
             k.disc(0.5, 0.77, 0.09, Rgba{0, 0, 0, 255});
         }},
        {"warning",
         [](Canvas& k, const ArtParams& p) {
             k.polygon({{0.5, 0.0}, {1.0, 1.0}, {0.0, 1.0}}, p.color);
             k.line(0.5, 0.35, 0.5, 0.66, 0.14, Rgba{0, 0, 0, 255});
             k.disc(0.5, 0.84, 0.07, Rgba{0, 0, 0, 255});
         }},
        {"info",
         [](Canvas& k, const ArtParams& p) {
             // The reverse of the error mark: the dot is above the stem, and both are in the
             // icon's colour inside an open ring.
             k.ring(0.5, 0.5, 0.5, 0.14, p.color);
             k.line(0.5, 0.45, 0.5, 0.78, 0.14, p.color);
             k.disc(0.5, 0.27, 0.08, p.color);
         }},
        {"spinner", [](Canvas& k, const ArtParams& p) { k.ring(0.5, 0.5, 0.5, 0.2, p.color, 0, 270); }},
        {"wifi", [](Canvas& k, const ArtParams& p) { wifi(k, p.color); }},
        {"wifi_connecting", [](Canvas& k, const ArtParams& p) { wifi(k, p.color, 2); }},
        {"wifi_off",
         [](Canvas& k, const ArtParams& p) {
             // The symbol is dimmed to half so that the red stroke painted over it stands out.
             wifi(k, dim(p.color, 0.5));
             k.line(0.1, 0.1, 0.9, 0.9, 0.12, kRed);
         }},
        {"wifi_error",
         [](Canvas& k, const ArtParams& p) {
             wifi(k, p.color);
             // The badge is painted last because it covers the right end of the arcs.
             k.disc(0.78, 0.25, 0.22, kRed);
         }},
        {"wifi_ok",
         [](Canvas& k, const ArtParams& p) {
             wifi(k, p.color);
             k.disc(0.78, 0.25, 0.22, kGreen);
         }},
        {"ble", [](Canvas& k, const ArtParams& p) { ble(k, p.color); }},
        {"ble_off",
         [](Canvas& k, const ArtParams& p) {
             ble(k, dim(p.color, 0.5));
             k.line(0.1, 0.1, 0.9, 0.9, 0.12, kRed);
         }},
        {"ble_dot",
         [](Canvas& k, const ArtParams& p) {
             ble(k, p.color);
             k.disc(0.82, 0.82, 0.18, kGreen);
         }},
        {"gear", [](Canvas& k, const ArtParams& p) { gear(k, p.color); }},
        {"clock",
         [](Canvas& k, const ArtParams& p) {
             k.ring(0.5, 0.5, 0.5, 0.14, p.color);
             k.line(0.5, 0.5, 0.5, 0.22, 0.12, p.color);
             k.line(0.5, 0.5, 0.72, 0.6, 0.12, p.color);
         }},
        {"calendar",
         [](Canvas& k, const ArtParams& p) {
             // A light leaf under a red band: the day number is drawn on the leaf in dark grey.
             k.rect(0.0, 0.12, 1.0, 1.0, p.color);
             // The band goes over the leaf and the two tabs go over the band, so changing the
             // order would hide the tabs' lower ends.
             k.rect(0.0, 0.12, 1.0, 0.33, kRed);
             k.rect(0.2, 0.0, 0.3, 0.2, p.color);
             k.rect(0.7, 0.0, 0.8, 0.2, p.color);
         }},
        {"sun",
         [](Canvas& k, const ArtParams& p) {
             // The rays start at the centre and the disc hides their inner part, so only the
             // stretch from 0.27 to 0.48 is seen as rays.
             for (int i = 0; i < 8; i++) {
                 double a = i * kPi / 4;
                 k.line(0.5, 0.5, 0.5 + 0.48 * std::sin(a), 0.5 - 0.48 * std::cos(a), 0.1, p.color);
             }
             k.disc(0.5, 0.5, 0.27, p.color);
         }},
        {"speaker", [](Canvas& k, const ArtParams& p) { speaker(k, p.color, 1); }},
        {"speaker_50", [](Canvas& k, const ArtParams& p) { speaker(k, p.color, 1); }},
        {"speaker_100", [](Canvas& k, const ArtParams& p) { speaker(k, p.color, 2); }},
        {"speaker_mute",
         [](Canvas& k, const ArtParams& p) {
             speaker(k, p.color, 0);
             // The cross starts at 0.62, clear of the cone, which ends at 0.55, in the space the
             // sound waves would take.
             k.line(0.62, 0.32, 0.95, 0.68, 0.1, p.color);
             k.line(0.95, 0.32, 0.62, 0.68, 0.1, p.color);
         }},
        {"lock",
         [](Canvas& k, const ArtParams& p) {
             // From 270 through the top to 90 is the upper half of the ring. The body's top edge
             // is at the ring's centre height, 0.42, so the shackle's ends meet it.
             k.ring(0.5, 0.42, 0.3, 0.12, p.color, 270, 90);
             k.rect(0.1, 0.42, 0.9, 1.0, p.color);
             k.rect(0.45, 0.6, 0.55, 0.8, Rgba{0, 0, 0, 255});
         }},
        {"person",
         [](Canvas& k, const ArtParams& p) {
             k.disc(0.5, 0.28, 0.25, p.color);
             // Thickness equal to the radius fills the arc, and its centre lies below the picture,
             // so only the rounded shoulders are seen.
             k.ring(0.5, 1.05, 0.5, 0.5, p.color, 270, 90);
         }},
        {"person_ok",
         [](Canvas& k, const ArtParams& p) {
             // Smaller and further left than the plain person, to leave the lower right corner for
             // the green badge.
             k.disc(0.45, 0.28, 0.23, p.color);
             k.ring(0.45, 1.05, 0.45, 0.45, p.color, 270, 90);
             k.disc(0.82, 0.8, 0.18, kGreen);
         }},
        {"house", [](Canvas& k, const ArtParams& p) { house(k, p.color); }},
        {"smart_home",
         [](Canvas& k, const ArtParams& p) {
             house(k, p.color);
             // The dot sits in the door opening and is wider than it, 0.2 against 0.16 in a square
             // picture, so it also covers a little of the walls.
             k.disc(0.5, 0.72, 0.1, kGreen);
         }},
        {"chip",
         [](Canvas& k, const ArtParams& p) {
             k.rect(0.2, 0.2, 0.8, 0.8, p.color);
             // Three pins on each side at the same three positions, each running from the
             // picture's edge to the body's.
             for (double v : {0.3, 0.5, 0.7}) {
                 k.line(0.0, v, 0.2, v, 0.08, p.color);
                 k.line(0.8, v, 1.0, v, 0.08, p.color);
                 k.line(v, 0.0, v, 0.2, 0.08, p.color);
                 k.line(v, 0.8, v, 1.0, 0.08, p.color);
             }
         }},
        {"bug",
         [](Canvas& k, const ArtParams& p) {
             k.disc(0.5, 0.58, 0.3, p.color);
             k.disc(0.5, 0.22, 0.15, p.color);
             // The legs run right through the body in the same colour, so only the parts beyond it
             // can be told apart.
             for (double v : {0.45, 0.65, 0.85}) {
                 k.line(0.05, v, 0.95, v, 0.08, p.color);
             }
         }},
        {"arrow_left",
         [](Canvas& k, const ArtParams& p) {
             k.polygon({{0.0, 0.5}, {1.0, 0.0}, {1.0, 1.0}}, p.color);
         }},
        {"arrow_right",
         [](Canvas& k, const ArtParams& p) {
             k.polygon({{1.0, 0.5}, {0.0, 0.0}, {0.0, 1.0}}, p.color);
         }},
        {"arrow_up",
         [](Canvas& k, const ArtParams& p) {
             k.polygon({{0.5, 0.0}, {1.0, 1.0}, {0.0, 1.0}}, p.color);
         }},
        {"download",
         [](Canvas& k, const ArtParams& p) {
             k.line(0.5, 0.05, 0.5, 0.6, 0.14, p.color);
             k.polygon({{0.2, 0.45}, {0.8, 0.45}, {0.5, 0.78}}, p.color);
             k.rect(0.05, 0.88, 0.95, 1.0, p.color);
         }},
        {"battery", [](Canvas& k, const ArtParams& p) { battery(k, p.color, k.h() > k.w()); }},
        {"battery_low",
         [](Canvas& k, const ArtParams& p) {
             battery(k, p.color, false);
             // The same rectangle as the charge cell that battery has just drawn, so the red
             // replaces it completely.
             k.rect(0.18, 0.35, 0.4, 0.65, kRed);
         }},
        {"battery_charging",
         [](Canvas& k, const ArtParams& p) {
             battery(k, p.color, false);
             // Starts where the charge cell starts and reaches to 0.65, covering the cell on the
             // way.
             k.rect(0.18, 0.35, 0.65, 0.65, kGreen);
         }},
        {"bolt", [](Canvas& k, const ArtParams& p) { bolt(k, p.color); }},
        {"bar_error",
         [](Canvas& k, const ArtParams& p) {
             k.rect(0.0, 0.0, 1.0, 0.65, p.color);
             k.rect(0.0, 0.8, 1.0, 1.0, p.color);
         }},
        {"hourglass",
         [](Canvas& k, const ArtParams& p) {
             k.rect(0.1, 0.0, 0.9, 0.1, p.color);
             k.rect(0.1, 0.9, 0.9, 1.0, p.color);
             // The two halves meet at the centre point; the lower one is darker so that they read
             // as separate.
             k.polygon({{0.2, 0.1}, {0.8, 0.1}, {0.5, 0.5}}, p.color);
             k.polygon({{0.5, 0.5}, {0.8, 0.9}, {0.2, 0.9}}, dim(p.color, 0.6));
         }},
        {"palette",
         [](Canvas& k, const ArtParams& p) {
             k.disc(0.5, 0.5, 0.5, p.color);
             k.disc(0.3, 0.35, 0.12, kRed);
             k.disc(0.6, 0.25, 0.12, kGreen);
             k.disc(0.72, 0.58, 0.12, Rgba{60, 110, 255, 255});
             k.disc(0.38, 0.72, 0.12, Rgba{0, 0, 0, 255});
         }},
        {"pause",
         [](Canvas& k, const ArtParams& p) {
             k.rect(0.1, 0.0, 0.38, 1.0, p.color);
             k.rect(0.62, 0.0, 0.9, 1.0, p.color);
         }},
        {"play",
         [](Canvas& k, const ArtParams& p) {
             k.polygon({{0.15, 0.0}, {0.95, 0.5}, {0.15, 1.0}}, p.color);
         }},
        {"wrench",
         [](Canvas& k, const ArtParams& p) {
             k.line(0.2, 0.8, 0.62, 0.38, 0.2, p.color);
             // Leaving out 0 to 90 degrees opens the ring at the upper right, in line with the
             // handle, which comes from the lower left.
             k.ring(0.7, 0.3, 0.3, 0.14, p.color, 90, 360);
         }},
        {"grid",
         [](Canvas& k, const ArtParams& p) {
             // Two cells of 0.42 with a gap of 0.16 fill the side exactly: 0.58 + 0.42 = 1.
             for (double u : {0.0, 0.58})
                 for (double v : {0.0, 0.58}) k.rect(u, v, u + 0.42, v + 0.42, p.color);
         }},
        {"matter",
         [](Canvas& k, const ArtParams& p) {
             // Three overlapping rings with their centres 120 degrees apart on a circle of 0.25,
             // the first straight up.
             for (int i = 0; i < 3; i++) {
                 double a = i * 2 * kPi / 3;
                 k.ring(0.5 + 0.25 * std::sin(a), 0.52 - 0.25 * std::cos(a), 0.24, 0.1, p.color);
             }
         }},
        {"usb",
         [](Canvas& k, const ArtParams& p) {
             k.line(0.5, 0.1, 0.5, 0.85, 0.14, p.color);
             k.polygon({{0.5, 0.0}, {0.75, 0.18}, {0.25, 0.18}}, p.color);
             k.line(0.5, 0.6, 0.2, 0.4, 0.12, p.color);
             k.line(0.5, 0.5, 0.8, 0.32, 0.12, p.color);
             k.disc(0.5, 0.9, 0.12, p.color);
         }},
        {"dispose",
         [](Canvas& k, const ArtParams& p) {
             k.rect(0.25, 0.2, 0.75, 0.8, p.color);
             k.rect(0.2, 0.12, 0.8, 0.18, p.color);
             k.line(0.1, 0.05, 0.9, 0.9, 0.08, p.color);
             k.line(0.9, 0.05, 0.1, 0.9, 0.08, p.color);
             k.rect(0.1, 0.92, 0.9, 1.0, p.color);
         }},
        // A word, framed when the variant says so.
        {"text",
         [](Canvas& k, const ArtParams& p) {
             if (p.variant == "framed") {
                 k.ring(0.5, 0.5, 0.5, 0.08, p.color);
             }
             // Without a frame, scale 0 makes the word as large as fits; with one it stays at
             // scale 1.
             k.text(p.text, p.color, {}, {}, p.variant == "framed" ? 1 : 0);
         }},
        // A progress track with its head on the left (timer indicators).
        {"indicator",
         [](Canvas& k, const ArtParams& p) {
             // The whole track is dim, and its first quarter is painted again at full brightness
             // as the head.
             k.rect(0.0, 0.7, 1.0, 0.82, dim(p.color, 0.35));
             k.rect(0.0, 0.7, 0.25, 0.82, p.color);
         }},
        {"active_indicator",
         [](Canvas& k, const ArtParams& p) {
             // A variant other than "right", an empty one included, points left. The two outlines
             // are mirror images: a change to one needs the same change in the other.
             bool left = p.variant != "right";
             k.polygon(left ? std::vector<std::pair<double, double>>{{0.0, 0.5},
                                                                     {0.2, 0.0},
                                                                     {1.0, 0.0},
                                                                     {1.0, 1.0},
                                                                     {0.2, 1.0}}
                            : std::vector<std::pair<double, double>>{{1.0, 0.5},
                                                                     {0.8, 0.0},
                                                                     {0.0, 0.0},
                                                                     {0.0, 1.0},
                                                                     {0.8, 1.0}},
                       p.color);
         }},
        // Colour bars and a frame: the front display's test picture.
        {"test_pattern",
         [](Canvas& k, const ArtParams&) {
             const Rgba bars[] = {{255, 255, 255, 255}, {255, 255, 0, 255}, {0, 255, 255, 255}, {0, 255, 0, 255},
                                  {255, 0, 255, 255},   {255, 0, 0, 255},   {0, 0, 255, 255},   {0, 0, 0, 255}};
             // Eight equal bars, 9 columns each in a picture 72 wide. They ignore the caller's
             // colour.
             for (int i = 0; i < 8; i++) k.rect(i / 8.0, 0.0, (i + 1) / 8.0, 1.0, bars[i]);
             k.ring(0.5, 0.5, 0.5, 0.04, Rgba{255, 255, 255, 255});
         }},
    };
    return kIcons;
}

// ---- animations ----

using AnimFn = std::function<void(Canvas&, const ArtParams&, double t, int index, int count)>;

// Scatters small integers by shifts and wrapping multiplications. It has no seed, so a dot
// numbered i gets the same place in each frame and each run, which keeps the motion smooth. Zero
// maps to zero, and the callers below start above it.
uint32_t hash(uint32_t x) {
    x ^= x >> 16;
    x *= 0x7feb352d;
    x ^= x >> 15;
    x *= 0x846ca68b;
    x ^= x >> 16;
    return x;
}

// Painters get t, from 0 in the first frame to 1 in the last, along with the index and the count.
// The smooth ones use t; those cut into sections use the index, so that section borders fall on
// whole frames.
const std::map<std::string, AnimFn>& anims() {
    static const std::map<std::string, AnimFn> kAnims = {
        // The word sweeps in letter by letter, then glows (the logos).
        {"logo",
         [](Canvas& k, const ArtParams& p, double t, int, int) {
             // The sweep takes the first half of the run. After it the brightness swings from 1.0
             // down to 0.2 at t = 0.75 and back to 1.0 at the end.
             double reveal = std::min(1.0, t * 2);
             double glow = t < 0.5 ? 1.0 : 0.6 + 0.4 * std::cos((t - 0.5) * 4 * kPi);
             k.text(p.text, dim(p.color, glow), {}, {}, 0);
             // The word is drawn whole and the columns from the edge on are set back to
             // background: at t = 0.25 in a picture 72 wide, columns 36 and up are hidden. From t
             // = 0.5 the edge is the full width and nothing is cleared.
             int edge = static_cast<int>(reveal * k.w());
             for (int y = 0; y < k.h(); y++)
                 for (int x = edge; x < k.w(); x++) k.pic.at(x, y) = p.background;
         }},
        // A travelling sine wave.
        {"wave",
         [](Canvas& k, const ArtParams& p, double t, int, int) {
             for (int x = 0; x < k.w(); x++) {
                 // The wavelength is 24 pixels whatever the width, and the run moves the wave
                 // right by one of them. In a picture 16 high the curve stays between rows 3 and
                 // 13.
                 double y = k.h() / 2.0 + (k.h() / 3.0) * std::sin(2 * kPi * (x / 24.0 - t));
                 k.put(x, static_cast<int>(std::lround(y)), p.color);
             }
         }},
        // A mask sweeping across: opaque where passed. The first half runs left to right, the second
        // right to left.
        {"mask_sweep",
         [](Canvas& k, const ArtParams& p, double, int index, int count) {
             int half = count / 2;
             bool ltr = index < half;
             // Dividing by half - 1 makes the last frame of a sweep cover the full width: with 16
             // frames, index 7 gives 7 / 7 = 1 and index 8 starts the way back at 0. The max
             // avoids a division by zero when a half has a single frame.
             double f = static_cast<double>(ltr ? index : index - half) / std::max(1, half - 1);
             int edge = static_cast<int>(std::lround(f * k.w()));
             for (int y = 0; y < k.h(); y++)
                 for (int x = 0; x < k.w(); x++)
                     if (ltr ? x < edge : x >= k.w() - edge) k.pic.at(x, y) = p.color;
         }},
        // Coloured pieces falling and drifting.
        {"confetti",
         [](Canvas& k, const ArtParams&, double t, int, int) {
             for (uint32_t i = 0; i < 40; i++) {
                 // Each piece uses three neighbouring hash values, for column, row and colour, and
                 // sways up to 3 pixels to either side.
                 double x = (hash(i * 3 + 1) % 1000) / 1000.0 * k.w() + 3 * std::sin(t * 6 + i);
                 // Pieces start between one height above the picture and its bottom, and fall two
                 // heights. In a picture 16 high they go from -16..16 to 16..48, so the last frame
                 // has none left.
                 double y = (hash(i * 3 + 2) % 1000) / 1000.0 * k.h() * 2 - k.h() + t * k.h() * 2;
                 uint32_t c = hash(i * 3 + 3);
                 k.put(static_cast<int>(x), static_cast<int>(y),
                       Rgba{static_cast<uint8_t>(c), static_cast<uint8_t>(c >> 8), static_cast<uint8_t>(c >> 16), 255});
             }
         }},
        // A turning arc.
        {"spinner",
         [](Canvas& k, const ArtParams& p, double t, int, int) {
             double a = t * 360;
             // The arc is 250 degrees long. Both ends are wrapped on their own, so at t = 0.5 it
             // runs from 180 to 70, which ring reads as passing through the top.
             k.ring(0.5, 0.5, 0.5, 0.22, p.color, std::fmod(a, 360), std::fmod(a + 250, 360));
         }},
        // An arrow bobbing up.
        {"arrow",
         [](Canvas& k, const ArtParams& p, double t, int, int) {
             // Positive values move the arrow down, so it dips first and rises in the second half;
             // what leaves the picture is cut off.
             double dy = 0.2 * std::sin(t * 2 * kPi);
             k.polygon({{0.5, 0.0 + dy}, {1.0, 0.6 + dy}, {0.0, 0.6 + dy}}, p.color);
             k.rect(0.35, 0.5 + dy, 0.65, 1.0 + dy, p.color);
         }},
        // A flash of the whole display fading out.
        {"flash", [](Canvas& k, const ArtParams& p, double t, int, int) { k.rect(0, 0, 1, 1, dim(p.color, 1 - t)); }},
        // An oval opening from the centre.
        {"oval",
         [](Canvas& k, const ArtParams& p, double t, int, int) {
             k.fill_where(p.color, [&](double u, double v) {
                 // Each axis is measured against its own half side, so the oval takes the
                 // picture's proportions. A corner is at about 1.414, which the final reach of 1.5
                 // passes, so the last frame is full.
                 return std::hypot((u - 0.5) / 0.5, (v - 0.5) / 0.5) <= t * 1.5;
             });
         }},
        // Two bars closing in and fading as they meet (pause): drawn additively over the frozen
        // display, the last frame is black and leaves it as it is.
        {"pause_bars",
         [](Canvas& k, const ArtParams& p, double t, int, int) {
             // The bars meet in the middle at t = 1, just as their colour reaches black; halfway,
             // each covers a quarter of the width at half brightness.
             double w = 0.5 * t;
             Rgba c = dim(p.color, 1 - t);
             k.rect(0.0, 0.0, w, 1.0, c);
             k.rect(1.0 - w, 0.0, 1.0, 1.0, c);
         }},
        // A frame growing from the centre (selection).
        {"select",
         [](Canvas& k, const ArtParams& p, double t, int, int) {
             // The inner rectangle, in background colour, grows more slowly than the outer and
             // leaves the border. At the end the outer one fills the picture and the inner spans
             // 0.15 to 0.85 by 0.25 to 0.75.
             double r = 0.5 * t;
             k.rect(0.5 - r, 0.5 - r, 0.5 + r, 0.5 + r, p.color);
             k.rect(0.5 - r * 0.7, 0.5 - r * 0.5, 0.5 + r * 0.7, 0.5 + r * 0.5, p.background);
         }},
        // Chevrons running right (skip).
        {"skip",
         [](Canvas& k, const ArtParams& p, double t, int, int) {
             for (int i = 0; i < 3; i++) {
                 // The chevrons keep a third of the width between them, and fmod brings one back
                 // to the left when it passes the right edge. The arms trail 0.05 behind the tip,
                 // which makes it point right.
                 double u = std::fmod(t + i / 3.0, 1.0);
                 k.line(u - 0.05, 0.2, u, 0.5, 0.12, p.color);
                 k.line(u, 0.5, u - 0.05, 0.8, 0.12, p.color);
             }
         }},
        // The display filling from the left.
        {"fill", [](Canvas& k, const ArtParams& p, double t, int, int) { k.rect(0, 0, t, 1, p.color); }},
        // A soft band of light moving across (timer backgrounds).
        {"glow",
         [](Canvas& k, const ArtParams& p, double t, int, int) {
             for (int x = 0; x < k.w(); x++) {
                 double d = std::fabs(x / static_cast<double>(k.w()) - t);
                 // Brightness is 0.9 at the band's centre and falls to a floor of 0.1 a quarter of
                 // the width away; at an eighth it is 0.5.
                 double level = std::max(0.0, 1 - d * 4) * 0.8 + 0.1;
                 for (int y = 0; y < k.h(); y++) k.pic.at(x, y) = dim(p.color, level);
             }
         }},
        // Dots rising.
        {"particles",
         [](Canvas& k, const ArtParams& p, double t, int, int) {
             for (uint32_t i = 0; i < 12; i++) {
                 double x = (hash(i + 7) % 1000) / 1000.0 * k.w();
                 // Each dot keeps its column and climbs one full height from its own starting row,
                 // coming in again at the bottom when it leaves the top. Exactly at the wrap y
                 // equals the height, and put drops the dot for that frame.
                 double y = k.h() - std::fmod(t * k.h() + (hash(i + 11) % 1000) / 1000.0 * k.h(), k.h());
                 k.put(static_cast<int>(x), static_cast<int>(y), dim(p.color, 0.5 + (i % 2) * 0.5));
             }
         }},
        // Bars of the work and rest lengths growing (overview).
        {"bars",
         [](Canvas& k, const ArtParams& p, double t, int, int) {
             // At t = 1 the upper bar ends at 0.65 and the lower at 0.35. The lower one is green
             // whatever colour is asked for.
             k.rect(0.05, 0.2, 0.05 + 0.6 * t, 0.42, p.color);
             k.rect(0.05, 0.58, 0.05 + 0.3 * t, 0.8, kGreen);
         }},
        // The picture shrinking into a line, then a dot (power off).
        {"turn_off",
         [](Canvas& k, const ArtParams& p, double t, int, int) {
             if (t < 0.5) {
                 // The half height goes from 0.54, which covers the picture, down towards 0.04, so
                 // a thin band is left when the second part takes over and narrows it to the
                 // centre.
                 double h = 0.5 * (1 - t * 2) + 0.04;
                 k.rect(0, 0.5 - h, 1, 0.5 + h, p.color);
             } else {
                 double w = 0.5 * (1 - (t - 0.5) * 2);
                 k.rect(0.5 - w, 0.45, 0.5 + w, 0.55, p.color);
             }
         }},
        // An icon that grows in (first third), turns (second), shrinks away (last): sections "enter",
        // "steady" and "exit".
        {"gear_icon",
         [](Canvas& k, const ArtParams& p, double, int index, int count) {
             int third = count / 3;
             // The last section takes the frames left over when the count is not a multiple of
             // three. With 12 frames the scale is 0.25, 0.5, 0.75, 1 on the way in, 1 for four
             // frames, then 0.75, 0.5, 0.25, 0.
             double scale = index < third ? (index + 1.0) / third : index >= 2 * third ? 1 - (index - 2 * third + 1.0) / (count - 2 * third) : 1;
             // Over the middle section the gear turns by one tooth, 45 degrees: with 12 frames the
             // steps are 0, 11.25, 22.5 and 33.75. The next step would look like the first, so the
             // section can repeat without a jump.
             double turn = index >= third && index < 2 * third ? (index - third) * 360.0 / third / 8 : 0;
             // The gear is drawn at full size on a canvas of its own and then scaled about the
             // centre by asking, for each target pixel, which source pixel falls there. That
             // leaves no holes, and pixels whose source is outside keep the background.
             Canvas inner(ArtParams{k.w(), k.h(), p.color, p.background, "", ""});
             gear(inner, p.color, turn);
             for (int y = 0; y < k.h(); y++)
                 for (int x = 0; x < k.w(); x++) {
                     // The last frame has scale 0, and the lower limit avoids dividing by it. In a
                     // picture 16 wide even the columns next to the centre are then mapped 50
                     // pixels away, outside the source.
                     double u = (x + 0.5 - k.w() / 2.0) / std::max(scale, 0.01) + k.w() / 2.0;
                     double v = (y + 0.5 - k.h() / 2.0) / std::max(scale, 0.01) + k.h() / 2.0;
                     if (u >= 0 && v >= 0 && u < k.w() && v < k.h())
                         k.pic.at(x, y) = inner.pic.at(static_cast<int>(u), static_cast<int>(v));
                 }
         }},
        {"grid_icon",
         [](Canvas& k, const ArtParams& p, double, int index, int count) {
             int third = count / 3;
             // The same course of sizes as the gear's scale, here applied to the cells themselves.
             double f = index < third ? (index + 1.0) / third : index >= 2 * third ? 1 - (index - 2 * third + 1.0) / (count - 2 * third) : 1;
             // At full size this is the 0.58 of the "grid" icon. Smaller cells also stand further
             // apart: at f = 0.25 the second one starts at 0.805.
             double gap = 0.58 + (1 - f) * 0.3;
             for (double u : {0.0, gap})
                 for (double v : {0.0, gap}) k.rect(u, v, u + 0.42 * f, v + 0.42 * f, p.color);
         }},
        // The start menu: item 0 "START", item 1 "SETUP"; a section per item and the slides between.
        // Frames: 0-3 item 0, 4-7 slide 0->1, 8-11 item 1, 12-15 slide 1->0.
        {"menu",
         [](Canvas& k, const ArtParams& p, double, int index, int) {
             const char* words[] = {"START", "SETUP"};
             // The sections are fixed at four frames each and the count is not used, so the
             // animation has to be asked for with 16 frames to show the four phases once.
             int phase = index / 4, step = index % 4;
             double offset = 0;  // items stacked vertically, 1 = one item up
             if (phase == 0) offset = 0;
             // The steps are 0.25, 0.5, 0.75 and 1, so the last frame of a slide already shows the
             // next item at rest.
             if (phase == 1) offset = (step + 1) / 4.0;
             if (phase == 2) offset = 1;
             if (phase == 3) offset = 1 - (step + 1) / 4.0;
             for (int i = 0; i < 2; i++) {
                 // Items are one picture height apart. In a picture 16 high at offset 0.5, the
                 // first word is at row -3 and the second at row 13, both partly cut by the edges.
                 int y = static_cast<int>(std::lround((i - offset) * k.h())) + (k.h() - 5) / 2;
                 k.text(words[i], p.color, {}, y);
             }
             k.rect(0.0, 0.0, 0.05, 1.0, dim(p.color, 0.5));
         }},
        // A symbol blinking (pairing).
        {"ble_blink",
         [](Canvas& k, const ArtParams& p, double t, int, int) { ble(k, dim(p.color, t < 0.5 ? 1.0 : 0.25)); }},
    };
    return kAnims;
}

}  // namespace

// Draws one icon on a fresh canvas of the size and background in params. The name is looked up
// first, so an unknown one throws before a picture is made.
Picture draw_icon(const std::string& art, const ArtParams& params) {
    auto it = icons().find(art);
    if (it == icons().end()) throw std::runtime_error("unknown icon art \"" + art + "\"");
    Canvas k(params);
    it->second(k, params);
    return k.pic;
}

// The names come out in sorted order, because the table is a std::map, and not in the order they
// are written above.
std::vector<std::string> icon_names() {
    std::vector<std::string> names;
    for (const auto& [n, f] : icons()) names.push_back(n);
    return names;
}

// Draws one frame by itself, so frames may be asked for in any order. The index is expected to run
// from 0 to count - 1; it is not checked here.
Picture draw_anim_frame(const std::string& art, const ArtParams& params, int index, int count) {
    auto it = anims().find(art);
    if (it == anims().end()) throw std::runtime_error("unknown animation art \"" + art + "\"");
    Canvas k(params);
    // The last frame reaches exactly 1: with 16 frames, index 5 gives 0.333 and index 15 gives 1.
    // A single frame gets 0 instead of a division by zero.
    double t = count > 1 ? static_cast<double>(index) / (count - 1) : 0;
    it->second(k, params, t, index, count);
    return k.pic;
}

std::vector<std::string> anim_names() {
    std::vector<std::string> names;
    for (const auto& [n, f] : anims()) names.push_back(n);
    return names;
}

}  // namespace assets
