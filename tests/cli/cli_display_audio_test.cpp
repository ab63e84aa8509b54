// "display" and "audio" in shells over pipes: the GUI service on the storage service over a card image
// (the back display's frames are kept), with the brightness control and the audio service as
// stand-ins that record what the commands asked of them.
#include <audio.h>
#include <brightness_control.h>
#include <cli.h>
#include <cli_commands.h>
#include <kelo_kernel.h>
#include <kelo_record.h>
#include <storage.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "cli_session.h"
#include "gui_fixture.h"

namespace {

// One log shared by the fake service functions and the test bodies. A test clears the list it
// checks before each command, so what it finds there came from that command.
struct Calls {
    std::vector<std::string> brightness;  // "auto" or the manual percentage
    std::vector<std::string> audio;       // "enable", "disable", "play PATH", "stop"
    // What audio_play_file answers. It keeps its value from one command to the next, so the audio
    // test sets it for each case.
    bool play_result = true;
};

Calls& calls() {
    static Calls c;
    return c;
}

}  // namespace

// Defined here to give the test an object whose address the record can hand out. The fakes ignore
// the pointer, so the content doesn't matter.
struct BrightnessControl {
    int unused;
};
struct Audio {
    int unused;
};

extern "C" {
// The percentage is logged as the int that arrives, so an unclamped 300 would show up as "300" and
// fail the comparison.
void brightness_control_set_manual_brightness(BrightnessControl*, int percent) {
    calls().brightness.push_back(std::to_string(percent));
}
void brightness_control_set_auto_brightness(BrightnessControl*) { calls().brightness.push_back("auto"); }
void audio_enable(Audio*) { calls().audio.push_back("enable"); }
void audio_disable(Audio*) { calls().audio.push_back("disable"); }
// The path is logged before the answer is given, so a refused play still leaves an entry. The file
// itself is not opened.
bool audio_play_file(Audio*, const char* path) {
    calls().audio.push_back(std::string("play ") + path);
    return calls().play_result;
}
void audio_stop(Audio*) { calls().audio.push_back("stop"); }
}

namespace {

const std::string kPrompt = "\r\n>: ";
const std::string kImage = "/ext/shown.image";  // 11 x 11, from the asset bundle
const std::string kSound = "/ext/tick.snd";
const std::string kText = "/ext/note.txt";

// Reads from the host's file system, in binary mode so that no byte is translated. A file that
// can't be opened gives an empty string, which run() checks for.
std::string bundle_file(const std::string& path) {
    std::ifstream in(std::string(VANTREL_ASSET_BUNDLE_DIR) + path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Goes through the storage service, so its record must exist already. It returns void because
// ASSERT_TRUE leaves the enclosing function with a plain return; the caller then goes on with the
// test marked as failed.
void put_file(const std::string& path, const std::string& bytes) {
    Storage* storage = static_cast<Storage*>(kelo_record_open(RECORD_STORAGE));
    File* file = storage_file_alloc(storage);
    ASSERT_TRUE(storage_file_open(file, path.c_str(), FSAM_WRITE, FSOM_CREATE_ALWAYS)) << path;
    EXPECT_EQ(storage_file_write(file, bytes.data(), bytes.size()), bytes.size());
    storage_file_close(file);
    storage_file_free(file);
    kelo_record_close(RECORD_STORAGE);
}

CliRegistry* make_registry() {
    CliRegistry* r = cli_registry_alloc();
    cli_registry_add_command(r, "display", CliCommandFlagParallelSafe, cli_command_display, nullptr);
    cli_registry_add_command(r, "audio", CliCommandFlagParallelSafe, cli_command_audio, nullptr);
    return r;
}

// The GUI, the card's files and both stand-in records; body gets a started shell.
bool run(const std::function<void(cli_session::Session&)>& body) {
    return gui_fixture::run([&](Gui*) {
        // Static storage keeps the addresses handed to the records valid after this body has
        // returned.
        static int loader = 0;
        static BrightnessControl brightness;
        static Audio audio;
        kelo_record_create("loader", &loader);
        kelo_record_create(RECORD_BRIGHTNESS_CONTROL, &brightness);
        kelo_record_create(RECORD_AUDIO, &audio);
        std::string image = bundle_file("/ext/shared/images/error_back_11x11.image");
        // Stops here if the bundle can't be read; an empty picture would otherwise surface later
        // as a puzzling display failure.
        ASSERT_FALSE(image.empty());
        put_file(kImage, image);
        // The bytes don't matter, as the fake player never reads them; the start case only needs a
        // file that exists.
        put_file(kSound, std::string(882, '\0'));
        put_file(kText, "not a picture\n");
        CliRegistry* registry = make_registry();
        cli_session::Session s(registry);
        // Takes the first prompt out of the stream, so that the first command() reads nothing but
        // its own reply.
        s.read_until(">: ");
        body(s);
    });
}

// What the command printed: the text between the echoed line and the next prompt.
std::string command(cli_session::Session& s, const std::string& line) {
    // The reply is the echoed line, "\r\n", the printed text and the prompt. For "audio stop" that
    // is 10 + 2 + 0 + 5 = 17 characters, so the text between is empty.
    s.type(line + "\r");
    std::string out = s.read_until(kPrompt);
    size_t start = out.find("\r\n");
    // A reply too short to hold both the line end and the prompt is returned with a mark, so it
    // can't pass for an empty output.
    if (start == std::string::npos || out.size() < start + 2 + kPrompt.size()) return "(no prompt) " + out;
    return out.substr(start + 2, out.size() - start - 2 - kPrompt.size());
}

// Counts the non-zero bytes of the last frame kept. An empty frame also counts as 0, so tests wait
// before they look.
size_t lit_back_pixels() {
    const std::vector<uint8_t>& back = gui_fixture::frames().back_last;
    return static_cast<size_t>(std::count_if(back.begin(), back.end(), [](uint8_t v) { return v != 0; }));
}

// Compared byte for byte, down to the "\r\n\n" after the usage line, so it has to change together
// with the command's text.
const std::string kDisplayUsage = "Incorect arguments\r\nUsage: display <action> <action_args>\r\n\n"
                                  "Actions:\r\n"
                                  "\tshow <front|back> <path_file> - show image from path_file\r\n"
                                  "\tbrightness <0-100|auto> - set display brightness value or 'auto'\r\n";

struct Case {
    std::string line;
    std::string printed;
    // Empty means that the service must not be called at all, which is how the refusals are told
    // from the accepted values.
    std::vector<std::string> brightness;
};

TEST(DisplayCommand, EachArgumentFormAndRefusal) {
    const std::vector<Case> cases = {
        {"display", kDisplayUsage, {}},
        {"display dim 4", kDisplayUsage, {}},
        {"display Show back " + kImage, kDisplayUsage, {}},
        {"display show side x", kDisplayUsage, {}},
        {"display show", kDisplayUsage, {}},
        {"display show back /ext/missing.image", "Error! File not found '/ext/missing.image'", {}},
        {"display show front " + kText, "Error! Unable to set '" + kText + "' as image source", {}},
        {"display brightness auto", "", {"auto"}},
        {"display brightness 40", "", {"40"}},
        {"display brightness 0", "", {"0"}},
        {"display brightness 100", "", {"100"}},
        // Clamped before it reaches the service: never wrapped to a byte (300 would be 44).
        {"display brightness 300", "", {"100"}},
        {"display brightness -5", "", {"0"}},
        {"display brightness", "Error! Unable to parse '' as brightness value ", {}},
        {"display brightness dim", "Error! Unable to parse 'dim' as brightness value ", {}},
    };
    if (!run([&](cli_session::Session& s) {
            for (const Case& c : cases) {
                calls().brightness.clear();
                // Returns once the next prompt has come, so the log read below is complete for
                // this command.
                EXPECT_EQ(command(s, c.line), c.printed) << c.line;
                EXPECT_EQ(calls().brightness, c.brightness) << c.line;
            }
            // A refused source leaves nothing on the display.
            kelo_delay_ms(100);
            EXPECT_EQ(lit_back_pixels(), 0u);
        }))
        return;
}

TEST(DisplayCommand, ShowKeepsTheImageOnTheBackDisplayUntilCtrlC) {
    if (!run([&](cli_session::Session& s) {
            kelo_delay_ms(100);
            // Starting from a dark display is what lets the later count be credited to the image.
            ASSERT_EQ(lit_back_pixels(), 0u);
            s.type("display show back " + kImage + "\r");
            // The command holds the shell: no prompt while the image shows.
            std::string shown = s.read_for(1000);
            // Searches for the prompt without its leading line end, so one in any position is
            // caught. The second spent reading also gives the GUI time to draw.
            EXPECT_EQ(shown.find(">: "), std::string::npos) << shown;
            size_t lit = lit_back_pixels();
            EXPECT_GT(lit, 0u);
            EXPECT_LE(lit, 11u * 11u) << "the 11 x 11 picture and nothing else";
            s.type("\x03");
            // read_until also returns on a timeout, with whatever came, so the prompt has to be
            // looked for in the result.
            EXPECT_NE(s.read_until(kPrompt).find(kPrompt), std::string::npos);
            kelo_delay_ms(100);
            EXPECT_EQ(lit_back_pixels(), 0u) << "Ctrl-C removes the image";
        }))
        return;
}

TEST(AudioCommand, EachArgumentFormAndRefusal) {
    struct AudioCase {
        std::string line;
        std::string printed;
        std::vector<std::string> audio;
        bool play_result = true;
    };
    // Expected only after an unknown action; a bare "audio" or "audio start" prints nothing.
    const std::string usage = "Usage:\r\naudio start <path>\r\naudio stop\r\n";
    // The order of the calls counts: enable comes before play, and disable follows even when play
    // fails. A missing file is refused before the service is touched.
    const std::vector<AudioCase> cases = {
        {"audio", "", {}},
        {"audio start", "", {}},
        {"audio start /ext/missing.snd", "File /ext/missing.snd does not exist\r\n", {}},
        {"audio start " + kSound, "", {"enable", "play " + kSound, "disable"}},
        {"audio start " + kText,
         "Failed to play file " + kText + "\r\n",
         {"enable", "play " + kText, "disable"},
         false},
        {"audio stop", "", {"stop"}},
        {"audio play " + kSound, "Invalid command play\r\n" + usage, {}},
        {"audio Stop", "Invalid command Stop\r\n" + usage, {}},
    };
    if (!run([&](cli_session::Session& s) {
            for (const AudioCase& c : cases) {
                calls().audio.clear();
                // Set before the line is typed, because the player's answer is read while the
                // command runs.
                calls().play_result = c.play_result;
                EXPECT_EQ(command(s, c.line), c.printed) << c.line;
                EXPECT_EQ(calls().audio, c.audio) << c.line;
            }
        }))
        return;
}

}  // namespace
