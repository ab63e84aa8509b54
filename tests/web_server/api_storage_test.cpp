// The "storage" and "assets" modules of the HTTP API on the real route tables over the storage service,
// with connections that have no socket: the path rule as a client's query reaches it, every route's
// answers and what the card holds afterwards, and the streamed upload fed chunk by chunk (a body longer
// than announced, a card that fails a block write, a connection that closes mid-body).
#include <api_storage_list.h>
#include <board_card_host.h>
#include <gtest/gtest.h>
#include <kelo_event_flag.h>
#include <kelo_hal_sd.h>
#include <kelo_log.h>
#include <kelo_message_queue.h>
#include <kelo_record.h>
#include <mg_net_i.h>
#include <state_publisher.h>
#include <storage.h>
#include <storage_i.h>
#include <usb_network.h>
#include <web_server.h>

#include <functional>
#include <string>
#include <vector>

#include "root_api_client.h"
#include "storage_fixture.h"

extern "C" bool __wrap_usb_network_is_dhcp_addr(UsbNetwork*, const uint8_t*) { return false; }

namespace {

int g_usb_network_record;

const char* const kOk = "{\"result\":\"OK\"}\n";
const char* const kBad = "{\"error\":\"Bad Request\"}\n";
const char* const kOpenFailed = "{\"error\":\"Failed to open file for writing\"}\n";
const char* const kChunkFailed = "{\"error\":\"Failed to write file chunk\"}\n";

int status_of(const std::string& reply) {
    std::string line = reply_status_line(reply);
    return line.size() > 12 ? std::stoi(line.substr(9, 3)) : 0;
}

// The card of each test, with what mtools put there before the storage service starts.
bool run(const std::function<void(RootApi&)>& body, const std::string& prepare = "") {
    storage_fixture::Card card = storage_fixture::make_card(storage_fixture::Layout::Normal);
    if (!prepare.empty()) {
        const std::string drive = card.image + "@@" + std::to_string(card.ext_offset);
        storage_fixture::Command made = storage_fixture::host("cd " + card.dir + " && MTOOLS_SKIP_CHECK=1 " +
                                                              "DRIVE=" + drive + " sh -c '" + prepare + "'");
        EXPECT_EQ(made.status, 0) << made.output;
    }
    return storage_fixture::run(card, [&](Storage* storage) {
        kelo_record_create(RECORD_USB_NETWORK, &g_usb_network_record);
        kelo_record_create(RECORD_STATE_PUBLISHER, &g_usb_network_record);  // a stand-in: nothing streams here
        RootApi api(storage);
        body(api);
    });
}

// Big contents compare by size and first difference, not by a dump.
std::string differs(const std::string& got, const std::string& want) {
    if (got == want) return "";
    size_t at = 0;
    while (at < got.size() && at < want.size() && got[at] == want[at]) at++;
    return "size " + std::to_string(got.size()) + " (want " + std::to_string(want.size()) + "), first difference at " +
           std::to_string(at) + ": " + got.substr(at, 8);
}

std::string pattern(size_t size) {
    std::string out(size, '\0');
    for (size_t i = 0; i < size; i++) out[i] = static_cast<char>((i * 7 + i / 251) & 0xff);
    return out;
}

// Names come from the card: whatever bytes they hold, each entry stays one JSON string.
TEST(ApiStorageList, EntriesAndEscapedNames) {
    KeloString* out = kelo_string_alloc();
    api_storage_list_entry_cat(out, "d", true, 0);
    api_storage_list_entry_cat(out, "a\"b\\c\n\x01\x7f\xc3\xa4", false, 5000000000ull);
    EXPECT_STREQ(kelo_string_get_cstr(out),
                 "{\"type\":\"dir\",\"name\":\"d\"},"
                 "{\"type\":\"file\",\"name\":\"a\\\"b\\\\c\\n\\u0001\\u007f\xc3\xa4\",\"size\":5000000000}");
    kelo_string_free(out);
}

TEST(ApiStorage, PathRuleAsTheQueryGivesIt) {
    run([](RootApi& api) {
        ASSERT_TRUE(storage_simply_mkdir(api.storage, "/ext/d"));
        // 63 characters is the longest path; the folder name makes "/ext/d/" + 56 = 63.
        const std::string name56(56, 'n');
        const std::string longest = "/ext/d/" + name56;
        ASSERT_TRUE(storage_simply_mkdir(api.storage, longest.c_str()));
        struct Case {
            std::string query;
            int status;
        };
        const Case cases[] = {
            {"/ext", 200},
            {"/ext/", 200},
            {"/ext/d/", 200},
            {"%2Fext%2Fd", 200},
            {longest, 200},
            {longest + "/", 400},  // 64 characters do not fit, trailing "/" or not
            {"/ext/d/" + name56 + "x", 400},
            {"/ext/../bkp", 400},
            {"/ext/%2e%2e/bkp", 400},
            {"/ext//d", 400},
            {"/extfoo", 400},
            {"/bkp", 400},
            {"/bkp/x", 400},
            {"/ext/d/.", 400},
            {"/ext/d%5cx", 400},
            {"/ext/c:x", 400},
            {"/ext/d%0a", 400},
            {"/ext/d%00/../../bkp", 400},
            {"/ext/d%zz", 400},
            {"", 400},
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(c.query);
            std::string reply = api.call("GET", "/api/storage/list?path=" + c.query);
            EXPECT_EQ(status_of(reply), c.status);
            if (c.status == 400) {
                EXPECT_EQ(reply_body(reply), kBad);
            }
        }
        EXPECT_EQ(status_of(api.call("GET", "/api/storage/list")), 400);
        // "/ext" itself is neither removed nor renamed.
        EXPECT_EQ(reply_body(api.call("DELETE", "/api/storage/remove?path=/ext/")), kBad);
        EXPECT_EQ(reply_body(api.call("POST", "/api/storage/rename?path=/ext&new_path=/ext/x")), kBad);
        EXPECT_EQ(reply_body(api.call("POST", "/api/storage/rename?path=/ext/d&new_path=/ext")), kBad);
        EXPECT_TRUE(api.exists("/ext/d"));
    });
}

TEST(ApiStorage, RoutesAndTheCard) {
    run([](RootApi& api) {
        const std::string big = pattern(5000);
        api.write("/ext/f.bin", big);
        api.write("/ext/\xc3\xa4 b.txt", "q");

        // Read: the file whole as an attachment of any type; anything else is no file.
        std::string read = api.call("GET", "/api/storage/read?path=/ext/f.bin");
        EXPECT_EQ(reply_status_line(read), "HTTP/1.1 200 OK");
        EXPECT_EQ(reply_header(read, "Content-Type"), "application/octet-stream");
        EXPECT_EQ(reply_header(read, "Content-Disposition"), "attachment; filename=\"f.bin\"");
        EXPECT_EQ(reply_header(read, "Access-Control-Allow-Origin"), "*");
        EXPECT_EQ(differs(reply_body(read), big), "");
        for (const char* path : {"/ext/none", "/ext", "/ext/apps_data/../f.bin"}) {
            EXPECT_EQ(reply_body(api.call("GET", std::string("/api/storage/read?path=") + path)), kBad) << path;
        }

        // Mkdir one level; rename; remove a tree.
        EXPECT_EQ(reply_body(api.call("POST", "/api/storage/mkdir?path=/ext/a/b")), kBad);
        EXPECT_EQ(reply_body(api.call("POST", "/api/storage/mkdir?path=/ext/a")), kOk);
        EXPECT_EQ(reply_body(api.call("POST", "/api/storage/mkdir?path=/ext/a/b/")), kOk);
        EXPECT_EQ(reply_body(api.call("POST", "/api/storage/mkdir?path=/ext/a")), kBad);
        EXPECT_EQ(reply_body(api.call("POST", "/api/storage/rename?path=/ext/f.bin&new_path=/ext/a/b/g.bin")), kOk);
        EXPECT_FALSE(api.exists("/ext/f.bin"));
        EXPECT_EQ(differs(api.read("/ext/a/b/g.bin"), big), "");
        EXPECT_EQ(reply_body(api.call("POST", "/api/storage/rename?path=/ext/none&new_path=/ext/x")), kBad);
        EXPECT_EQ(reply_body(api.call("POST", "/api/storage/rename?path=/ext/a&new_path=/bkp/a")), kBad);

        // Listing: folders and files with 64-bit sizes, every name an escaped JSON string.
        EXPECT_EQ(reply_body(api.call("GET", "/api/storage/list?path=/ext/a/b")),
                  "{\"list\":[{\"type\":\"file\",\"name\":\"g.bin\",\"size\":5000}]}\n");
        std::string root = reply_body(api.call("GET", "/api/storage/list?path=/ext/"));
        EXPECT_NE(root.find("{\"type\":\"dir\",\"name\":\"a\"}"), std::string::npos) << root;
        EXPECT_NE(root.find("{\"type\":\"file\",\"name\":\"\xc3\xa4 b.txt\",\"size\":1}"), std::string::npos) << root;
        EXPECT_EQ(reply_body(api.call("GET", "/api/storage/list?path=/ext/a/b/g.bin")), kBad);
        EXPECT_EQ(reply_body(api.call("GET", "/api/storage/list?path=/ext/none")), kBad);

        EXPECT_EQ(reply_body(api.call("DELETE", "/api/storage/remove?path=/ext/a")), kOk);
        EXPECT_FALSE(api.exists("/ext/a"));

        // Status: used is total minus free, as the storage service counts them.
        uint64_t total = 0, free_bytes = 0;
        ASSERT_EQ(storage_common_fs_info(api.storage, "/ext", &total, &free_bytes, nullptr), FSE_OK);
        EXPECT_EQ(reply_body(api.call("GET", "/api/storage/status")),
                  "{\"used_bytes\":" + std::to_string(total - free_bytes) + ",\"free_bytes\":" +
                      std::to_string(free_bytes) + ",\"total_bytes\":" + std::to_string(total) + "}\n");

        // Methods and rests: each route takes only its own method and an empty rest.
        std::string get_write = api.call("GET", "/api/storage/write?path=/ext/x");
        EXPECT_EQ(status_of(get_write), 405);
        EXPECT_EQ(reply_header(get_write, "Allow"), "POST");
        std::string longer = api.post_body("/api/storage/write/extra?path=/ext/x", "abc");
        EXPECT_EQ(status_of(longer), 405);
        EXPECT_EQ(reply_header(longer, "Allow"), "GET");
        EXPECT_FALSE(api.exists("/ext/x"));
        EXPECT_EQ(status_of(api.call("GET", "/api/storage/status/x")), 404);
    });
}

TEST(ApiStorage, ListingStopsAtAThousandEntries) {
    run(
        [](RootApi& api) {
            storage_fixture::log_take();
            std::string body = reply_body(api.call("GET", "/api/storage/list?path=/ext/many"));
            size_t entries = 0;
            for (size_t at = body.find("{\"type\""); at != std::string::npos; at = body.find("{\"type\"", at + 1)) {
                entries++;
            }
            EXPECT_EQ(entries, 1000u);
            EXPECT_NE(storage_fixture::log_take().find("Listing of /ext/many cut at 1000 entries"), std::string::npos);
        },
        "mmd -i $DRIVE ::/many && for i in $(seq 1 1001); do : > f$i; done && mcopy -i $DRIVE f* ::/many/ && rm f*");
}

TEST(ApiStorage, StreamedWrite) {
    run([](RootApi& api) {
        // No Content-Length: 400, and the old file stays.
        api.write("/ext/t.bin", "old");
        std::string no_length = api.send("POST /api/storage/write?path=/ext/t.bin HTTP/1.1\r\n\r\nnew");
        EXPECT_EQ(reply_body(no_length), kBad);
        EXPECT_EQ(api.read("/ext/t.bin"), "old");

        // Content-Length 0: an empty file at once.
        EXPECT_EQ(reply_body(api.post_body("/api/storage/write?path=/ext/t.bin", "")), kOk);
        EXPECT_TRUE(api.exists("/ext/t.bin"));
        EXPECT_EQ(api.read("/ext/t.bin"), "");

        // A body in chunks, the last one longer than announced: exactly Content-Length bytes.
        const std::string body = pattern(10000);
        {
            RootConn conn(&api.root);
            std::string first = conn.request("POST /api/storage/write?path=/ext/t.bin HTTP/1.1\r\nContent-Length: " +
                                             std::to_string(body.size()) + "\r\n\r\n" + body.substr(0, 100));
            EXPECT_EQ(first, "");
            EXPECT_TRUE(api.exists("/ext/t.bin.part"));
            EXPECT_EQ(api.read("/ext/t.bin"), "");  // the target changes only at the end
            for (size_t at = 100; at < 8860; at += 1460) EXPECT_EQ(conn.feed(body.substr(at, 1460)), "");
            std::string done = conn.feed(body.substr(8860) + "trailing bytes");
            EXPECT_EQ(reply_status_line(done), "HTTP/1.1 200 OK");
            EXPECT_EQ(reply_body(done), kOk);
            EXPECT_TRUE(conn.draining());
            EXPECT_EQ(conn.feed("more"), done);
        }
        EXPECT_EQ(differs(api.read("/ext/t.bin"), body), "");
        EXPECT_FALSE(api.exists("/ext/t.bin.part"));

        // A new folder one level deep, not two.
        EXPECT_EQ(reply_body(api.post_body("/api/storage/write?path=/ext/n/f.txt", "x")), kOk);
        EXPECT_EQ(api.read("/ext/n/f.txt"), "x");
        EXPECT_EQ(reply_body(api.post_body("/api/storage/write?path=/ext/p/q/f.txt", "x")), kOpenFailed);
        EXPECT_FALSE(api.exists("/ext/p"));
        // A folder is not a file to write.
        EXPECT_EQ(reply_body(api.post_body("/api/storage/write?path=/ext/n", "x")), kOpenFailed);
        EXPECT_TRUE(api.exists("/ext/n/f.txt"));
        // A bad path: 400 before anything is touched.
        for (const char* path : {"/bkp/x", "/ext/../bkp/x", "/ext", "/ext//x"}) {
            EXPECT_EQ(reply_body(api.post_body(std::string("/api/storage/write?path=") + path, "x")), kBad) << path;
        }

        // The connection closes mid-body: the old file stays, no ".part" is left.
        {
            RootConn conn(&api.root);
            conn.request("POST /api/storage/write?path=/ext/t.bin HTTP/1.1\r\nContent-Length: 5000\r\n\r\n" +
                         std::string(3000, 'z'));
            EXPECT_TRUE(api.exists("/ext/t.bin.part"));
            conn.close();
        }
        EXPECT_EQ(differs(api.read("/ext/t.bin"), body), "");
        EXPECT_FALSE(api.exists("/ext/t.bin.part"));

        // The card fails a block write mid-body: 500, the old file stays, no ".part" is left.
        {
            RootConn conn(&api.root);
            conn.request("POST /api/storage/write?path=/ext/t.bin HTTP/1.1\r\nContent-Length: 20000\r\n\r\n" +
                         std::string(1460, 'y'));
            board_card_host_inject_data_crc_error();
            std::string reply;
            for (int i = 0; i < 13 && reply.empty(); i++) reply = conn.feed(std::string(1460, 'y'));
            EXPECT_EQ(status_of(reply), 500);
            EXPECT_EQ(reply_body(reply), kChunkFailed);
            EXPECT_TRUE(conn.draining());
            board_card_host_clear_faults();
        }
        EXPECT_EQ(differs(api.read("/ext/t.bin"), body), "");
        EXPECT_FALSE(api.exists("/ext/t.bin.part"));
    });
}

void storage_command(Storage* storage, StorageCommand command, const char* path) {
    SAData data = {.path = {.path = path, .thread_id = kelo_thread_get_current_id()}};
    SAReturn ret = {};
    StorageMessage message = {kelo_event_flag_alloc(), static_cast<uint8_t>(command), &data, &ret};
    ASSERT_EQ(kelo_message_queue_put(storage->message_queue, &message, KeloWaitForever), KeloStatusOk);
    kelo_event_flag_wait(message.lock, STORAGE_API_LOCK_DONE, KeloFlagWaitAny, KeloWaitForever);
    kelo_event_flag_free(message.lock);
}

// The card gets its power back and "/ext" is mounted anew from it, as at the next boot.
void power_back(Storage* storage) {
    board_card_host_clear_faults();
    board_card_host_power_restore();
    ASSERT_TRUE(kelo_hal_sdmmc_init_card());
    storage_command(storage, StorageCommandSDMount, "/ext");
}

// A power cut after every block of an upload that replaces a file: once the card is back, a read
// through the API finds the old file or the new one whole, never none or a part of the copy.
TEST(ApiStorage, ReplaceSurvivesAPowerCutAtEveryBlock) {
    run([](RootApi& api) {
        const std::string old_text = std::string(3000, 'o'), new_text = pattern(5000);
        const std::string write = "/api/storage/write?path=/ext/r/t.bin", read = "/api/storage/read?path=/ext/r/t.bin";
        ASSERT_TRUE(storage_simply_mkdir(api.storage, "/ext/r"));
        api.write("/ext/r/t.bin", old_text);
        uint64_t before = board_card_host_written_blocks();
        ASSERT_EQ(reply_body(api.post_body(write, new_text)), kOk);
        const uint64_t replace_blocks = board_card_host_written_blocks() - before;
        int old_seen = 0, new_seen = 0;
        for (uint32_t blocks = 0; blocks <= replace_blocks; blocks++) {
            SCOPED_TRACE("cut after " + std::to_string(blocks) + " of " + std::to_string(replace_blocks) + " blocks");
            api.write("/ext/r/t.bin", old_text);
            board_card_host_inject_power_cut(blocks);
            api.post_body(write, new_text);
            power_back(api.storage);
            std::string body = reply_body(api.call("GET", read));
            EXPECT_TRUE(body == old_text || body == new_text) << differs(body, new_text);
            old_seen += body == old_text;
            new_seen += body == new_text;
            EXPECT_FALSE(api.exists("/ext/apps_data/web_server/upload_replace.journal"));
        }
        EXPECT_GT(old_seen, 0);
        EXPECT_GT(new_seen, 0);
        storage_fixture::log_take();
    });
}

// Journals written directly, as no replace leaves them (it writes its journal whole before the rename):
// only a whole journal whose source has the size it names finishes the replace; anything else is
// dropped with the old target and the source left as they were. The next read settles it, and the
// journal is gone after every row.
TEST(ApiStorage, OnlyAWholeJournalFinishesAReplace) {
    run([](RootApi& api) {
        const std::string journal = "/ext/apps_data/web_server/upload_replace.journal";
        const std::string target = "/ext/r/t.bin", part = "/ext/r/t.bin.part";
        const std::string old_text = "old", new_text = "fresh";
        const std::string whole = "5\n" + part + "\n" + target + "\n";
        const std::string dropped = "Dropping an unfinished replace journal";
        const std::string finished = "Finishing the replace of \"" + target + "\"";
        ASSERT_TRUE(storage_simply_mkdir(api.storage, "/ext/r"));
        ASSERT_TRUE(storage_simply_mkdir(api.storage, "/ext/apps_data"));
        ASSERT_TRUE(storage_simply_mkdir(api.storage, "/ext/apps_data/web_server"));
        struct Row {
            std::string name;
            std::string journal;
            std::string log;  // "" neither message
        };
        std::vector<Row> rows = {{"whole", whole, finished}};
        for (size_t cut = 0; cut < whole.size(); cut++) {
            rows.push_back({"cut after " + std::to_string(cut) + " bytes", whole.substr(0, cut), dropped});
        }
        for (const char* size : {"4", "6", "50"}) {
            rows.push_back({std::string("size ") + size, size + whole.substr(1), ""});
        }
        rows.push_back({"a byte after the last line", whole + "x", dropped});
        rows.push_back({"a line after the last", whole + "/ext/r/other\n", dropped});
        rows.push_back({"a NUL after the last line", whole + std::string(1, '\0'), dropped});
        rows.push_back({"a NUL and text after the last line", whole + std::string("\0x\n", 3), dropped});
        rows.push_back(
            {"a NUL inside the target", "5\n" + part + "\n/ext/r/t" + std::string(1, '\0') + ".bin\n", dropped});
        for (const Row& row : rows) {
            SCOPED_TRACE(row.name);
            api.write(target, old_text);
            api.write(part, new_text);
            api.write(journal, row.journal);
            storage_fixture::log_take();
            EXPECT_EQ(status_of(api.call("GET", "/api/storage/read?path=" + target)), 200);
            const std::string log = storage_fixture::log_take();
            EXPECT_FALSE(api.exists(journal));
            if (row.log == finished) {
                EXPECT_EQ(api.read(target), new_text);
                EXPECT_FALSE(api.exists(part));
            } else {
                EXPECT_EQ(api.read(target), old_text) << "the target stays";
                EXPECT_EQ(api.read(part), new_text) << "nothing was renamed";
            }
            for (const std::string& message : {dropped, finished}) {
                EXPECT_EQ(log.find(message) != std::string::npos, message == row.log) << message << "\n" << log;
            }
        }
        EXPECT_FALSE(api.exists("/ext/r/t"));
        EXPECT_FALSE(api.exists("/ext/r/other"));
    });
}

TEST(ApiAssets, UploadAndDelete) {
    run(
        [](RootApi& api) {
            const std::string up = "/api/assets/upload?application_name=";
            EXPECT_EQ(reply_body(api.post_body(up + "my_app-1.0&file=logo.png", "png")), kOk);
            EXPECT_EQ(api.read("/ext/user_assets/my_app-1.0/logo.png"), "png");
            EXPECT_EQ(reply_body(api.post_body(up + "my_app-1.0&file=logo.png", "png2")), kOk);
            EXPECT_EQ(api.read("/ext/user_assets/my_app-1.0/logo.png"), "png2");

            struct Case {
                std::string query;
                const char* body;
            };
            const Case cases[] = {
                {"my_app&file=..%2F..%2Fx", kOpenFailed},  // the library's path test
                {"my_app&file=..", kOpenFailed},
                {"my_app&file=a%5C..%5Cx", kOpenFailed},
                {"my_app&file=.", kBad},
                {"my_app&file=a%2F%2Fb", kBad},
                {"my_app&file=", kBad},
                {"my_app&file=c:x", kBad},
                {"..&file=x", kBad},
                {".&file=x", kBad},
                {"&file=x", kBad},
                {"a%2Fb&file=x", kBad},
                {"my_app", kBad},
                {"my_app&file=" + std::string(32, 'f'), kBad},  // does not fit 32 bytes
                {std::string(32, 'a') + "&file=x", kBad},
            };
            for (const Case& c : cases) {
                SCOPED_TRACE(c.query);
                EXPECT_EQ(reply_body(api.post_body(up + c.query, "data")), c.body);
            }
            EXPECT_EQ(reply_body(api.post_body("/api/assets/upload?file=x", "data")), kBad);
            EXPECT_FALSE(api.exists("/ext/user_assets/my_app"));
            EXPECT_FALSE(api.exists("/ext/x"));

            // Delete: the client's folder, only by a sound name.
            EXPECT_EQ(reply_body(api.call("DELETE", "/api/assets/upload")), kBad);
            for (const char* name : {"..", ".", "", "a%2Fb", "%2E%2E"}) {
                EXPECT_EQ(reply_body(api.call("DELETE", up + name)), kBad) << name;
            }
            EXPECT_TRUE(api.exists("/ext/user_assets/my_app-1.0/logo.png"));
            EXPECT_TRUE(api.exists("/ext/user_assets/keep/k.txt"));
            EXPECT_EQ(reply_body(api.call("DELETE", up + "my_app-1.0")), kOk);
            EXPECT_FALSE(api.exists("/ext/user_assets/my_app-1.0"));
            EXPECT_EQ(reply_body(api.call("DELETE", up + "my_app-1.0")), "{\"error\":\"Assets missing\"}\n");
            EXPECT_TRUE(api.exists("/ext/user_assets/keep/k.txt"));

            // Methods: GET is no route of the module; a longer rest is no upload.
            EXPECT_EQ(status_of(api.call("GET", up + "keep")), 405);
            EXPECT_EQ(status_of(api.post_body("/api/assets/upload/x?application_name=keep&file=y", "d")), 405);
            EXPECT_FALSE(api.exists("/ext/user_assets/keep/y"));
        },
        "mmd -i $DRIVE ::/user_assets ::/user_assets/keep && echo k > k.txt && mcopy -i $DRIVE k.txt "
        "::/user_assets/keep/ && rm k.txt");
}

}  // namespace
