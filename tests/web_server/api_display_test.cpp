// The "display" module of the HTTP API on the real route tables, with connections that have no socket and
// the loader, desktop, canvas and brightness control replaced at link time by the fakes of api_fakes.cpp:
// the draw body's rules element by element (what the canvas receives), the draw flow against the
// running application and the canvas's record, the bounded wait for a canvas that never comes, DELETE
// and the brightness. Time is virtual; the clock is the board's RTC.
#include <api_display.h>
#include <canvas_app.h>
#include <gtest/gtest.h>
#include <http_api_root.h>
#include <kelo_hal_rtc.h>
#include <kelo_kernel.h>
#include <kelo_record.h>
#include <usb_network.h>
#include <web_server.h>

#include <climits>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "api_fakes.h"
#include "json_nesting.h"
#include "root_api_client.h"
#include "storage_fixture.h"

// Linked with the linker's wrap option, calls to usb_network_is_dhcp_addr land here. extern "C"
// keeps the symbol unmangled so that the names match. The answer is false for every address, and
// the UsbNetwork pointer is never read, so a placeholder record is enough.
extern "C" bool __wrap_usb_network_is_dhcp_addr(UsbNetwork*, const uint8_t*) { return false; }

namespace {

// A reference, not a copy: what a test sets through g is what the fakes read during the next
// request, and it stays set for later steps until api_fakes_reset().
ApiFakes& g = api_fakes;
// Only the address of this int is used, as the data of both the USB network record and the canvas
// record. It has no real service structure behind it, so code that opens these records here must
// not look inside.
int g_record;

const char* kOk = "{\"result\":\"OK\"}\n";

// Puts one space between the recorded calls, so one comparison checks their order and number; no
// calls give "". The entries contain spaces themselves, so the result does not show where one call
// ends and the next begins.
std::string joined(const std::vector<std::string>& calls) {
    std::string out;
    for (const std::string& call : calls) out += (out.empty() ? "" : " ") + call;
    return out;
}

// Adds a shorthand for the draw POST to the route client; other methods and paths go through the
// inherited reply().
struct Api : RootRoutes {
    RootReply draw(const std::string& body) { return reply("POST", "/api/display/draw", body); }
};

// Runs a test body inside the storage fixture. The records are created and the fakes reset before
// Api is built and the first request is sent. The reset after the body keeps the settings of one
// test from reaching the next, since g is shared by all of them.
bool run(const std::function<void(Api&)>& body) {
    storage_fixture::Card card = storage_fixture::make_card(storage_fixture::Layout::Normal);
    return storage_fixture::run(card, [&](Storage*) {
        kelo_record_create(RECORD_USB_NETWORK, &g_record);
        api_fakes_create_records();
        api_fakes_reset();
        Api api;
        body(api);
        api_fakes_reset();
    });
}

// Brings the canvas record to the wanted state from either state. The checks are needed because a
// draw can itself leave the record behind when the fake desktop starts the canvas, so a test often
// does not know whether it exists. A failed ASSERT here leaves only this helper, not the test that
// called it.
void canvas_running(bool running) {
    if (running && !kelo_record_exists(RECORD_CANVAS)) kelo_record_create(RECORD_CANVAS, &g_record);
    if (!running && kelo_record_exists(RECORD_CANVAS)) {
        ASSERT_TRUE(kelo_record_destroy(RECORD_CANVAS));
    }
}

// The expected error body, including the newline that ends it; replies are compared whole.
std::string error(const std::string& text) { return "{\"error\":\"" + text + "\"}\n"; }

// A draw body of one element (the text inside its braces) for the client "demo".
std::string one(const std::string& element, const std::string& extra = "") {
    // The extra text goes between the name and the elements and must bring its own leading comma.
    // With extra ,"priority":5 the body starts
    // {"application_name":"demo","priority":5,"elements":[{ and then the element follows.
    return R"({"application_name":"demo")" + extra + R"(,"elements":[{)" + element + "}]}";
}

// The smallest text element that is accepted: the cases below that leave out id, type, text or
// font get 400. It has no braces, so a case can append further keys, each with a leading comma.
const std::string kText = R"("id":"t","type":"text","text":"HI","font":"big")";

// Reads the element the fake canvas last received. The reference points into g.canvas_elements, so
// it must not be kept across a clear or another draw, and the caller must know that the index
// exists.
const CanvasElement& shown(size_t index = 0) { return *canvas_elements_array_get(&g.canvas_elements, index); }

// Compares the raw bytes, so expected colours must be written in the memory order of Color, which
// is blue, green, red, alpha.
bool same(const Color& a, const Color& b) { return std::memcmp(&a, &b, sizeof(Color)) == 0; }

// The canvas record exists throughout, so a valid body goes straight to the canvas and a reply of
// 400 can only come from the body. The table runs first, then each alignment and each font gets a
// draw of its own.
TEST(ApiDisplay, DrawBodyRules) {
    run([](Api& api) {
        canvas_running(true);
        const Color white = {0xFF, 0xFF, 0xFF, 0xFF};
        // One request and its expected outcome. The check runs after the reply, so its lambda
        // reads g as that request left it; refused cases leave it empty.
        struct Case {
            const char* name;
            std::string body;
            std::string error;  // "" for 200, then check looks at what the canvas got
            std::function<void()> check;
        };
        // A body that cannot be parsed, or is nested too deeply, gives the same error as one
        // without a name. Numbers lose their fraction before the range check of priority: 0.9
        // becomes 0 and is refused, while 100.7 becomes 100 and passes. Values far out of range,
        // such as 1e300, must still land on the correct side of the limits.
        const std::vector<Case> cases = {
            // The body.
            {"not JSON", "{\"application_name\":", "Missing application_name", {}},
            {"nested at the limit", json_nested_object(JSON_LIMIT_MAX_DEPTH, one(kText).substr(1)), "",
             [] { EXPECT_EQ(g.canvas_owner, "demo"); }},
            {"nested one level deeper",
             json_nested_object(JSON_LIMIT_MAX_DEPTH + 1, one(kText).substr(1)),
             "Missing application_name",
             {}},
            {"no name", R"({"elements":[{)" + kText + "}]}", "Missing application_name", {}},
            {"name not a string", R"({"application_name":5,"elements":[])", "Missing application_name", {}},
            {"elements empty", R"({"application_name":"demo","elements":[]})", "Elements array is empty", {}},
            {"elements an object",
             R"({"application_name":"demo","elements":{}})",
             "Missing or invalid elements array",
             {}},
            {"elements missing", R"({"application_name":"demo"})", "Missing or invalid elements array", {}},
            {"priority 0.9", one(kText, R"(,"priority":0.9)"), "Priority must be >= 1", {}},
            {"priority -3", one(kText, R"(,"priority":-3)"), "Priority must be >= 1", {}},
            {"priority 100.7", one(kText, R"(,"priority":100.7)"), "", [] { EXPECT_EQ(g.canvas_priority, 100u); }},
            {"priority 101", one(kText, R"(,"priority":101)"), "Priority must be <= 100", {}},
            {"priority 1e300", one(kText, R"(,"priority":1e300)"), "Priority must be <= 100", {}},
            {"priority -1e300", one(kText, R"(,"priority":-1e300)"), "Priority must be >= 1", {}},
            {"priority a string", one(kText, R"(,"priority":"7")"), "Bad Request", {}},
            {"priority default", one(kText), "",
             [] {
                 // Without the key the priority is 50, the middle of the accepted range of 1 to
                 // 100.
                 EXPECT_EQ(g.canvas_priority, 50u);
                 EXPECT_EQ(g.canvas_owner, "demo");
             }},
            // The element's common keys.
            {"no id", one(R"("type":"text","text":"HI","font":"big")"), "Bad Request", {}},
            {"no type", one(R"("id":"t","text":"HI","font":"big")"), "Bad Request", {}},
            {"unknown type", one(R"("id":"t","type":"video")"), "Bad Request", {}},
            {"not an object", R"({"application_name":"demo","elements":[5]})", "Bad Request", {}},
            {"timeout 5 and display_until", one(kText + R"(,"timeout":5,"display_until":"1")"), "Bad Request", {}},
            {"timeout 0 and display_until", one(kText + R"(,"timeout":0,"display_until":"4102444800")"), "",
             [] {
                 // A timeout of 0 counts as no timeout, so it may stand beside display_until,
                 // while 5 with display_until is refused. The time 4102444800 is above INT32_MAX
                 // and must arrive unshortened.
                 EXPECT_EQ(shown().timeout, 0u);
                 EXPECT_EQ(shown().display_until, 4102444800);
             }},
            {"timeout negative", one(kText + R"(,"timeout":-4)"), "", [] { EXPECT_EQ(shown().timeout, 0u); }},
            {"timeout huge", one(kText + R"(,"timeout":1e12)"), "", [] { EXPECT_EQ(shown().timeout, UINT32_MAX); }},
            {"timeout 7.9", one(kText + R"(,"timeout":7.9)"), "", [] { EXPECT_EQ(shown().timeout, 7u); }},
            {"display_until decimal text", one(kText + R"(,"display_until":"  +42x")"), "",
             [] { EXPECT_EQ(shown().display_until, 42); }},
            {"display_until no digit", one(kText + R"(,"display_until":"x1")"), "",
             [] { EXPECT_EQ(shown().display_until, 0); }},
            {"display_until saturates", one(kText + R"(,"display_until":"-99999999999999999999999")"), "",
             [] { EXPECT_EQ(shown().display_until, INT64_MIN); }},
            {"display_until a number", one(kText + R"(,"display_until":5)"), "Bad Request", {}},
            {"x and y", one(kText + R"(,"x":12.7,"y":-3)"), "",
             [] {
                 // Fractions are cut off, not rounded: 12.7 gives 12.
                 EXPECT_EQ(shown().x, 12);
                 EXPECT_EQ(shown().y, -3);
             }},
            {"x and y saturate", one(kText + R"(,"x":1e9,"y":-1e9)"), "",
             [] {
                 // Coordinates are held in 16 bits. 1e9 is clamped to 32767 and -1e9 to -32768; an
                 // element far outside is still accepted, not refused.
                 EXPECT_EQ(shown().x, INT16_MAX);
                 EXPECT_EQ(shown().y, INT16_MIN);
             }},
            {"defaults", one(kText), "",
             [&] {
                 // What the canvas gets for each optional key that is left out. AlignDefault is a
                 // value of its own that none of the nine alignment names checked below produces.
                 EXPECT_EQ(shown().align, AlignDefault);
                 EXPECT_EQ(shown().display, GuiDisplayIdFront);
                 EXPECT_EQ(shown().x, 0);
                 EXPECT_STREQ(shown().id, "t");
                 EXPECT_EQ(shown().type, CanvasElementTypeText);
                 EXPECT_TRUE(same(shown().text.color, white));
                 // Width 0 can only mean that the key was absent, since an explicit 0 is refused.
                 // For scroll_rate an explicit 0 is accepted and equals leaving it out.
                 EXPECT_EQ(shown().text.width, 0u);
                 EXPECT_EQ(shown().text.scroll_rate_cpm, 0u);
             }},
            {"wrong align", one(kText + R"(,"align":"middle")"), "Bad Request", {}},
            {"align not a string", one(kText + R"(,"align":9)"), "Bad Request", {}},
            {"display back", one(kText + R"(,"display":"back")"), "",
             [] { EXPECT_EQ(shown().display, GuiDisplayIdBack); }},
            {"display front", one(kText + R"(,"display":"front")"), "",
             [] { EXPECT_EQ(shown().display, GuiDisplayIdFront); }},
            {"wrong display", one(kText + R"(,"display":"side")"), "Bad Request", {}},
            // Text.
            {"unknown font", one(R"("id":"t","type":"text","text":"HI","font":"huge")"), "Bad Request", {}},
            {"no font", one(R"("id":"t","type":"text","text":"HI")"), "Bad Request", {}},
            {"no text", one(R"("id":"t","type":"text","font":"big")"), "Bad Request", {}},
            {"width 0", one(kText + R"(,"width":0)"), "Bad Request", {}},
            {"width -2", one(kText + R"(,"width":-2)"), "Bad Request", {}},
            {"width 30.6", one(kText + R"(,"width":30.6)"), "", [] { EXPECT_EQ(shown().text.width, 30u); }},
            {"scroll_rate 0", one(kText + R"(,"scroll_rate":0)"), "",
             [] { EXPECT_EQ(shown().text.scroll_rate_cpm, 0u); }},
            {"scroll_rate 90.5", one(kText + R"(,"scroll_rate":90.5)"), "",
             [] { EXPECT_EQ(shown().text.scroll_rate_cpm, 90u); }},
            {"scroll_rate -1", one(kText + R"(,"scroll_rate":-1)"), "Bad Request", {}},
            {"colour of 9", one(kText + R"(,"color":"#FF000080")"), "",
             [] {
                 // The text is #RRGGBBAA, nine characters with the hash, while the structure
                 // starts with blue. "#FF000080" therefore puts FF in the third byte and the alpha
                 // 80 in the fourth.
                 const Color red = {0x00, 0x00, 0xFF, 0x80};
                 EXPECT_TRUE(same(shown().text.color, red));
             }},
            {"colour of 8", one(kText + R"(,"color":"#FF00008")"), "Bad Request", {}},
            {"colour not hex", one(kText + R"(,"color":"#FF0000zz")"), "Bad Request", {}},
            // Images and animations.
            {"image both paths",
             one(R"("id":"i","type":"image","path":"a.image","stock_path":"images/a.image")"),
             "Bad Request",
             {}},
            {"image no path", one(R"("id":"i","type":"image")"), "Bad Request", {}},
            {"image path", one(R"("id":"i","type":"image","path":"icons/a.image")"), "",
             [] {
                 EXPECT_EQ(shown().type, CanvasElementTypeImage);
                 // The client's name becomes a directory of the path, which is why the names "a/b"
                 // and ".." are refused together with path. A stock path does not use the name, so
                 // "a/b" is accepted there.
                 EXPECT_STREQ(shown().image.file_path, "/ext/user_assets/demo/icons/a.image");
             }},
            {"image stock path", one(R"("id":"i","type":"image","stock_path":"images/logo.image")"), "",
             [] { EXPECT_STREQ(shown().image.file_path, "/ext/shared/images/logo.image"); }},
            {"stock path's last part", one(R"("id":"i","type":"image","stock_path":"x/y/logo.image")"), "",
             [] { EXPECT_STREQ(shown().image.file_path, "/ext/shared/images/logo.image"); }},
            {"stock path without /", one(R"("id":"i","type":"image","stock_path":"logo.image")"), "Bad Request", {}},
            {"path with ..", one(R"("id":"i","type":"image","path":"../../apps_data/x.image")"), "Bad Request", {}},
            {"path with .. inside", one(R"("id":"i","type":"image","path":"a/../../b.image")"), "Bad Request", {}},
            {"name with / and a path",
             R"({"application_name":"a/b","elements":[{"id":"i","type":"image","path":"x.image"}]})",
             "Bad Request",
             {}},
            {"name .. and a path",
             R"({"application_name":"..","elements":[{"id":"i","type":"image","path":"x.image"}]})",
             "Bad Request",
             {}},
            {"name with / and a stock path",
             R"({"application_name":"a/b","elements":[{"id":"i","type":"image","stock_path":"i/x.image"}]})", "",
             [] { EXPECT_EQ(g.canvas_owner, "a/b"); }},
            {"animation", one(R"("id":"a","type":"animation","stock_path":"animations/spin.anim")"), "",
             [] {
                 EXPECT_EQ(shown().type, CanvasElementTypeAnimPlayer);
                 EXPECT_STREQ(shown().anim_player.file_path, "/ext/shared/animations/spin.anim");
                 // Without a section key the player gets the section "default", and without loop
                 // or await_previous_end it gets no flags.
                 EXPECT_STREQ(shown().anim_player.section, "default");
                 EXPECT_EQ(shown().anim_player.flags, AnimFilePlayFlagNone);
             }},
            {"animation flags",
             one(R"("id":"a","type":"animation","path":"s.anim","section":"idle","loop":true,)"
                 R"("await_previous_end":true)"),
             "",
             [] {
                 EXPECT_STREQ(shown().anim_player.file_path, "/ext/user_assets/demo/s.anim");
                 EXPECT_STREQ(shown().anim_player.section, "idle");
                 // Each of the two booleans sets its own flag, and the flags are combined with OR.
                 // The value must be a real JSON boolean; the next case refuses "loop":1.
                 EXPECT_EQ(shown().anim_player.flags, AnimFilePlayFlagLoop | AnimFilePlayFlagFinishCurrent);
             }},
            {"animation loop not a bool",
             one(R"("id":"a","type":"animation","path":"s.anim","loop":1)"),
             "Bad Request",
             {}},
            // Countdowns.
            {"countdown",
             one(R"("id":"c","type":"countdown","timestamp":"1900000000","direction":"time_since",)"
                 R"("show_hours":"when_non_zero","color":"#00FF00FF")"),
             "",
             [] {
                 const Color green = {0x00, 0xFF, 0x00, 0xFF};
                 EXPECT_EQ(shown().type, CanvasElementTypeCountdown);
                 // The timestamp is sent as decimal text and arrives as a number.
                 EXPECT_EQ(shown().countdown.timestamp, 1900000000);
                 EXPECT_EQ(shown().countdown.direction, CountdownDirectionTimeSince);
                 EXPECT_EQ(shown().countdown.hours, CountdownShowHourWhenNonZero);
                 EXPECT_TRUE(same(shown().countdown.color, green));
             }},
            {"countdown other names",
             one(R"("id":"c","type":"countdown","timestamp":"5","direction":"x","show_hours":"never")"), "",
             [&] {
                 // Unknown words are not errors here: a direction that is not recognised falls
                 // back to time left, and show_hours falls back to always. The keys themselves are
                 // still required, as the case without direction shows.
                 EXPECT_EQ(shown().countdown.direction, CountdownDirectionTimeLeft);
                 EXPECT_EQ(shown().countdown.hours, CountdownShowHourAlways);
                 EXPECT_TRUE(same(shown().countdown.color, white));
             }},
            {"countdown without timestamp",
             one(R"("id":"c","type":"countdown","direction":"x","show_hours":"always")"),
             "Bad Request",
             {}},
            {"countdown without direction",
             one(R"("id":"c","type":"countdown","timestamp":"5","show_hours":"always")"),
             "Bad Request",
             {}},
            // The first invalid element stops the whole request.
            {"second invalid",
             R"({"application_name":"demo","elements":[{)" + kText + R"(},{"id":"u"}]})",
             "Bad Request",
             {}},
            {"two in order",
             R"({"application_name":"demo","elements":[{)" + kText +
                 R"(},{"id":"i","type":"image",)"
                 R"("stock_path":"images/a.image","align":"center"}]})",
             "",
             [] {
                 // Must be an ASSERT: shown(1) would read past the end of the array if only one
                 // element had arrived.
                 ASSERT_EQ(canvas_elements_array_size(&g.canvas_elements), 2u);
                 EXPECT_STREQ(shown(1).id, "i");
                 EXPECT_EQ(shown(1).align, AlignCenter);
             }},
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            // The calls and the elements are emptied before each case, so leftovers of an accepted
            // draw can neither satisfy the next check nor look like a call made by a refused
            // request.
            g.calls.clear();
            canvas_elements_array_clear(&g.canvas_elements);
            RootReply reply = api.draw(c.body);
            if (c.error.empty()) {
                EXPECT_EQ(reply.status, 200) << reply.body;
                EXPECT_EQ(reply.body, kOk);
                // Exactly one call, the one that hands over the elements; a second would mean that
                // the desktop was asked although the canvas was already running. The size is
                // checked because the joined text does not show how many calls there were.
                ASSERT_EQ(g.calls.size(), 1u) << joined(g.calls);
                if (c.check) c.check();
            } else {
                EXPECT_EQ(reply.status, 400);
                EXPECT_EQ(reply.body, error(c.error));
                // A refused body leaves the canvas untouched, even in "second invalid", where the
                // first element was good on its own. All elements are therefore checked before any
                // is handed over.
                EXPECT_TRUE(g.calls.empty()) << joined(g.calls);
            }
        }

        // Every alignment by its name, in the library's order.
        const char* const names[] = {"top_left",     "top_mid",  "top_right", "bottom_left", "bottom_mid",
                                     "bottom_right", "mid_left", "mid_right", "center"};
        // The position in names plus one is the value of the enum: top_left is 1 and center is 9.
        // A name added or moved here must keep that order, and the bound must follow the length of
        // the list.
        for (int i = 0; i < 9; i++) {
            SCOPED_TRACE(names[i]);
            ASSERT_EQ(api.draw(one(kText + R"(,"align":")" + names[i] + "\"")).status, 200);
            // The array is not cleared in this loop, so index 0 is the new element only because
            // each draw replaces what the fake held before.
            EXPECT_EQ(shown().align, static_cast<Align>(i + 1));
        }
        // Every font by its name.
        const std::pair<const char*, const char*> fonts[] = {{"small", CANVAS_FONT_REGULAR_5},
                                                             {"medium", CANVAS_FONT_REGULAR_7},
                                                             {"medium_condensed", CANVAS_FONT_CONDENSED_7},
                                                             {"big", CANVAS_FONT_BOLD_10}};
        // The short names of the API are turned into the canvas's font paths, and the text of the
        // path is compared, not the pointer.
        for (const auto& [name, path] : fonts) {
            SCOPED_TRACE(name);
            ASSERT_EQ(api.draw(one(R"("id":"t","type":"text","text":"HI","font":")" + std::string(name) + "\"")).status,
                      200);
            EXPECT_STREQ(shown().text.font_path, path);
        }
    });
}

// One long sequence in which g and the canvas record carry over from step to step. Moving a step
// means checking running_priority, desktop_queued, canvas_appears and whether the previous draw
// left the canvas running.
TEST(ApiDisplay, DrawFlow) {
    run([](Api& api) {
        // Read once for all three bodies. The clock runs on virtual time, so the second does not
        // change by itself between building a body and sending it, and the case exactly at now
        // stays exact.
        const long now = static_cast<long>(kelo_hal_rtc_get_timestamp());
        const std::string past = one(kText + R"(,"display_until":")" + std::to_string(now - 1) + "\"");
        const std::string future = one(kText + R"(,"display_until":")" + std::to_string(now + 60) + "\"");
        const std::string at_now = one(kText + R"(,"display_until":")" + std::to_string(now) + "\"");

        // The canvas does not run: the desktop starts it, then it gets the elements.
        canvas_running(false);
        EXPECT_EQ(api.draw(one(kText, R"(,"priority":20)")).body, kOk);
        // The recorded call for the canvas names the owner, the priority and the number of
        // elements: demo, 20 and 1.
        EXPECT_EQ(joined(g.calls), "desktop canvas '' show demo 20 1");

        // Below the running application's priority (unsigned): refused before anything starts.
        canvas_running(false);
        g.calls.clear();
        g.running_priority = 50;
        RootReply low = api.draw(one(kText, R"(,"priority":5)"));
        EXPECT_EQ(low.status, 409);
        EXPECT_EQ(low.body, error("Not drawn due to low priority"));
        EXPECT_TRUE(g.calls.empty());
        // The largest unsigned value outranks even the highest priority a client may ask for.
        // Compared as a signed number it would be -1, and the draw at 100 would wrongly pass.
        g.running_priority = SIZE_MAX;
        EXPECT_EQ(api.draw(one(kText, R"(,"priority":100)")).status, 409);
        g.running_priority = 50;
        EXPECT_EQ(api.draw(one(kText, R"(,"priority":50)")).status, 200);  // equal is enough

        // Nothing visible: no start for nothing; a running canvas still gets them (they remove ids).
        g.running_priority = 10;
        // An element whose display_until equals the current second has already expired, just like
        // one from a second ago.
        for (const std::string& body : {past, at_now}) {
            canvas_running(false);
            g.calls.clear();
            RootReply nothing = api.draw(body);
            EXPECT_EQ(nothing.status, 400);
            EXPECT_EQ(nothing.body, error("Nothing to display"));
            EXPECT_TRUE(g.calls.empty());
        }
        // This draw also starts the canvas and leaves its record in place, which the next step
        // needs: the expired element then goes to a running canvas and is passed on.
        EXPECT_EQ(api.draw(future).status, 200);
        g.calls.clear();
        EXPECT_EQ(api.draw(past).status, 200);
        EXPECT_EQ(joined(g.calls), "show demo 50 1");

        // The desktop cannot queue the request: 503 at once.
        canvas_running(false);
        g.calls.clear();
        // The desktop turns the request down, so there is nothing to wait for and nothing to
        // withdraw: the only recorded call is the attempt itself.
        g.desktop_queued = false;
        RootReply refused = api.draw(one(kText));
        EXPECT_EQ(refused.status, 503);
        EXPECT_EQ(refused.body, error("Failed to load canvas app"));
        EXPECT_EQ(joined(g.calls), "desktop canvas ''");

        // The canvas never comes: 503 after 5 s, and the server answers again.
        g.desktop_queued = true;
        // The desktop accepts the request again, but the record never appears. The draw before
        // this one was refused and created no record either, so the handler really has to wait.
        g.canvas_appears = false;
        g.calls.clear();
        const uint32_t start = kelo_get_tick();
        RootReply never = api.draw(one(kText));
        // Unsigned subtraction gives the right distance even if the tick counter wraps in between.
        // The bound of 5200 leaves 200 ticks for the steps of the wait, so a wait that runs on
        // much longer fails.
        const uint32_t waited = kelo_get_tick() - start;
        EXPECT_EQ(never.status, 503);
        EXPECT_EQ(never.body, error("Failed to load canvas app"));
        EXPECT_GE(waited, 5000u);
        EXPECT_LT(waited, 5200u);
        // The request it gave up on is withdrawn, so no empty canvas starts later.
        EXPECT_EQ(joined(g.calls), "desktop canvas '' withdraw canvas");
        EXPECT_EQ(api.reply("GET", "/api/version").status, 200);

        // The canvas refuses the elements.
        canvas_running(true);
        // The elements pass the handler's own checks and reach the canvas, which says no. The
        // client sees the same 400 as for a malformed element.
        g.canvas_result = false;
        RootReply failed = api.draw(one(kText));
        EXPECT_EQ(failed.status, 400);
        EXPECT_EQ(failed.body, error("Bad Request"));
        canvas_running(false);
    });
}

// A delete reaches the canvas only if the running application is Canvas and its record exists. The
// reply is 200 with the same body in every case, so the recorded calls are the only sign of what
// happened.
TEST(ApiDisplay, DrawDelete) {
    run([](Api& api) {
        // One character more than the longest name that is still read: 63 characters reach the
        // canvas, 64 do not.
        const std::string long_name(64, 'n');
        struct Case {
            const char* running;
            bool record;
            std::string query;
            std::string calls;
        };
        // A missing name and an empty one differ. Without the key everything is deleted, while
        // "?application_name=" asks only for the elements of a client with an empty name.
        const Case cases[] = {
            {"Canvas", true, "?application_name=demo", "delete demo"},
            {"Canvas", true, "", "delete (all)"},
            {"Canvas", true, "?other=1", "delete (all)"},
            {"Canvas", true, "?application_name=", "delete "},
            {"Canvas", true, "?application_name=" + std::string(63, 'n'), "delete " + std::string(63, 'n')},
            // A name that cannot be read is nobody's: it must not clear another owner's canvas.
            {"Canvas", true, "?application_name=" + long_name, ""},
            {"Canvas", true, "?application_name=%zz", ""},
            {"Canvas", false, "?application_name=demo", ""},  // on its way in or out
            {"Nolt", true, "?application_name=demo", ""},
            {"", false, "", ""},
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.running) + " " + c.query);
            // The application's name and the record are set separately, which makes it possible to
            // pose the moments when one is there without the other.
            g.running_app = c.running;
            canvas_running(c.record);
            g.calls.clear();
            RootReply reply = api.reply("DELETE", "/api/display/draw" + c.query);
            EXPECT_EQ(reply.status, 200);
            EXPECT_EQ(reply.body, kOk);
            EXPECT_EQ(joined(g.calls), c.calls);
        }
        canvas_running(false);
        EXPECT_EQ(api.reply("GET", "/api/display/draw").status, 405);
    });
}

// Reading and setting share g.brightness: the first part sets the fake directly, the last part
// checks that a POST is seen by the following GET.
TEST(ApiDisplay, Brightness) {
    run([](Api& api) {
        g.brightness.mode = BrightnessControlBrightnessModeManual;
        g.brightness.brightness_setting = 40;
        EXPECT_EQ(api.reply("GET", "/api/display/brightness").body, "{\"value\":\"40\"}\n");
        g.brightness.brightness_setting = 100;
        EXPECT_EQ(api.reply("GET", "/api/display/brightness").body, "{\"value\":\"100\"}\n");
        // The setting is still 100 here, but in automatic mode the reply is "auto" and the number
        // is not shown.
        g.brightness.mode = BrightnessControlBrightnessModeAuto;
        EXPECT_EQ(api.reply("GET", "/api/display/brightness").body, "{\"value\":\"auto\"}\n");

        struct Case {
            const char* query;
            const char* calls;  // "" for 400
        };
        // Accepted are whole numbers from 0 to 100 and exactly "auto". 4294967297 is 2^32 + 1; cut
        // to 32 bits it would become 1 and pass, so it must be refused as too large.
        const Case cases[] = {
            {"?value=40", "brightness 40"},
            {"?value=0", "brightness 0"},
            {"?value=100", "brightness 100"},
            {"?value=auto", "brightness auto"},
            {"?value=101", ""},
            {"?value=abc", ""},
            {"?value=", ""},
            {"", ""},
            {"?other=5", ""},
            {"?value=10000", ""},
            {"?value=-1", ""},
            {"?value=4294967297", ""},
            {"?value=autox", ""},
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(c.query);
            g.calls.clear();
            RootReply reply = api.reply("POST", std::string("/api/display/brightness") + c.query);
            // Looks at the first character: an expected call means 200, an empty text means 400.
            if (*c.calls) {
                EXPECT_EQ(reply.status, 200);
                EXPECT_EQ(reply.body, kOk);
            } else {
                EXPECT_EQ(reply.status, 400);
                EXPECT_EQ(reply.body, error("Bad Request"));
            }
            // Checked for refused values too, where it proves that the brightness control was not
            // called at all.
            EXPECT_EQ(joined(g.calls), c.calls);
        }
        // The table's "auto" case left the control in automatic mode, so reading back 25 also
        // shows that a number switches it to manual.
        api.reply("POST", "/api/display/brightness?value=25");
        EXPECT_EQ(api.reply("GET", "/api/display/brightness").body, "{\"value\":\"25\"}\n");
        api.reply("POST", "/api/display/brightness?value=auto");
        EXPECT_EQ(api.reply("GET", "/api/display/brightness").body, "{\"value\":\"auto\"}\n");
        EXPECT_EQ(api.reply("DELETE", "/api/display/brightness").status, 405);
    });
}

}  // namespace
