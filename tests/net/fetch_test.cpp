// Downloads on the stack's loop interface in virtual time: the client's callbacks, the loader's
// results and files on the card, and the "fetch" command through a shell on a pipe.
#include <cli_registry.h>
#include <fetch_cli.h>
#include <fetch_client.h>
#include <fetch_loader.h>
#include <gtest/gtest.h>
#include <kelo_kernel.h>

#include <atomic>
#include <functional>
#include <string>
#include <vector>

#include "cli_session.h"
#include "host_command.h"
#include "net_fixture.h"

namespace {

using net_fixture::Peer;
using net_fixture::Step;

// The buffer starts at 262144 bytes and is cut to the count read, so a longer file would come back
// without its end.
std::string read_file(Storage* storage, const char* path) {
    std::string bytes(256 * 1024, '\0');
    size_t n = storage_simply_read_entire_file(storage, path, bytes.data(), bytes.size());
    bytes.resize(n);
    return bytes;
}

// --- The client -----------------------------------------------------------------------------------------

struct ClientRun {
    // The header callback assigns and the data callback appends: the head is expected in one call,
    // the body in any number of pieces.
    std::string head;
    std::string body;
    std::vector<std::string> errors;
    std::vector<FetchClientStatus> statuses;
};

// Runs one download to its end and leaves what the callbacks reported in r. The lambdas capture
// nothing, so that they convert to plain function pointers; r reaches them as the context and must
// outlive the client, which is freed here before returning.
void run_client(const char* url, ClientRun& r) {
    FetchClient* client = fetch_client_alloc();
    fetch_client_set_context(client, &r);
    fetch_client_set_callback_header(client, [](uint8_t* head, size_t size, void* context) {
        static_cast<ClientRun*>(context)->head.assign(reinterpret_cast<char*>(head), size);
    });
    fetch_client_set_callback_raw_data(client, [](uint8_t* data, size_t size, void* context) {
        static_cast<ClientRun*>(context)->body.append(reinterpret_cast<char*>(data), size);
    });
    fetch_client_set_callback_error(client, [](const char* message, void* context) {
        // The text is copied into a string, so r keeps it after the client is gone.
        static_cast<ClientRun*>(context)->errors.push_back(message);
    });
    fetch_client_set_callback_status(client, [](FetchClientStatus status, void* context) {
        static_cast<ClientRun*>(context)->statuses.push_back(status);
    });
    fetch_client_run(client, url);
    // fetch_client_run must return while the download is still going on, even for a URL that fails
    // at once; the result comes later through the callbacks.
    EXPECT_FALSE(fetch_client_is_processing_done(client));
    // At most 600 waits of 100 ms, that is 60 seconds of virtual time, far above the 6 second
    // pauses of the slowest peers below.
    for (int i = 0; i < 600 && !fetch_client_is_processing_done(client); i++) kelo_delay_ms(100);
    ASSERT_TRUE(fetch_client_is_processing_done(client));
    fetch_client_free(client);
}

TEST(FetchClient, ErrorPageBodyAndUnknownLength) {
    net_fixture::run([](Storage*) {
        // "no such x" is 9 bytes, matching Content-Length, so the body ends by its length.
        Peer not_found(8100, {{"HTTP/1.1 404 Not Found\r\nContent-Length: 9\r\n\r\nno such x"}});
        ClientRun r;
        run_client("http://127.0.0.1:8100/x", r);
        EXPECT_EQ(r.head, "HTTP/1.1 404 Not Found\r\nContent-Length: 9\r\n\r\n");
        EXPECT_EQ(r.body, "no such x");  // the client does not judge the status
        EXPECT_TRUE(r.errors.empty());
        // The 39 characters are two lines of 17 with their line ends, plus "User-"; the rest of
        // the agent line is left open. The request says HTTP/1.0 even though this peer answers
        // with 1.1.
        EXPECT_EQ(not_found.request().substr(0, 39), "GET /x HTTP/1.0\r\nHost: 127.0.0.1\r\nUser-");

        // 200 chunks without a length: progress every 96 chunks, all with total 0, then the end.
        std::vector<Step> steps = {{"HTTP/1.0 200 OK\r\n\r\n", 5}};
        // 200 steps of 100 bytes make the 20000 expected below.
        for (int i = 0; i < 200; i++) steps.push_back({std::string(100, static_cast<char>('a' + i % 26)), 2});
        Peer unknown(8101, steps);
        ClientRun u;
        run_client("http://127.0.0.1:8101/", u);
        EXPECT_TRUE(u.errors.empty());
        EXPECT_EQ(u.body.size(), 20000u);
        ASSERT_GE(u.statuses.size(), 2u);
        for (const FetchClientStatus& s : u.statuses) EXPECT_EQ(s.total_download_size, 0u);
        EXPECT_EQ(u.statuses.back().received_download_size, 20000u);
        // The first report must come before the end: a client that reported only once finished
        // would have 20000 here as well.
        EXPECT_LT(u.statuses.front().received_download_size, 20000u);
        EXPECT_GT(u.statuses.back().speed_bytes_per_sec, 0u);
    });
}

TEST(FetchClient, FailuresAreReportedOnce) {
    net_fixture::run([](Storage*) {
        // The head breaks off inside a header name, so the blank line that ends a head never
        // comes.
        Peer no_head(8102, {{"HTTP/1.1 200 OK\r\nContent-Le", 0, true}});
        Peer short_body(8103, {{"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc", 0, true}});
        // This peer and the next pause for 6000 ms, longer than the 5000 ms checked below. One
        // falls silent in the middle of the body, the other before any byte, and both must end in
        // the same timeout.
        Peer silent_head(8104, {{"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc", 6000}});
        Peer silent(8105, {{"", 6000}});
        Peer no_bundle(8106, {{"", 1000}});
        struct Case {
            const char* url;
            const char* error;
        };
        // Nothing listens on port 9, hence the refusal. The https case has a listening peer but no
        // bundle on the card, so it fails for want of the authorities and not of a connection.
        const Case cases[] = {
            {"http://127.0.0.1:8102/", "Connection closed before the response header"},
            {"http://127.0.0.1:8103/", "Connection closed after 3 of 10 bytes"},
            {"http://127.0.0.1:8104/", "Inactivity timeout"},
            {"http://127.0.0.1:8105/", "Inactivity timeout"},
            {"http://127.0.0.1:9/", "Connect to 127.0.0.1:9 failed: Connection refused"},
            {"http://user@127.0.0.1/", "Invalid URL"},
            {"https://127.0.0.1:8106/", "Failed to read CA certificate bundle"},
        };
        for (const Case& c : cases) {
            ClientRun r;
            const uint32_t start = kelo_get_tick();
            run_client(c.url, r);
            // ASSERT stops the test here when there is no error, because the next line reads
            // errors[0]. Two reports of one failure are wrong too.
            ASSERT_EQ(r.errors.size(), 1u) << c.url;
            EXPECT_EQ(r.errors[0], c.error) << c.url;
            // The std::string makes this compare text and not pointers. The lower bound catches a
            // client that gives up too early with the right message.
            if (std::string(c.error) == "Inactivity timeout") {
                EXPECT_GE(kelo_get_tick() - start, 5000u);
            }
        }
    });
}

// --- The loader -----------------------------------------------------------------------------------------

struct LoaderRun {
    std::vector<std::string> states;
    std::vector<FetchLoaderStatus> statuses;
    // -1 means that no result has come yet; download waits for a value of 0 or more. It is atomic
    // because the callback sets it while the test polls it.
    std::atomic<int> done{-1};
    int done_calls = 0;
};

// Runs one download through a loader of its own and returns the done status, or -1 if none came
// within 60 seconds. during, if given, is called once the download has started and may act on the
// loader, for example stop it. r must live until the loader is freed, as all three callbacks write
// to it.
int download(const char* url, const char* path, LoaderRun& r, const std::function<void(FetchLoader*)>& during = {}) {
    FetchLoader* loader = fetch_loader_alloc();
    fetch_loader_set_state_callback(
        loader,
        [](const KeloString* text, void* c) {
            static_cast<LoaderRun*>(c)->states.push_back(kelo_string_get_cstr(text));
        },
        &r);
    fetch_loader_set_status_callback(
        loader, [](const FetchLoaderStatus* s, void* c) { static_cast<LoaderRun*>(c)->statuses.push_back(*s); }, &r);
    fetch_loader_set_done_callback(
        loader,
        [](FetchLoaderDoneStatus status, void* c) {
            auto* run = static_cast<LoaderRun*>(c);
            // The count goes up before done is set, so whoever sees the result also sees the call
            // counted.
            run->done_calls++;
            run->done = status;
        },
        &r);
    EXPECT_TRUE(fetch_loader_run(loader, url, path));
    if (during) during(loader);
    for (int i = 0; i < 600 && r.done < 0; i++) kelo_delay_ms(100);
    // A second call of the done callback within these 10 ms would still be counted by the check
    // that follows.
    kelo_delay_ms(10);
    EXPECT_EQ(r.done_calls, 1);
    fetch_loader_free(loader);
    return r.done;
}

TEST(FetchLoader, ResultsAndFilesOnTheCard) {
    net_fixture::run([](Storage* storage) {
        const std::string body(3000, 'z');
        const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 3000\r\n\r\n";
        // An existing longer file is replaced, not appended to.
        ASSERT_TRUE(storage_simply_mkdir(storage, "/ext/dl"));
        const std::string old(5000, 'o');
        ASSERT_TRUE(storage_simply_write_entire_file(storage, "/ext/dl/a.bin", old.data(), old.size()));
        {
            // The body comes in two parts, 1000 bytes with the head and 2000 after a pause, so the
            // loader has to put them together in the file. If the old 5000 bytes were not cut,
            // read_file would return more than the 3000 of body.
            Peer ok(8110, {{head + body.substr(0, 1000), 50}, {body.substr(1000)}});
            LoaderRun r;
            EXPECT_EQ(download("http://127.0.0.1:8110/a.bin", "/ext/dl/a.bin", r), FetchLoaderDoneStatusSuccess);
            EXPECT_EQ(read_file(storage, "/ext/dl/a.bin"), body);
            ASSERT_FALSE(r.states.empty());
            EXPECT_EQ(r.states.front(), "Connecting to server...");
            ASSERT_FALSE(r.statuses.empty());
            EXPECT_EQ(r.statuses.back().received_download_size, 3000u);
            EXPECT_EQ(r.statuses.back().total_download_size, 3000u);
        }
        struct Case {
            std::vector<Step> steps;
            const char* path;
            const char* state;  // the last state text
        };
        const Case failures[] = {
            {{{"HTTP/1.1 404 Not Found\r\nContent-Length: 4\r\n\r\nnope"}},
             "/ext/dl/b.bin",
             "Error: HTTP status 404\r\n"},
            {{{"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc", 0, true}},
             "/ext/dl/c.bin",
             "Error: Connection closed after 3 of 10 bytes\r\n"},
            {{{"HTTP/1.1 200 OK\r\n", 0, true}},
             "/ext/dl/d.bin",
             "Error: Connection closed before the response header\r\n"},
            {{{"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc", 6000}},
             "/ext/dl/e.bin",
             "Error: Inactivity timeout\r\n"},
        };
        uint16_t port = 8111;
        for (const Case& c : failures) {
            Peer peer(port, c.steps);
            LoaderRun r;
            // The peer above has already taken port, so raising it here serves the next case: the
            // first uses 8111 for both peer and URL, the second 8112.
            const std::string url = "http://127.0.0.1:" + std::to_string(port++) + "/";
            EXPECT_EQ(download(url.c_str(), c.path, r), FetchLoaderDoneStatusFailure) << c.state;
            ASSERT_FALSE(r.states.empty());
            EXPECT_EQ(r.states.back(), c.state);
            // No failed download may leave a file, not even c.bin and e.bin, for which 3 of 10
            // body bytes had arrived.
            EXPECT_FALSE(storage_file_exists(storage, c.path)) << c.path;
        }

        // An alias is not a partition: refused before any connection.
        storage_fixture::log_take();
        LoaderRun refused;
        EXPECT_EQ(download("http://127.0.0.1:1/", "/data/x", refused), FetchLoaderDoneStatusFailure);
        // The log was also taken, and dropped, just before this download, so the text here holds
        // no lines from the earlier cases.
        const std::string log = storage_fixture::log_take();
        EXPECT_NE(log.find("[E][FetchFileSave] \x1b[0mFile path must be within /ext or /bkp: /data\r\n"),
                  std::string::npos)
            << log;
        EXPECT_NE(log.find("[E][FetchLoader] \x1b[0mFailed to open file /data/x\r\n"), std::string::npos) << log;
    });
}

TEST(FetchLoader, StopGivesAbortAndNoFile) {
    net_fixture::run([](Storage* storage) {
        std::vector<Step> steps = {{"HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n", 10}};
        // 100 steps of 1000 bytes, 100 ms apart, last about 10 seconds, so the stop after one
        // second falls in the middle of the body.
        for (int i = 0; i < 100; i++) steps.push_back({std::string(1000, 'q'), 100});
        Peer slow(8120, steps);
        LoaderRun r;
        int result = download("http://127.0.0.1:8120/big", "/ext/big.bin", r, [&](FetchLoader* loader) {
            kelo_delay_ms(1000);
            // The file must exist before the stop; otherwise its absence at the end would not show
            // that the abort removed it.
            EXPECT_TRUE(storage_file_exists(storage, "/ext/big.bin"));
            EXPECT_FALSE(fetch_loader_run(loader, "http://127.0.0.1:8120/", "/ext/other.bin"));  // already running
            fetch_loader_forced_done(loader);
            EXPECT_GE(r.done.load(), 0);  // ended within the stop's wait
        });
        EXPECT_EQ(result, FetchLoaderDoneStatusAbort);
        EXPECT_FALSE(storage_file_exists(storage, "/ext/big.bin"));
        EXPECT_FALSE(storage_file_exists(storage, "/ext/other.bin"));
    });
}

TEST(FetchLoader, HttpsWithTheCardsAuthorities) {
    net_fixture::run([](Storage* storage) {
        const std::string www = net_fixture::cert_dir() + "/www";
        // The shell's printf turns the \n it receives into a line end, giving the "over tls\n"
        // expected from the card.
        ASSERT_EQ(host_command("mkdir -p " + www + " && printf 'over tls\\n' > " + www + "/hello.txt").status, 0);
        const std::string ca = net_fixture::read_host_file(net_fixture::cert_dir() + "/ca.pem");
        ASSERT_TRUE(storage_simply_mkdir(storage, "/ext/apps_assets"));
        ASSERT_TRUE(storage_simply_mkdir(storage, "/ext/apps_assets/ca"));
        // The bundle goes to the path the client itself reads, which is what lets https start
        // here.
        ASSERT_TRUE(storage_simply_write_entire_file(storage, FETCH_CLIENT_CA_BUNDLE_PATH, ca.data(), ca.size()));
        // Both rounds use the same authority, file and URL; the certificate is the one thing that
        // changes, so it decides the result.
        for (const char* cert : {"localhost", "other"}) {
            net_fixture::TlsServer server(www, cert, "-tls1_3");
            ASSERT_TRUE(server.ready());
            // The relay gives the server's host port a fixed port, 8443, on the stack's side. It
            // is gone at the end of each round, so the next can use that port again.
            net_fixture::HostRelay relay(8443, server.port());
            LoaderRun r;
            const int result = download("https://127.0.0.1:8443/hello.txt", "/ext/hello.txt", r);
            if (std::string(cert) == "localhost") {
                EXPECT_EQ(result, FetchLoaderDoneStatusSuccess);
                EXPECT_EQ(read_file(storage, "/ext/hello.txt"), "over tls\n");
            } else {
                // A certificate for another name is refused.
                EXPECT_EQ(result, FetchLoaderDoneStatusFailure);
                std::string states;
                for (const std::string& state : r.states) states += state;
                EXPECT_NE(states.find("Error: TLS handshake failed"), std::string::npos) << states;
                // The first round left this file on the card, so its absence also shows that a
                // failed download does not keep an earlier copy.
                EXPECT_FALSE(storage_file_exists(storage, "/ext/hello.txt"));
            }
        }
    });
}

// --- The command ----------------------------------------------------------------------------------------

std::string fetch(cli_session::Session& s, const std::string& arguments) {
    // The arguments bring their own leading space; an empty string types the bare command. The
    // return value is the output up to the next prompt, which leaves the session ready for another
    // command.
    s.type("fetch" + arguments + "\r");
    return s.read_until("\r\n>: ", 30000);
}

TEST(FetchCommand, UsageConsoleFileAndErrors) {
    net_fixture::run([](Storage* storage) {
        CliRegistry* registry = cli_registry_alloc();
        cli_registry_add_command_ex(registry, "fetch", CliCommandFlagDefault, fetch_command, nullptr, 2048);
        cli_session::Session s(registry, cli_session::quiet_motd, nullptr, 8192);
        // The first prompt is read before any command, so that it cannot mix with the output of
        // the first fetch.
        s.read_until(">: ");
        std::string out = fetch(s, "");
        EXPECT_NE(out.find("Usage:\r\nfetch <url> [path] - url: http or https address with optional port; path: file "
                           "under /ext or /bkp to save the response in\r\n"),
                  std::string::npos)
            << out;

        // To the console, without a scheme: plain HTTP, control bytes shown as hexadecimal.
        {
            // The literal is split after \x09 because a hexadecimal escape takes in all
            // hexadecimal digits that follow: "\x09end" would begin with the single value 9e. The
            // t after \x07 is no such digit and needs no split.
            Peer peer(8130, {{"HTTP/1.0 200 OK\r\n\r\nbell\x07tab\x09"
                              "end\n"}});
            out = fetch(s, " 127.0.0.1:8130/t");
            EXPECT_NE(out.find("HTTP/1.0 200 OK\r\n\r\nbell [07] tab [09] end\n"), std::string::npos) << out;
            // rfind with position 0 looks only at the start, so 0 means that the request begins
            // with this line. The address typed had no scheme.
            EXPECT_EQ(peer.request().rfind("GET /t HTTP/1.0\r\n", 0), 0u);
        }
        // Into a file, with progress lines in B and kB.
        {
            const std::string body(5000, 'k');
            Peer peer(8131, {{"HTTP/1.1 200 OK\r\nContent-Length: 5000\r\n\r\n" + body}});
            out = fetch(s, " http://127.0.0.1:8131/k /ext/k.bin");
            EXPECT_NE(out.find("Downloaded: [100%]\x1b[0m [====================]"), std::string::npos) << out;
            // 5000 bytes are 4.88 units of 1024, shown as 4 because the fraction is dropped.
            EXPECT_NE(out.find("kB/s, 4kB/4kB"), std::string::npos) << out;
            EXPECT_NE(out.find("\x1b[32mFile successfully saved to /ext/k.bin\r\n"), std::string::npos) << out;
            EXPECT_EQ(read_file(storage, "/ext/k.bin"), body);
        }
        {
            Peer peer(8132, {{"HTTP/1.1 200 OK\r\nContent-Length: 2000\r\n\r\n" + std::string(2000, 's')}});
            out = fetch(s, " http://127.0.0.1:8132/s /ext/s.bin");
            // 2000 bytes are still shown in B, so the change to kB does not come at 1024.
            EXPECT_NE(out.find("kB/s, 2000B/2000B"), std::string::npos) << out;
        }
        // An error page saved to a file is a failure; the partial file goes.
        {
            Peer peer(8133, {{"HTTP/1.1 404 Not Found\r\nContent-Length: 4\r\n\r\nnope"}});
            out = fetch(s, " http://127.0.0.1:8133/n /ext/n.bin");
            // Two messages are expected: first the cause, then the file that could not be saved.
            EXPECT_NE(out.find("\x1b[31mError: \x1b[0mHTTP status 404\r\n"), std::string::npos) << out;
            EXPECT_NE(out.find("\x1b[31mError: Failed to save file to /ext/n.bin\r\n"), std::string::npos) << out;
            EXPECT_FALSE(storage_file_exists(storage, "/ext/n.bin"));
        }
        out = fetch(s, " http://127.0.0.1:9/ /ext/r.bin");
        EXPECT_NE(out.find("Error: \x1b[0mConnect to 127.0.0.1:9 failed: Connection refused\r\n"), std::string::npos)
            << out;
        EXPECT_FALSE(storage_file_exists(storage, "/ext/r.bin"));
        out = fetch(s, " http://127.0.0.1:9/ /data/r.bin");
        // A path outside /ext and /bkp fails at opening the file, so the message differs from the
        // one for a download that broke off.
        EXPECT_NE(out.find("\x1b[31mError: Failed to open file /data/r.bin\r\n"), std::string::npos) << out;
        // Ctrl-C ends a download; its partial file goes.
        {
            std::vector<Step> steps = {{"HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n", 10}};
            for (int i = 0; i < 100; i++) steps.push_back({std::string(1000, 'c'), 100});
            Peer peer(8135, steps);
            // Typed directly and not through fetch, which would wait for the prompt and leave no
            // chance to press Ctrl-C. The download would last about 10 seconds; the byte 3, which
            // a terminal sends for Ctrl-C, follows after one.
            s.type("fetch http://127.0.0.1:8135/ /ext/c.bin\r");
            s.read_for(1000);
            s.type("\x03");
            out = s.read_until("\r\n>: ", 30000);
            EXPECT_NE(out.find("\x1b[31mError: Failed to save file to /ext/c.bin\r\n"), std::string::npos) << out;
            EXPECT_FALSE(storage_file_exists(storage, "/ext/c.bin"));
        }
        // While nothing has arrived the spinner turns.
        {
            // The first step sends nothing and waits 1000 ms, which gives the spinner time for
            // more than one frame.
            Peer peer(8134, {{"", 1000}, {"HTTP/1.0 200 OK\r\n\r\nlate"}});
            out = fetch(s, " 127.0.0.1:8134/");
            EXPECT_NE(out.find("\rWaiting... |\rWaiting... /"), std::string::npos) << out;
            // Before the response is printed, the spinner's line is overwritten with blanks
            // between two carriage returns, so no rest of "Waiting..." stays beside the head.
            EXPECT_NE(out.find("\r                      \rHTTP/1.0 200 OK\r\n\r\nlate"), std::string::npos) << out;
        }
    });
}

}  // namespace
