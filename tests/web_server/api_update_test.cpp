// The "update" module of the HTTP API on the real route tables over the storage service, with the
// updater's calls answered by the fakes: the report's name tables, the autoupdate bodies, changelog and
// install against the check result, the session's refusals, and the bundle upload's head-time answers,
// its limits and its failures fed chunk by chunk on a connection without a socket.
#include <api_update.h>
#include <gtest/gtest.h>
#include <kelo_record.h>
#include <storage.h>
#include <usb_network.h>
#include <web_server.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "api_fakes.h"
#include "json_nesting.h"
#include "root_api_client.h"
#include "storage_fixture.h"

// The __wrap_ prefix is the name the linker's --wrap option calls in place of
// usb_network_is_dhcp_addr. It answers false without reading its arguments, which matters because
// the record registered below is only an int.
extern "C" bool __wrap_usb_network_is_dhcp_addr(UsbNetwork*, const uint8_t*) { return false; }

namespace {

// Lends its address to the USB network record and nothing more. Reading it as a UsbNetwork would
// run past the int.
int g_usb_network_record;

// Replies are compared whole, so the closing newline is part of the expected body.
const char* const kOk = "{\"result\":\"OK\"}\n";
const char* const kBad = "{\"error\":\"Bad Request\"}\n";

// The text goes in without JSON escaping, so pass only text that holds no quotes, backslashes or
// control characters.
std::string error_body(const std::string& text) { return "{\"error\":\"" + text + "\"}\n"; }

// Gives a test body a freshly made card, the records and a RootApi over the running storage. The
// records are created before RootApi is built. State is fresh per call of run, but inside one body
// it carries over from step to step.
bool run(const std::function<void(RootApi&)>& body) {
    storage_fixture::Card card = storage_fixture::make_card(storage_fixture::Layout::Normal);
    return storage_fixture::run(card, [&](Storage* storage) {
        kelo_record_create(RECORD_USB_NETWORK, &g_usb_network_record);
        api_fakes_create_records();
        // The fakes are one global object. Without this reset, answers and recorded calls from an
        // earlier test would leak into the next.
        api_fakes = ApiFakes{};
        RootApi api(storage);
        body(api);
    });
}

// Builds the head alone. The announced length is independent of the bytes a test sends after it,
// which lets the tests below send too few, too many or exactly enough.
std::string upload_head(size_t length) {
    return "POST /api/update HTTP/1.1\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n";
}

TEST(ApiUpdate, NameTables) {
    // The position in each list is the number passed to the name function, so a reordered enum
    // fails here. The last entry is the first number past the named ones: for events, 6 gives
    // "none" and 7 must give "unknown".
    const std::vector<std::string> events = {"session_start", "session_stop",    "action_begin", "action_done",
                                             "detail_change", "action_progress", "none",         "unknown"};
    for (unsigned i = 0; i < events.size(); i++) EXPECT_EQ(api_update_event_name(i), events[i]) << i;
    const std::vector<std::string> actions = {"download", "sha_verification", "unpack", "prepare", "apply",
                                              "none",     "unknown"};
    for (unsigned i = 0; i < actions.size(); i++) EXPECT_EQ(api_update_action_name(i), actions[i]) << i;
    const std::vector<std::string> statuses = {"ok",
                                               "battery_low",
                                               "busy",
                                               "download_failure",
                                               "download_abort",
                                               "sha_mismatch",
                                               "unpack_staging_dir_failure",
                                               "unpack_archive_open_failure",
                                               "unpack_archive_unpack_failure",
                                               "install_manifest_not_found",
                                               "install_manifest_invalid",
                                               "install_security_mismatch",
                                               "install_session_config_failure",
                                               "install_pointer_setup_failure",
                                               "unknown_failure",
                                               "unknown"};
    for (unsigned i = 0; i < statuses.size(); i++) EXPECT_EQ(api_update_status_name(i), statuses[i]) << i;
    const std::vector<std::string> check_events = {"start", "stop", "none", "unknown"};
    for (unsigned i = 0; i < check_events.size(); i++) EXPECT_EQ(api_update_check_event_name(i), check_events[i]);
    const std::vector<std::string> results = {"available", "not_available", "failure", "none", "unknown"};
    for (unsigned i = 0; i < results.size(); i++) EXPECT_EQ(api_update_check_result_name(i), results[i]);
    // Status 15 above is just past the named values; 255 checks that a number far outside the
    // range gets the same fallback.
    EXPECT_STREQ(api_update_status_name(255), "unknown");
}

TEST(ApiUpdate, AutoupdateTimesAndBodies) {
    struct Row {
        const char* text;
        // Minutes since midnight, or -1 for refused text: "7:5" is 7 * 60 + 5 = 425, and the last
        // valid minute is 23 * 60 + 59 = 1439.
        int minute;
    };
    // The large numbers are chosen to look valid after a 32-bit wrap: 4294967303 is 2^32 + 7 and
    // would become 7, -4294967289 would become 7 as well, and 4294967301 would become minute 5.
    // "-0:5" is accepted because minus zero is still hour 0.
    for (const Row& row :
         {Row{"7:5", 7 * 60 + 5}, Row{"07:05", 7 * 60 + 5}, Row{"0:0", 0}, Row{"23:59", 1439}, Row{"24:00", -1},
          Row{"7:60", -1}, Row{"-1:5", -1}, Row{"7", -1}, Row{"7:5x", -1}, Row{"", -1}, Row{"a:b", -1},
          // What "%d" reads besides digits, and numbers beyond 32 bits that would wrap into the range.
          Row{"+7:05", 7 * 60 + 5}, Row{" 7: 5", 7 * 60 + 5}, Row{"-0:5", 5}, Row{"7:-1", -1}, Row{"+-7:5", -1},
          Row{"4294967303:5", -1}, Row{"-4294967289:5", -1}, Row{"7:4294967301", -1}, Row{"2147483648:0", -1},
          Row{"99999999999999999999:5", -1}}) {
        EXPECT_EQ(api_update_parse_time(row.text), row.minute) << row.text;
    }
    // The interval starts at values other than zero, so a field left alone can be told from one
    // that was cleared.
    UpdaterSettings base{};
    base.autoupdate_interval_start = 60;
    base.autoupdate_interval_end = 120;
    struct Body {
        const char* body;
        bool ok;
        bool enabled;
        int start, end;
    };
    // A key missing from the body keeps its old value: "7:5" alone gives start 425 and leaves end
    // at 120. A start later than the end, 1320 against 390, is accepted. Refusal is all or
    // nothing: in the row with a valid is_enabled and the bad "7:60", the flag must stay false
    // too. Types are strict, so 1 is no boolean and 425 is no time text.
    for (const Body& row : {
             Body{"{}", true, false, 60, 120},
             Body{R"({"is_enabled": true})", true, true, 60, 120},
             Body{R"({"interval_start": "7:5"})", true, false, 425, 120},
             Body{R"({"is_enabled": true, "interval_start": "22:00", "interval_end": "6:30"})", true, true, 1320, 390},
             Body{R"({"interval_start": "24:00"})", false, false, 60, 120},
             Body{R"({"interval_end": "7:60"})", false, false, 60, 120},
             Body{R"({"is_enabled": true, "interval_end": "7:60"})", false, false, 60, 120},
             Body{R"({"is_enabled": 1})", false, false, 60, 120},
             Body{R"({"interval_start": 425})", false, false, 60, 120},
             Body{"[]", false, false, 60, 120},
             Body{"not json", false, false, 60, 120},
         }) {
        // Each row parses into its own copy; otherwise a value accepted in one row would show up
        // in the next.
        UpdaterSettings settings = base;
        EXPECT_EQ(api_update_parse_autoupdate_body(mg_str(row.body), &settings), row.ok) << row.body;
        EXPECT_EQ(settings.autoupdate_enabled, row.enabled) << row.body;
        EXPECT_EQ(settings.autoupdate_interval_start, row.start) << row.body;
        EXPECT_EQ(settings.autoupdate_interval_end, row.end) << row.body;
    }
}

TEST(ApiUpdate, AutoupdateBodyNestedPastTheLimitIsRefused) {
    // Tests both sides of the boundary, the deepest body still accepted and one level more. The
    // depths come from the constant, so the test follows a changed limit.
    for (int depth : {JSON_LIMIT_MAX_DEPTH, JSON_LIMIT_MAX_DEPTH + 1}) {
        UpdaterSettings settings{};
        const std::string body = json_nested_object(depth, R"("is_enabled": true})");
        EXPECT_EQ(api_update_parse_autoupdate_body(mg_str_n(body.data(), body.size()), &settings),
                  depth <= JSON_LIMIT_MAX_DEPTH)
            << depth;
        // The flag starts false, so finding it false after the deeper body shows that the refusal
        // wrote nothing.
        EXPECT_EQ(settings.autoupdate_enabled, depth <= JSON_LIMIT_MAX_DEPTH) << depth;
    }
}

TEST(ApiUpdate, Routes) {
    // These steps share one RootApi and one set of fakes, so their order matters. The version
    // "9.9.9" set for the report, for instance, is what changelog and install are later compared
    // with.
    run([](RootApi& api) {
        // The check, and the updater's refusals.
        EXPECT_EQ(reply_body(api.call("POST", "/api/update/check")), kOk);
        api_fakes.check_status = UpdaterStatusBusy;
        std::string busy = api.call("POST", "/api/update/check");
        EXPECT_EQ(reply_status_line(busy), "HTTP/1.1 409 Conflict");
        EXPECT_EQ(reply_body(busy), error_body("Operation already in progress"));
        // A failure other than busy has no reply of its own on this route and ends as a 500.
        api_fakes.check_status = UpdaterStatusDownloadFailure;
        EXPECT_EQ(reply_status_line(api.call("POST", "/api/update/check")), "HTTP/1.1 500 Internal Server Error");

        // The report: names, the escaped detail, and no version while the check found none.
        api_fakes.update_state.event = UpdaterUpdateEventActionProgress;
        api_fakes.update_state.action = UpdaterUpdateActionDownload;
        api_fakes.update_state.status = UpdaterStatusInstallationPrepareSecurityMismatch;
        // Going by the expected body below, the order is total, received, speed: 1000 bytes in
        // all, 250 received, 50 per second. The JSON prints them the other way round.
        api_fakes.update_state.as_download = {1000, 250, 50};
        snprintf(api_fakes.update_state.detail, sizeof(api_fakes.update_state.detail), "say \"hi\"\n");
        api_fakes.check_state = {UpdaterCheckResultNotAvailable, UpdaterCheckEventStop};
        // Set although the check result says not available: the report must print an empty version
        // and not this one.
        api_fakes.check_version = "9.9.9";
        api_fakes.allowance = UpdaterStatusBatteryLow;
        // Compared byte for byte, so tabs, line breaks and key order count. The battery status set
        // as the allowance is what turns is_allowed to false.
        EXPECT_EQ(reply_body(api.call("GET", "/api/update/status")),
                  "{\n\t\"install\":\t{\n\t\t\"is_allowed\":\tfalse,\n\t\t\"event\":\t\"action_progress\",\n"
                  "\t\t\"action\":\t\"download\",\n\t\t\"status\":\t\"install_security_mismatch\",\n"
                  "\t\t\"detail\":\t\"say \\\"hi\\\"\\n\",\n\t\t\"download\":\t{\n\t\t\t\"speed_bytes_per_sec\":\t50,\n"
                  "\t\t\t\"received_bytes\":\t250,\n\t\t\t\"total_bytes\":\t1000\n\t\t}\n\t},\n"
                  "\t\"check\":\t{\n\t\t\"available_version\":\t\"\",\n\t\t\"event\":\t\"stop\",\n"
                  "\t\t\"status\":\t\"not_available\"\n\t}\n}\n");

        // Changelog and install without a version, with no check result, with another version.
        for (const char* route : {"changelog", "install"}) {
            const std::string method = std::string(route) == "install" ? "POST" : "GET";
            const std::string base = std::string("/api/update/") + route;
            const std::string not_available = method == "POST" ? "Update not available" : "Changelog not available";
            // Set again on each turn, because the previous turn ends with the result switched to
            // available.
            api_fakes.check_state = {UpdaterCheckResultNotAvailable, UpdaterCheckEventStop};
            // The version parameter is checked first: nothing is available at this point, yet the
            // complaint is about the parameter. An empty value counts as missing.
            EXPECT_EQ(reply_body(api.call(method, base)), error_body("Version parameter missing")) << route;
            EXPECT_EQ(reply_body(api.call(method, base + "?version=")), error_body("Version parameter missing"));
            EXPECT_EQ(reply_body(api.call(method, base + "?version=9.9.9")), error_body(not_available)) << route;
            // With an update available, the requested 9.9.8 is compared with the 9.9.9 of the
            // check result and refused.
            api_fakes.check_state = {UpdaterCheckResultAvailable, UpdaterCheckEventStop};
            std::string mismatch = api.call(method, base + "?version=9.9.8");
            EXPECT_EQ(reply_status_line(mismatch), "HTTP/1.1 400 Bad Request");
            EXPECT_EQ(reply_body(mismatch), error_body("Version mismatch")) << route;
        }
        // None of the refusals may reach the updater. At most the earlier check is on record, and
        // no session or install.
        EXPECT_TRUE(api_fakes.calls.empty() || api_fakes.calls.back() == "check");

        // The loop left the result at available with version 9.9.9, so this request passes the
        // checks and gets the text with its quotes and line break escaped.
        api_fakes.check_changelog = "Line \"one\"\nLine two";
        EXPECT_EQ(reply_body(api.call("GET", "/api/update/changelog?version=9.9.9")),
                  "{\n\t\"changelog\":\t\"Line \\\"one\\\"\\nLine two\"\n}\n");
        // The same available result now makes the report show the version it left empty before.
        std::string status = reply_body(api.call("GET", "/api/update/status"));
        EXPECT_NE(status.find("\"available_version\":\t\"9.9.9\""), std::string::npos) << status;

        // The session refused: the battery (503), held (409), anything else (500); then the install.
        api_fakes.calls.clear();
        struct Refusal {
            UpdaterStatus status;
            const char* line;
            const char* text;
        };
        for (const Refusal& row :
             {Refusal{UpdaterStatusBatteryLow, "HTTP/1.1 503 Service Unavailable", "Battery level too low"},
              Refusal{UpdaterStatusBusy, "HTTP/1.1 409 Conflict", "Operation already in progress"},
              Refusal{UpdaterStatusUnknownFailure, "HTTP/1.1 500 Internal Server Error", "Unknown error"}}) {
            api_fakes.session = row.status;
            std::string refused = api.call("POST", "/api/update/install?version=9.9.9");
            EXPECT_EQ(reply_status_line(refused), row.line);
            EXPECT_EQ(reply_body(refused), error_body(row.text));
        }
        api_fakes.session = UpdaterStatusOk;
        // The request names only a version. The address and hash handed to the installer come from
        // the check result.
        api_fakes.check_url = "http://h/b.tar.gz";
        api_fakes.check_sha256 = "abc";
        EXPECT_EQ(reply_body(api.call("POST", "/api/update/install?version=9.9.9")), kOk);
        // Three refused sessions and one accepted give four starts. Only the last is followed by
        // an install, and a refused session is not stopped.
        EXPECT_EQ(api_fakes.calls, (std::vector<std::string>{"session start", "session start", "session start",
                                                             "session start", "install http://h/b.tar.gz abc"}));
        EXPECT_EQ(reply_body(api.call("POST", "/api/update/abort_download")), kOk);
        EXPECT_EQ(api_fakes.calls.back(), "abort");

        // Autoupdate: read, change, refuse, and a failed save.
        api_fakes.updater_settings.autoupdate_interval_start = 7 * 60 + 5;
        api_fakes.updater_settings.autoupdate_interval_end = 23 * 60;
        EXPECT_EQ(
            reply_body(api.call("GET", "/api/update/autoupdate")),
            "{\n\t\"is_enabled\":\tfalse,\n\t\"interval_start\":\t\"07:05\",\n\t\"interval_end\":\t\"23:00\"\n}\n");
        // "1:2" means one hour and two minutes, 62. The flag and the interval are read back from
        // separate fields of the fakes.
        EXPECT_EQ(
            reply_body(api.post_body("/api/update/autoupdate", R"({"is_enabled": true, "interval_start": "1:2"})")),
            kOk);
        EXPECT_TRUE(api_fakes.autoupdate);
        EXPECT_EQ(api_fakes.updater_settings.autoupdate_interval_start, 62);
        EXPECT_EQ(reply_body(api.post_body("/api/update/autoupdate", R"({"interval_start": "24:00"})")), kBad);
        EXPECT_EQ(reply_body(api.post_body("/api/update/autoupdate", R"({"interval_end": "7:60"})")), kBad);
        EXPECT_EQ(reply_body(api.post_body("/api/update/autoupdate", R"({"interval_start": "4294967303:5"})")), kBad);
        // Still 62 after three refused bodies, so a bad request does not reach the stored
        // settings.
        EXPECT_EQ(api_fakes.updater_settings.autoupdate_interval_start, 62);
        // The next body is valid, so the error can only come from the save. That makes it a 500
        // and not the 400 of a bad body.
        api_fakes.updater_saved = false;
        std::string failed = api.post_body("/api/update/autoupdate", R"({"is_enabled": false})");
        EXPECT_EQ(reply_status_line(failed), "HTTP/1.1 500 Internal Server Error");
        EXPECT_EQ(reply_body(failed), error_body("Failed to apply updater settings"));

        // Unknown paths and wrong methods.
        EXPECT_EQ(reply_body(api.call("GET", "/api/update/unknown")), kBad);
        // A route name must match to its end: neither a longer word nor a further path segment
        // counts as "status".
        EXPECT_EQ(reply_body(api.call("GET", "/api/update/statusx")), kBad);
        EXPECT_EQ(reply_body(api.call("GET", "/api/update/status/more")), kBad);
        // A known path with the wrong method gets 405 and the allowed method, while an unknown
        // path above gets a plain 400.
        std::string get_check = api.call("GET", "/api/update/check");
        EXPECT_EQ(reply_status_line(get_check), "HTTP/1.1 405 Method Not Allowed");
        EXPECT_EQ(reply_header(get_check, "Allow"), "POST");
    });
}

TEST(ApiUpdate, BundleUploadAnswersAtHeadTime) {
    run([](RootApi& api) {
        {
            RootConn conn(&api.root);
            std::string get = conn.request("GET /api/update HTTP/1.1\r\n\r\n");
            EXPECT_EQ(reply_status_line(get), "HTTP/1.1 405 Method Not Allowed");
            EXPECT_EQ(reply_header(get, "Allow"), "POST");
            // The reply is sent from the head alone. The connection has left the HTTP parser and
            // closes once the reply is out.
            EXPECT_TRUE(conn.taken_over() && conn.draining());
        }
        // An upload must announce its size. A missing length and a length of zero get the same
        // answer.
        for (const std::string& head : {std::string("POST /api/update HTTP/1.1\r\n\r\n"), upload_head(0)}) {
            RootConn conn(&api.root);
            std::string reply = conn.request(head);
            EXPECT_EQ(reply_status_line(reply), "HTTP/1.1 400 Bad Request") << head;
            EXPECT_EQ(reply_body(reply), kBad);
            EXPECT_TRUE(conn.draining());
        }
        {
            RootConn conn(&api.root);
            // Body bytes arrive together with the head, and still no file may be created, since
            // the announced size alone decides.
            std::string large = conn.request(upload_head(API_UPDATE_MAX_BUNDLE_SIZE + 1) + "abc");
            EXPECT_EQ(reply_status_line(large), "HTTP/1.1 413 Payload Too Large");
            EXPECT_TRUE(conn.draining());
            EXPECT_FALSE(api.exists(API_UPDATE_BUNDLE_PATH));
        }
        // Exactly the limit is taken; a connection that closes early leaves no bundle.
        {
            RootConn first(&api.root);
            // An empty reply means the upload was accepted and is waiting for the rest of its
            // bytes.
            EXPECT_EQ(first.request(upload_head(API_UPDATE_MAX_BUNDLE_SIZE) + "part of it"), "");
            EXPECT_TRUE(first.taken_over());
            // One upload at a time.
            RootConn second(&api.root);
            // This body is complete and small, so the refusal can only come from the first upload
            // still being open.
            std::string busy = second.request(upload_head(10) + "0123456789");
            EXPECT_EQ(reply_status_line(busy), "HTTP/1.1 409 Conflict");
            EXPECT_EQ(reply_body(busy), error_body("Operation already in progress"));
            // Closing the refused connection must not release or end the upload held by the first,
            // which goes on taking data in the next step.
            second.close();
            EXPECT_EQ(first.feed(" and more"), "");
            EXPECT_FALSE(first.draining());
            // Only part of the announced size has arrived, so closing has to delete the partial
            // file.
            first.close();
            EXPECT_FALSE(api.exists(API_UPDATE_BUNDLE_PATH));
        }
        // The updater is not called before a bundle is whole, and none of these uploads got that
        // far.
        EXPECT_TRUE(api_fakes.calls.empty());
    });
}

TEST(ApiUpdate, BundleUploadFailures) {
    run([](RootApi& api) {
        // More than announced: 413, and the partial bundle goes.
        {
            RootConn conn(&api.root);
            // Four of the eight announced bytes arrive, then six more make ten, two over.
            EXPECT_EQ(conn.request(upload_head(8) + "0123"), "");
            std::string over = conn.feed("456789");
            EXPECT_EQ(reply_status_line(over), "HTTP/1.1 413 Payload Too Large");
            EXPECT_TRUE(conn.draining());
            EXPECT_FALSE(api.exists(API_UPDATE_BUNDLE_PATH));
        }
        struct Row {
            // What the fakes answer at each of the three steps; calls is the whole sequence the
            // updater should then see.
            UpdaterStatus session, unpack, prepare;
            std::string text;
            std::vector<std::string> calls;
        };
        // Steps after the failing one are not called. A session that was refused needs no stop,
        // but once it has started, a failed unpack or prepare must end it, or the updater would
        // stay held.
        const std::vector<Row> rows = {
            {UpdaterStatusBatteryLow,
             UpdaterStatusOk,
             UpdaterStatusOk,
             "Update not allowed: Battery level too low",
             {"session start"}},
            {UpdaterStatusOk,
             UpdaterStatusUnpackArchiveUnpackFailure,
             UpdaterStatusOk,
             "Update bundle unpack failed: Failed to unpack tar file",
             {"session start", "unpack", "session stop"}},
            {UpdaterStatusOk,
             UpdaterStatusOk,
             UpdaterStatusInstallationPrepareSecurityMismatch,
             "Update installation preparation failed: Bundle security mismatch",
             {"session start", "unpack", "prepare", "session stop"}},
        };
        for (const Row& row : rows) {
            api_fakes.calls.clear();
            api_fakes.session = row.session;
            api_fakes.unpack = row.unpack;
            api_fakes.prepare = row.prepare;
            RootConn conn(&api.root);
            // Half of the ten bytes gives no reply. The updater's steps run when the second chunk
            // completes the bundle.
            EXPECT_EQ(conn.request(upload_head(10) + "01234"), "");
            std::string reply = conn.feed("56789");
            EXPECT_EQ(reply_status_line(reply), "HTTP/1.1 400 Bad Request") << row.text;
            EXPECT_EQ(reply_body(reply), error_body(row.text));
            EXPECT_TRUE(conn.draining());
            // Closed before the calls are compared, so an apply wrongly triggered by the close
            // would show up in the list.
            conn.close();
            EXPECT_EQ(api_fakes.calls, row.calls) << row.text;
            // The whole bundle stays for a look; nothing was applied.
            EXPECT_EQ(api.read(API_UPDATE_BUNDLE_PATH), "0123456789");
        }
    });
}

// The accepted bundle is applied once its connection closes, or after 2 s when it never drains.
TEST(ApiUpdate, AcceptedBundleIsAppliedAfterTheReply) {
    run([](RootApi& api) {
        // Passed to the connections below so that a poll can move the delayed apply along. It is
        // set up, polled and freed under the web server's name, and freed only after the
        // connections are gone.
        mg_mgr mgr;
        storage_fixture::run_as("web_server", [&] { mg_mgr_init(&mgr); });
        const std::string accepted = "{\"result\":\"OK\",\"message\":\"Update accepted. System will reboot.\"}\n";
        const std::vector<std::string> steps = {"session start", "unpack", "prepare"};
        {
            RootConn conn(&api.root, &mgr);
            std::string reply = conn.request(upload_head(4) + "tar!");
            EXPECT_EQ(reply_body(reply), accepted);
            EXPECT_TRUE(conn.draining());
            EXPECT_EQ(api_fakes.calls, steps) << "not before the reply has left";
            // Another upload meanwhile would overwrite the accepted bundle.
            RootConn other(&api.root, &mgr);
            EXPECT_EQ(reply_status_line(other.request(upload_head(4) + "tar!")), "HTTP/1.1 409 Conflict");
            other.close();
            conn.close();
            EXPECT_EQ(api_fakes.calls.back(), "apply");
        }
        // That a second bundle is accepted also shows that applying the first one freed the upload
        // for others.
        api_fakes.calls.clear();
        {
            RootConn conn(&api.root, &mgr);
            EXPECT_EQ(reply_body(conn.request(upload_head(4) + "tar!")), accepted);
            // 1500 ms is still short of the 2 s limit, so nothing new is called. The next poll
            // brings the total to 2500 ms and must apply, with the connection still open.
            storage_fixture::run_as("web_server", [&] { mg_mgr_poll(&mgr, 1500); });
            EXPECT_EQ(api_fakes.calls, steps);
            storage_fixture::run_as("web_server", [&] { mg_mgr_poll(&mgr, 1000); });
            EXPECT_EQ(api_fakes.calls.back(), "apply") << "the reply never drained";
            conn.close();
            // Both the timer and the close can trigger the apply. After the timer has done it, the
            // close must not do it again.
            EXPECT_EQ(std::count(api_fakes.calls.begin(), api_fakes.calls.end(), "apply"), 1);
        }
        storage_fixture::run_as("web_server", [&] { mg_mgr_free(&mgr); });
    });
}

}  // namespace
