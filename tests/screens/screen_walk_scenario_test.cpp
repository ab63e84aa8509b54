// Every front screen of the applications, walked as a person uses the device (a new state folder,
// stepped time, only the buttons, the switch and the encoder). At each screen the device says which
// text lines its GUI draws where ("screen_texts"), and both displays' frames say what is lit; a screen
// fails where two rows' lit pixels overlap, where a row shown whole (the focused row, a row no scrolled
// list cuts) loses glyph rows, where a text is cut other than by a moving long mode, or where a wrap
// breaks a word, or where a row's or label widget's text is not in the theme's colour for its state
// (read from the panels' raw frames). A snap-centred list's half-shown neighbours are not faults.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "device_session.h"
#include "screen_text.h"
#include "snap_golden.h"

namespace {

struct Box {
    int x1 = 0, y1 = 0, x2 = -1, y2 = -1;
    bool empty() const { return x2 < x1 || y2 < y1; }
};

Box intersect(const Box& a, const Box& b) {
    return {std::max(a.x1, b.x1), std::max(a.y1, b.y1), std::min(a.x2, b.x2), std::min(a.y2, b.y2)};
}

struct TextLine {
    int label = 0;
    std::string mode;
    int duration = 0;  // the label's animation time, ms (one way of a scroll)
    bool focused = false;
    Box ink, clip, own;  // the ink of the line, what the parents and what the label leave visible
    char top = '-', bottom = '-';
    bool word_break = false;
    bool covered = false;  // under something opaque drawn later
    std::string cls, text;
    std::string row_class;  // the label's parent, whose style the text colour inherits
    char row_state = '-';   // 'e' edited, 'f' focused
    std::vector<std::string> pixels;  // the glyphs' pixels in the ink box, a row of hex digits each
    std::vector<std::string> themed;  // those in the label's own colour; none when the application set it
    static bool lit_in(const std::vector<std::string>& rows, const Box& box, int x, int y) {
        if(x < box.x1 || x > box.x2 || y < box.y1 || y > box.y2) return false;
        const std::string& row = rows[static_cast<size_t>(y - box.y1)];
        const size_t digit = static_cast<size_t>((x - box.x1) / 4);
        if(digit >= row.size()) return false;
        const int value = std::stoi(std::string(1, row[digit]), nullptr, 16);
        return (value & (8 >> ((x - box.x1) % 4))) != 0;
    }
    bool inked(int x, int y) const { return lit_in(pixels, ink, x, y); }
    bool themed_ink(int x, int y) const { return !themed.empty() && lit_in(themed, ink, x, y); }
    Box visible() const { return intersect(intersect(ink, clip), own); }
};

std::vector<TextLine> parse_lines(const std::vector<std::string>& answer) {
    std::vector<TextLine> lines;
    for(const std::string& row : answer) {
        const size_t bar = row.find('|');
        if(row.rfind("T ", 0) != 0 || bar == std::string::npos) continue;
        std::istringstream in(row.substr(2, bar - 2));
        TextLine l;
        int focused = 0, word_break = 0, covered = 0;
        std::string pixels, row_of, themed, mode;
        in >> l.label >> mode >> focused >> l.ink.x1 >> l.ink.y1 >> l.ink.x2 >> l.ink.y2 >> l.clip.x1 >> l.clip.y1 >>
            l.clip.x2 >> l.clip.y2 >> l.own.x1 >> l.own.y1 >> l.own.x2 >> l.own.y2 >> l.top >> l.bottom >> word_break >>
            covered >> l.cls >> row_of >> pixels >> themed;
        const size_t colon = mode.find(':');
        l.mode = mode.substr(0, colon);
        l.duration = colon == std::string::npos ? 0 : std::stoi(mode.substr(colon + 1));
        const size_t at = row_of.find('@');
        l.row_class = row_of.substr(0, at);
        l.row_state = at + 1 < row_of.size() ? row_of[at + 1] : '-';
        l.focused = focused != 0;
        l.word_break = word_break != 0;
        l.covered = covered != 0;
        std::istringstream rows(pixels);
        for(std::string r; std::getline(rows, r, '/');) l.pixels.push_back(r);
        std::istringstream themed_rows(themed == "-" ? "" : themed);
        for(std::string r; std::getline(themed_rows, r, '/');) l.themed.push_back(r);
        if(l.covered || static_cast<int>(l.pixels.size()) != l.ink.y2 - l.ink.y1 + 1) continue;
        l.text = row.substr(bar + 1);
        lines.push_back(l);
    }
    return lines;
}

// Pixels in the box where both lines have glyph ink and the frame is lit.
int lit_in_both(const Screen& screen, const Box& box, const TextLine& a, const TextLine& b) {
    int lit = 0;
    for(int y = std::max(box.y1, 0); y <= std::min(box.y2, screen.height - 1); y++)
        for(int x = std::max(box.x1, 0); x <= std::min(box.x2, screen.width - 1); x++)
            if(a.inked(x, y) && b.inked(x, y) &&
               screen.level[static_cast<size_t>(y * screen.width + x)] >= TextOptions{}.threshold)
                lit++;
    return lit;
}

std::string quoted(const TextLine& l) { return "\"" + l.text + "\" (" + l.cls + ", " + l.mode + ")"; }

// The faults of one display's lines against its frame.
std::vector<std::string> text_faults(const std::vector<TextLine>& lines, const Screen& frame) {
    std::vector<std::string> faults;
    std::map<int, int> shown_lines;  // label: lines with something visible
    for(const TextLine& l : lines)
        if(!l.visible().empty()) shown_lines[l.label]++;
    for(size_t i = 0; i < lines.size(); i++) {
        const TextLine& l = lines[i];
        const Box v = l.visible();
        if(v.empty()) {
            // A label shown in part whose other lines a fixed edge hides.
            if(shown_lines.count(l.label) != 0 && (l.top == 'f' || l.bottom == 'f'))
                faults.push_back(quoted(l) + " is hidden while its label shows");
            continue;
        }
        // Cut at the side other than by the long mode: a moving text shows whole in turn where its box
        // is in view, a dotted one is laid out in its box, and a clipped one is cut as it says.
        const bool moving = l.mode == "scroll" || l.mode == "circular";
        const bool box_in_view = l.own.x1 >= l.clip.x1 && l.own.x2 <= l.clip.x2;
        const bool cut_by_parent = l.ink.x1 < l.clip.x1 || l.ink.x2 > l.clip.x2;
        const bool cut_by_box = l.ink.x1 < l.own.x1 || l.ink.x2 > l.own.x2;
        if(l.mode != "clip" && ((cut_by_parent && !(moving && box_in_view)) || (cut_by_box && l.mode == "wrap")))
            faults.push_back(quoted(l) + " is cut at the side");
        const bool cut_top = l.top != '-', cut_bottom = l.bottom != '-';
        if((cut_top || cut_bottom) && (l.focused || (cut_top && l.top == 'f') || (cut_bottom && l.bottom == 'f'))) {
            faults.push_back(quoted(l) + " loses glyph rows at the " + (cut_top ? "top" : "bottom"));
        }
        if(l.word_break) faults.push_back(quoted(l) + " ends inside a word");
        for(size_t j = i + 1; j < lines.size(); j++) {
            const Box both = intersect(v, lines[j].visible());
            if(!both.empty() && lit_in_both(frame, both, l, lines[j]) > 0)
                faults.push_back(quoted(l) + " and " + quoted(lines[j]) + " overlap");
        }
    }
    return faults;
}

// A display's frame as its panel holds it, per pixel in 0..255 of the GUI's grey: the front's channel
// words mapped back through the driver's gamma curve at full brightness (the walk's light level), the
// back's 4-bit grey levels.
struct RawFrame {
    int width = 0, height = 0;
    std::vector<int> grey;
    int at(int x, int y) const { return grey[static_cast<size_t>(y * width + x)]; }
};

RawFrame raw_frame(DeviceSession& device, bool front) {
    static int taken = 0;
    const std::string path = device_temp_path("screen_walk_" + std::to_string(taken++) + (front ? ".raw" : ".pgm"));
    EXPECT_TRUE(device.send(std::string(front ? "snap front raw " : "snap back raw ") + path).ok);
    const std::string bytes = device_read_file(path);
    RawFrame f;
    if(front) {
        f.width = 72, f.height = 16;
        if(bytes.size() != 72u * 16u * 6u) return RawFrame{};
        for(size_t p = 0; p < 72u * 16u; p++) {
            int word = 0;
            for(size_t c = 0; c < 3; c++) {
                const size_t at = p * 6 + c * 2;
                word = std::max(word, static_cast<uint8_t>(bytes[at]) | static_cast<uint8_t>(bytes[at + 1]) << 8);
            }
            f.grey.push_back(static_cast<int>(std::lround(255.0 * std::pow(word / 65535.0, 0.35))));
        }
    } else {
        f.width = 160, f.height = 80;
        if(bytes.size() < 160u * 80u) return RawFrame{};
        const std::string levels = bytes.substr(bytes.size() - 160u * 80u);
        for(char level : levels) f.grey.push_back(static_cast<uint8_t>(level) * 17);
    }
    return f;
}

// The grey the theme gives a plain label's text through the row or widget holding it, or -1 where the
// theme's table does not decide it. Front: `normal` 0x666666, `focused` white; back: `normal`
// 0xAAAAAA, `focused` white, `inverted` black (on the white bar).
int theme_text_grey(const TextLine& l, bool front) {
    if(l.cls.rfind("label@", 0) != 0 || l.themed.empty()) return -1;
    const std::string& row = l.row_class;
    const int normal = front ? 0x66 : 0xAA, marked = front ? 0xFF : 0x00;
    if(row == "widget-label") return 0xFF;  // `focused`
    if(row == "menu-item" || row == "submenu-item" || row == "var-item" || row == "dialog-option")
        return l.row_state != '-' ? marked : normal;
    if(row == "var-item-editor") {
        if(l.row_state == 'e') return marked;
        // The back's editor has no text colour of its own: it follows its row.
        return !front && l.focused ? marked : normal;
    }
    return -1;
}

// The lines whose lit text pixels do not have the theme's grey.
std::vector<std::string> text_colour_faults(const std::vector<TextLine>& lines, const RawFrame& frame, bool front) {
    std::vector<std::string> faults;
    if(frame.grey.empty()) return {"no raw frame"};
    for(size_t i = 0; i < lines.size(); i++) {
        const TextLine& l = lines[i];
        const int want = theme_text_grey(l, front);
        const Box v = intersect(l.visible(), Box{0, 0, frame.width - 1, frame.height - 1});
        // A moving text has moved on since the frame was drawn.
        const bool moving = (l.mode == "scroll" || l.mode == "circular") && (l.ink.x1 < l.own.x1 || l.ink.x2 > l.own.x2);
        if(want < 0 || v.empty() || moving) continue;
        int checked = 0, wrong = 0, seen = -1;
        for(int y = v.y1; y <= v.y2; y++)
            for(int x = v.x1; x <= v.x2; x++) {
                if(!l.themed_ink(x, y)) continue;
                bool shared = false;  // another line's glyph on the same pixel
                for(size_t j = 0; j < lines.size() && !shared; j++) shared = j != i && lines[j].inked(x, y);
                if(shared) continue;
                checked++;
                if(std::abs(frame.at(x, y) - want) > 8) {
                    wrong++;
                    seen = frame.at(x, y);
                }
            }
        if(wrong > 0) {
            char text[160];
            snprintf(text, sizeof(text), " (in %s, %s): %d of %d pixels 0x%02X, the theme's 0x%02X", l.row_class.c_str(),
                     l.row_state == 'e' ? "edited" : l.focused ? "focused" : "not focused", wrong, checked, seen, want);
            faults.push_back(quoted(l) + text);
        }
    }
    return faults;
}

// What a screen shows, to tell one screen from another: the texts of both displays in drawing order.
struct Shown {
    std::vector<TextLine> front, back;
    std::string signature() const {
        std::string text;
        for(const auto* lines : {&front, &back})
            for(const TextLine& l : *lines)
                if(!l.visible().empty()) text += l.text + "\n";
        return text;
    }
    // The focused row of the front's list, and the list it belongs to.
    std::string focused_text() const {
        std::string text;
        for(const TextLine& l : front)
            if(l.focused && !l.visible().empty()) text += (text.empty() ? "" : " ") + l.text;
        return text;
    }
    bool has_owner(const std::string& owner) const {
        return std::any_of(front.begin(), front.end(),
                           [&](const TextLine& l) { return l.cls.find("@" + owner) != std::string::npos; });
    }
    bool in_list() const { return has_owner("widget-menu") || has_owner("widget-submenu"); }
};

// A scroll's hold at each end, as the graphics layer's label keeps it.
constexpr int kScrollHoldMs = 500;

class Walk {
public:
    Walk() : device_(DeviceSessionOptions{.program = VANTREL_SCREEN_TEXTS_DEVICE}) {
        send("lux 10000");  // full brightness: dim greys stand apart from black
        send("run-until 60 Startup complete");
        send("run-until 10 Starting Nolt");
        send("run 10");
    }

    void send(const std::string& line) {
        const DeviceAnswer answer = device_.send(line);
        EXPECT_TRUE(answer.ok) << line << ": " << answer.text;
    }
    // A control line, the time a person gives the screen to settle, then the check of what shows.
    Shown step(const std::string& where, const std::string& line, double seconds = 1) {
        send(line);
        send("run " + std::to_string(seconds));
        return check(where + " after \"" + line + "\"");
    }
    // The application by the loader, at its first screen.
    Shown open(const std::string& application) {
        send("shell loader open \"" + application + "\"");
        send("run-until 30 Starting " + application);
        send("run 1.5");
        return check(application);
    }
    Shown check(const std::string& where) {
        screens_++;
        Shown shown;
        for(const char* display : {"front", "back"}) {
            const DeviceAnswer answer = device_.send(std::string("shell screen_texts ") + display);
            EXPECT_TRUE(answer.ok) << answer.text;
            std::vector<TextLine> lines = parse_lines(answer.lines);
            const Screen frame = screen_read(device_snap_file(device_, display));
            for(const std::string& fault : text_faults(lines, frame)) {
                faults_.push_back(where + ", " + display + ": " + fault + "\n" + screen_ascii(frame));
            }
            const bool front = std::string(display) == "front";
            for(const std::string& fault : text_colour_faults(lines, raw_frame(device_, front), front)) {
                colour_faults_.push_back(where + ", " + display + ": " + fault);
            }
            if(front) {
                for(const std::string& fault : wide_text_faults(lines, frame.width))
                    faults_.push_back(where + ", front: " + fault);
            }
            (std::string(display) == "front" ? shown.front : shown.back) = std::move(lines);
        }
        return shown;
    }

    // A front text wider than the display moves through it: it has a scrolling long mode and, in the
    // time of one period of that mode (both ways of a scroll with its holds, one run of a circular
    // one), shows at another place. Time runs on while it is watched, in small steps, until it moves.
    // So does a scrolling text wider than its own box. A clipped row (the lists' labels) is cut on
    // purpose.
    std::vector<std::string> wide_text_faults(const std::vector<TextLine>& lines, int display_width) {
        std::vector<std::string> faults;
        for(const TextLine& l : lines) {
            const bool scrolling = l.mode == "scroll" || l.mode == "circular";
            const bool wider_than_box = l.ink.x1 < l.own.x1 || l.ink.x2 > l.own.x2;
            const bool wide = l.ink.x2 - l.ink.x1 + 1 > display_width || (scrolling && wider_than_box);
            if(!wide || l.visible().empty() || l.mode == "clip") continue;
            if(!scrolling) {
                faults.push_back(quoted(l) + " is wider than the display and does not scroll");
                continue;
            }
            const int period_ms = l.mode == "scroll" ? 2 * (l.duration + kScrollHoldMs) : l.duration;
            constexpr int kStepMs = 250;
            bool moved = false;
            for(int t = 0; t < period_ms + kStepMs && !moved; t += kStepMs) {
                send("run " + std::to_string(kStepMs / 1000.0));
                const DeviceAnswer answer = device_.send("shell screen_texts front");
                for(const TextLine& now : parse_lines(answer.lines))
                    moved = moved || (now.label == l.label && now.text == l.text && now.ink.x1 != l.ink.x1);
            }
            if(!moved) faults.push_back(quoted(l) + " is wider than the display and does not move in " +
                                        std::to_string(period_ms) + " ms");
        }
        return faults;
    }

    // Every row of the front's list from the focused one down, and below each row that opens a page,
    // that page the same way, to the given depth. A dialog is looked at, never answered: Back returns
    // from each page, and a walk that does not come back where it was stops at that level.
    void walk_list(const std::string& where, const Shown& at, int depth, int rows = 100) {
        Shown here = at;
        for(int row = 0; row < rows; row++) {
            const std::string focused = here.focused_text();
            const std::string place = where + " > " + (focused.empty() ? std::to_string(row) : focused);
            if(depth > 0 && here.in_list()) {
                const Shown page = step(place, "click ok");
                if(page.signature() != here.signature()) {
                    if(!page.has_owner("widget-dialog")) walk_list(place, page, depth - 1, rows);
                    const Shown back = step(place, "click back");
                    if(back.signature() != here.signature()) return;
                }
            }
            const Shown next = step(place, "encoder 1", 0.6);
            if(next.signature() == here.signature()) return;  // the last row
            here = next;
        }
    }

    const std::vector<std::string>& faults() const { return faults_; }
    const std::vector<std::string>& colour_faults() const { return colour_faults_; }
    int screens() const { return screens_; }

private:
    DeviceSession device_;
    std::vector<std::string> faults_;
    std::vector<std::string> colour_faults_;  // texts not in the theme's colour
    int screens_ = 0;
};

std::string report(const Walk& walk) {
    std::string text = std::to_string(walk.faults().size() + walk.colour_faults().size()) + " faults on " +
                       std::to_string(walk.screens()) + " screens:\n";
    for(const std::string& f : walk.colour_faults()) text += f + "\n";
    for(const std::string& f : walk.faults()) text += f + "\n";
    return text;
}

// A route: control lines, each followed by the seconds the screen is given and its check.
struct Press {
    const char* line;
    double seconds;
};

void walk_route(Walk& walk, const std::string& where, const std::vector<Press>& route) {
    for(const Press& p : route) walk.step(where, p.line, p.seconds);
}

TEST(ScreenWalk, TimerClockAndApplicationsMenu) {
    Walk walk;
    walk.check("Timer start");
    // A run of the built-in profile: the plan, a period, paused, each period skipped, the summary.
    walk_route(walk, "Timer", {{"click ok", 6}, {"click start", 2}, {"click start", 2}, {"click ok", 1.5},
                               {"click ok", 1.5}, {"click ok", 1.5}, {"click ok", 1.5}, {"click ok", 6}});
    walk_route(walk, "Timer", {{"click back", 2}, {"encoder 1", 1}});
    walk.walk_list("Timer setup", walk.step("Timer", "click ok", 2), 2);

    // The clock: its start menu, the clock, and its setup list with both switches turned.
    walk.open("Clock");
    walk_route(walk, "Clock", {{"encoder 1", 1}, {"encoder -1", 1}, {"click ok", 2}, {"click back", 2},
                               {"encoder 1", 1}, {"click ok", 2}, {"click ok", 1}, {"encoder 1", 1},
                               {"click ok", 1}, {"click back", 2}, {"encoder -1", 1}, {"click ok", 3}});

    walk_route(walk, "Applications menu", {{"switch apps", 3}, {"click ok", 2}});
    walk.walk_list("Applications menu", walk.step("Applications menu", "encoder 1"), 0);
    EXPECT_TRUE(walk.faults().empty() && walk.colour_faults().empty()) << report(walk);
}

TEST(ScreenWalk, SettingsPagesAndDialogs) {
    Walk walk;
    for(const char* app : {"Ble settings", "Wifi settings", "Matter settings", "Account settings", "Sound settings",
                           "Brightness settings", "Time settings", "Firmware Settings", "System Settings", "About",
                           "Debug app list"}) {
        walk.walk_list(app, walk.open(app), 3);
    }
    // The volume from the top to mute, where the bar is longest and shortest.
    walk.open("Sound settings");
    for(int i = 0; i < 20; i += 10) walk_route(walk, "Sound settings", {{"encoder -10", 1}});
    walk_route(walk, "Settings menu", {{"switch settings", 3}, {"click ok", 2}});
    walk.walk_list("Settings menu", walk.step("Settings menu", "encoder 1"), 0);
    EXPECT_TRUE(walk.faults().empty() && walk.colour_faults().empty()) << report(walk);
}

TEST(ScreenWalk, DiagnosticApplicationsAndMessages) {
    Walk walk;
    for(const char* app : {"Power", "AnimationPlayer", "Lottie Player", "Sound", "Input Test", "Gui Test",
                           "LightSensorTest", "FrontDisplayTest", "BackDisplayTest", "WiFi Adaptive Test", "Dummy"}) {
        walk.walk_list(app, walk.open(app), 1, 4);
    }
    // Every pattern of the back display's test, named on the front.
    walk.open("BackDisplayTest");
    for(int pattern = 0; pattern < 14; pattern++) walk_route(walk, "BackDisplayTest", {{"click ok", 0.5}});
    walk_route(walk, "BackDisplayTest", {{"click back", 1}});
    // The loader's error for an application it does not have, in the message application.
    walk_route(walk, "Message", {{"shell loader open nope", 3}});
    // The radio tests last: one holds the radio, and the loader starts nothing after it.
    for(const char* app : {"WiFi PER Test", "Ble PER Test"}) walk.walk_list(app, walk.open(app), 1, 4);
    EXPECT_TRUE(walk.faults().empty() && walk.colour_faults().empty()) << report(walk);
}

// The screens that stay while the device restarts: System > Power > Restart device, and the factory
// reset, which waits there while the battery is too low for it.
TEST(ScreenWalk, RestartAndFactoryReset) {
    Walk walk;
    walk.send("usb none");
    walk.send("battery 20");
    walk.open("System Settings");
    walk_route(walk, "Restart", {{"click ok", 1}, {"encoder 1", 0.6}, {"click ok", 1}, {"click ok", 0.5}});
    walk.send("run-until 60 Startup complete");
    walk.send("run 10");
    walk.open("System Settings");
    walk_route(walk, "Factory reset", {{"encoder 2", 0.6}, {"click ok", 1}, {"click ok", 0.5}, {"click ok", 3}});
    EXPECT_TRUE(walk.faults().empty() && walk.colour_faults().empty()) << report(walk);
}

}  // namespace
