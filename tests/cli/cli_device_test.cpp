// The main commands, the storage command and the co-processor commands in shells over pipes, on the
// storage service over a card image and the link with the co-processor model, in virtual time.
// Files are checked afterwards in the card image with the host's tools.
#include <cli.h>
#include <cli_commands.h>
#include <cli_intercom.h>
#include <coproc_host.h>
#include <crypto_backup.h>
#include <crypto_backup_cli.h>
#include <intercom.h>
#include <kelo_hal_interrupt.h>
#include <kelo_hal_nvm.h>
#include <kelo_hal_serial_control.h>
#include <kelo_kernel.h>
#include <kelo_log.h>
#include <kelo_record.h>
#include <kelo_thread.h>
#include <power.h>
#include <sl_info.h>
#include <storage_cli.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "ble.h"
#include "cli_session.h"
#include "storage_fixture.h"

// The power service as the storage command uses it: a reboot request is recorded.
static std::atomic<int> g_reboots{0};
extern "C" void power_reboot(Power*, PowerRebootMode) { g_reboots++; }
// What the updater behind "factory_reset" asks (no test here starts an update session).
extern "C" void power_get_info(Power*, PowerInfo* info) { *info = PowerInfo{}; }
extern "C" bool power_is_usb_connected(Power*) { return false; }
// Factory reset's BLE step (no BLE service runs here, so its record never exists).
extern "C" bool ble_forget(Ble*) { return false; }

namespace {

const std::string kPrompt = "\r\n>: ";
// Gives the "loader" record an address to hold; the number itself is not used.
int g_loader = 0;

// The context is itself the function to call, cast to a pointer by run(). This lets a start-up
// function without arguments serve as a thread body.
int32_t run_hook(void* context) {
    reinterpret_cast<void (*)()>(context)();
    return 0;
}

struct World {
    bool link = false;  // the co-processor model, the link and its clients
};

// The registry of the tests: the commands under test, as the start-up hook registers them.
CliRegistry* make_registry() {
    CliRegistry* r = cli_registry_alloc();
    cli_registry_add_command(r, "device_info", CliCommandFlagParallelSafe, cli_command_device_info, nullptr);
    cli_registry_add_command(r, "sysctl", CliCommandFlagParallelSafe, cli_command_sysctl, nullptr);
    // The two flags together let the command run beside others but not twice at once: a second
    // session that types sl_cli while the first is in it is refused. The cast is needed because
    // C++ turns the OR of two enum values into an integer.
    cli_registry_add_command(r, "sl_cli", CliCommandFlag(CliCommandFlagParallelSafe | CliCommandFlagExclusive),
                             cli_command_sl_cli, nullptr);
    cli_registry_add_command_ex(r, "crypto_backup", CliCommandFlagDefault, crypto_backup_cli_command, nullptr, 4096);
    cli_registry_add_command_ex(r, "storage", CliCommandFlagDefault, storage_command, nullptr, 2048);
    cli_registry_add_command_ex(r, "log", CliCommandFlagDefault, cli_command_log, nullptr, 2048);
    cli_registry_add_command_ex(r, "top", CliCommandFlagDefault, cli_command_top, nullptr, 2048);
    cli_registry_add_command_ex(r, "echo", CliCommandFlagDefault, cli_command_echo, nullptr, 2048);
    cli_registry_add_command_ex(r, "free", CliCommandFlagDefault, cli_command_free, nullptr, 2048);
    cli_registry_add_command_ex(r, "uptime", CliCommandFlagDefault, cli_command_uptime, nullptr, 2048);
    return r;
}

// Storage on a card, the "cli" and "loader" records, optionally the link; body gets the card. False
// when the test ran in a child process instead (checks after the run are then skipped).
bool run(const World& world, const storage_fixture::Card& card, const std::function<void()>& body) {
    return storage_fixture::run(card, [&](Storage*) {
        kelo_record_create("loader", &g_loader);
        CliRegistry* registry = make_registry();
        // Has to come before body() runs, because the tests fetch their registry through this
        // record with cli().
        kelo_record_create(RECORD_CLI, registry);
        if (world.link) {
            kelo_hal_serial_control_init();
            kelo_hal_interrupt_init();
            coproc::attach(coproc::Config{});
            kelo_thread_start(kelo_thread_alloc_service("IntercomSrv", 2048, intercom_srv, nullptr));
            kelo_thread_start(kelo_thread_alloc_service("CliIntercomSrv", 2048, cli_intercom_srv, nullptr));
            // The hook runs on a thread of its own while this one waits for its outcome below. It
            // is joined before it is freed, so body() starts with the hook finished.
            KeloThread* hook =
                kelo_thread_alloc_ex("Hook thread", 1024, run_hook, reinterpret_cast<void*>(sl_info_on_system_start));
            kelo_thread_start(hook);
            // The link is up once the remote command line's record exists; the information list follows.
            kelo_record_open(CLI_INTERCOM_RECORD);
            kelo_record_close(CLI_INTERCOM_RECORD);
            SlInfo* info = static_cast<SlInfo*>(kelo_record_open(SL_INFO_RECORD));
            const char* value = nullptr;
            // Polls about once a millisecond, for some 5 s at most, and leaves at the first status
            // other than NotReady. If the value never comes, body() still runs and the test's own
            // checks on the text show it.
            for (int i = 0; i < 5000 && sl_info_get_value(info, "sl_wifi_mac", &value) == SlInfoStatusNotReady; i++) {
                kelo_delay_ms(1);
            }
            kelo_record_close(SL_INFO_RECORD);
            kelo_thread_join(hook);
            kelo_thread_free(hook);
        }
        body();
    });
}

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// The exit status is dropped here, so a failed command shows up only as text that does not match.
// Where the status matters, the tests call storage_fixture::host themselves.
std::string host_output(const std::string& command) { return storage_fixture::host(command).output; }

// sha256sum prints 64 hex digits and then the file name. Just the digits are kept, so that two
// files under different paths can be compared.
std::string sha256_of(const std::string& path) {
    std::string out = host_output("sha256sum " + path);
    return out.substr(0, 64);
}

// The stream is a temporary that closes at the end of its statement, so the file is complete when
// the path is returned. Binary mode keeps random bytes as they are.
std::string write_temp(const std::string& dir, const std::string& name, const std::string& bytes) {
    std::string path = dir + "/" + name;
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
}

// The standard fixes the sequence of mt19937, so the same seed gives the same bytes on each run
// and a failure can be repeated.
std::string random_bytes(size_t size, unsigned seed) {
    std::mt19937 generator(seed);
    std::string bytes(size, 0);
    for (char& c : bytes) c = static_cast<char>(generator() & 0xFF);
    return bytes;
}

// Sends bytes from a thread of its own, as a transport does, so the session can answer meanwhile.
struct Writer {
    PipeSide* pipe;
    std::string bytes;
    KeloThread* thread = nullptr;
    // The thread receives this object's address and reads pipe and bytes from it. Both are
    // therefore set before the thread starts, and the object has to stay where it is until the
    // destructor has joined the thread.
    Writer(PipeSide* side, std::string data) : pipe(side), bytes(std::move(data)) {
        thread = kelo_thread_alloc_ex("Writer", 2048, body, this);
        kelo_thread_start(thread);
    }
    // Leaving the scope of a Writer waits until pipe_send has returned. A test has to read the
    // session's output before that point if the session needs its output taken to go on.
    ~Writer() {
        kelo_thread_join(thread);
        kelo_thread_free(thread);
    }
    static int32_t body(void* context) {
        auto* self = static_cast<Writer*>(context);
        pipe_send(self->pipe, self->bytes.data(), self->bytes.size());
        return 0;
    }
};

// The download side of read_chunks: answers every prompt with one byte and collects the blocks.
std::string download(cli_session::Session& s, const std::string& path, size_t block, size_t* prompts) {
    // The command first prints the size, then asks once for each block. A file of 2500 bytes with
    // a block of 1000 gives three prompts and reads of 1000, 1000 and 500 bytes; an empty file
    // gives no prompt at all.
    s.type("storage read_chunks " + path + " " + std::to_string(block) + "\r");
    s.read_until("Size: ", 2000);
    std::string size_line = s.read_until("\r\n", 2000);
    // The text still ends in a line break here; stoul stops at the first character that is not a
    // digit.
    size_t size = std::stoul(size_line);
    std::string data;
    *prompts = 0;
    while (data.size() < size) {
        std::string prompt = s.read_until("\r\nReady?\r\n", 5000);
        // A prompt that does not come within the timeout ends the loop with the data short, so the
        // caller's comparison fails and the test does not hang.
        if (!contains(prompt, "Ready?")) break;
        (*prompts)++;
        s.type("k");
        // Blocks are read by count and not up to a marker, because the file's bytes may hold any
        // sequence, the prompt's included. The last block is cut to what is left.
        data += s.read_exact(std::min(block, size - data.size()));
    }
    s.read_until(kPrompt);
    return data;
}

CliRegistry* cli() { return static_cast<CliRegistry*>(kelo_record_open(RECORD_CLI)); }

TEST(StorageCommand, ChunkedUploadAndDownloadOfARandomFile) {
    storage_fixture::Card card = storage_fixture::make_card(storage_fixture::Layout::Normal);
    const std::string original = random_bytes(100 * 1024, 7);
    std::string temp = write_temp(card.dir, "original.bin", original);
    if (!run({}, card, [&] {
            cli_session::Session s(cli(), cli_session::quiet_motd, nullptr, 4096);
            s.read_until(">: ");
            s.type("storage write_chunk /ext/blob.bin " + std::to_string(original.size()) + "\r");
            EXPECT_TRUE(contains(s.read_until("Ready\r\n"), "Ready\r\n"));
            {
                Writer writer(s.client(), original);
                // Compared for equality, so this also shows that none of the uploaded bytes were
                // echoed or taken as a command: the prompt is the next thing the shell prints. The
                // Writer sends meanwhile from its own thread.
                EXPECT_EQ(s.read_until(kPrompt, 60000), kPrompt);
            }
            size_t prompts = 0;
            std::string back = download(s, "/ext/blob.bin", 1000, &prompts);
            // Rounds up: 102400 bytes in blocks of 1000 are 102 full blocks and one of 400, so 103
            // prompts.
            EXPECT_EQ(prompts, (original.size() + 999) / 1000);
            EXPECT_TRUE(back == original) << back.size();
            s.type("storage md5 /ext/blob.bin\r");
            std::string md5 = s.read_until(kPrompt);
            // The host hashes its own copy of the original, so the device's digest is checked
            // against another implementation. The first 32 characters of md5sum's output are the
            // digest.
            EXPECT_TRUE(contains(md5, host_output("md5sum " + temp).substr(0, 32) + "\r\n")) << md5;
            kelo_record_close(RECORD_CLI);
        }))
        return;
    std::string copied = card.dir + "/copied.bin";
    // In mtools, "image@@offset" names the file system that starts at that byte of the image, and
    // MTOOLS_SKIP_CHECK turns off its geometry checks. Reading with the host's tools also finds an
    // error that the device would make alike in writing and reading.
    storage_fixture::Command mcopy = storage_fixture::host("MTOOLS_SKIP_CHECK=1 mcopy -n -i " + card.image + "@@" +
                                                           std::to_string(card.ext_offset) + " ::/blob.bin " + copied);
    ASSERT_EQ(mcopy.status, 0) << mcopy.output;
    EXPECT_EQ(sha256_of(copied), sha256_of(temp));
}

TEST(StorageCommand, ChunkCountsPiecesAndAStalledUploadClosesItsFile) {
    storage_fixture::Card card = storage_fixture::make_card(storage_fixture::Layout::Normal);
    if (!run({}, card, [&] {
            cli_session::Session s(cli(), cli_session::quiet_motd, nullptr, 4096);
            s.read_until(">: ");
            // 2500 bytes, then two more commands: exactly 2500 bytes are taken.
            s.type("storage write_chunk /ext/a.bin 2500\r");
            s.read_until("Ready\r\n");
            // Data and the next command go out in one burst. Taking one byte too many would cut
            // into "echo", and one too few would leave an 'a' in front of it; either way the
            // command would not run as typed.
            s.type(std::string(2500, 'a') + "echo after\r");
            EXPECT_TRUE(contains(s.read_until("after\r\n" + kPrompt), "after\r\n")) << "the bytes after the count";
            size_t prompts = 0;
            EXPECT_EQ(download(s, "/ext/a.bin", 1000, &prompts), std::string(2500, 'a'));
            EXPECT_EQ(prompts, 3u);
            // Fewer bytes than announced: the transfer ends after 30 s without input, the file is closed
            // (another writer gets it) and the bytes of the short piece are not written.
            s.type("storage write_chunk /ext/a.bin 2000\r");
            s.read_until("Ready\r\n");
            uint32_t start = kelo_get_tick();
            s.type(std::string(1500, 'b'));
            // The timeout of 40 s has to stay above the 30 s of inactivity, or the read would give
            // up before the upload does.
            std::string out = s.read_until(kPrompt, 40000);
            uint32_t waited = kelo_get_tick() - start;
            EXPECT_EQ(out, kPrompt);
            EXPECT_GE(waited, STORAGE_CLI_CHUNK_INACTIVITY_MS);
            // The upper bound shows that the wait is counted from about the last byte received and
            // ends within a second of the limit.
            EXPECT_LT(waited, STORAGE_CLI_CHUNK_INACTIVITY_MS + 1000);
            s.type("storage stat /ext/a.bin\r");
            // Uploads append to the file. Of the 1500 bytes sent, one full piece of 1024 was
            // written and the other 476 were dropped, so the size is 2500 + 1024 = 3524.
            EXPECT_TRUE(contains(s.read_until(kPrompt), "File, size: 3524b\r\n"));
            // The single byte also goes to the end of the file, so the card must finally hold 2500
            // times 'a', 1024 times 'b' and one 'c', 3525 bytes in all.
            s.type("storage write_chunk /ext/a.bin 1\r");
            EXPECT_TRUE(contains(s.read_until("Ready\r\n", 2000), "Ready"));
            s.type("c");
            s.read_until(kPrompt);
            kelo_record_close(RECORD_CLI);
        }))
        return;
    EXPECT_EQ(storage_fixture::mtype(card, true, "/a.bin"), std::string(2500, 'a') + std::string(1024, 'b') + "c");
}

TEST(StorageCommand, UsageListingsAndRefusals) {
    storage_fixture::Card card = storage_fixture::make_card(storage_fixture::Layout::Normal);
    if (!run({}, card, [&] {
            // The counter is global, so a count left by an earlier test in the same process has to
            // go before the check at the end.
            g_reboots = 0;
            cli_session::Session s(cli(), cli_session::quiet_motd, nullptr, 4096);
            s.read_until(">: ");
            s.type("storage\r");
            std::string usage = s.read_until(kPrompt);
            EXPECT_TRUE(contains(usage,
                                 "Usage:\r\nstorage <cmd> <path> <args>\r\nThe path must start with /bkp or /ext\r\n"
                                 "Cmd list:\r\n\twrite_chunk\t - read data from cli"));
            EXPECT_TRUE(contains(usage, "\tlist\t\t - list files and dirs\r\n"));
            EXPECT_TRUE(contains(usage, "\ttimestamp\t - last modification timestamp\r\n"));
            EXPECT_TRUE(contains(usage, "\tmkfs\t\t - create filesystem, path must be \"/\"\r\n"));
            s.type("storage nope /ext\r");
            EXPECT_TRUE(contains(s.read_until(kPrompt), "Usage:\r\n"));
            s.type("storage list /\r");
            EXPECT_EQ(s.read_until(kPrompt), "storage list /\r\n\t[D] bkp\r\n\t[D] ext\r\n" + kPrompt);
            s.type("storage mkdir \"/ext/a dir\"\r");
            s.read_until(kPrompt);
            s.type("storage write \"/ext/a dir/t.txt\"\r");
            s.read_until("Ctrl+C.\r\n");
            // Ctrl-C ends the input and is not stored: the tree below lists the file with 2 bytes,
            // and the host reads just "hi" from the card.
            s.type("hi\x03");
            EXPECT_EQ(s.read_until(kPrompt), "hi\r\n" + kPrompt);
            s.type("storage tree /ext\r");
            std::string tree = s.read_until(kPrompt);
            EXPECT_TRUE(contains(tree, "\t[D] /ext/a dir\r\n\t[F] /ext/a dir/t.txt 2b\r\n")) << tree;
            s.type("storage read \"/ext/a dir/t.txt\"\r");
            EXPECT_TRUE(contains(s.read_until(kPrompt), "Size: 2\r\nhi\r\n"));
            s.type("storage list /nowhere\r");
            EXPECT_TRUE(contains(s.read_until(kPrompt), "Storage error: invalid name/path\r\n"));
            s.type("storage mkfs /ext\r");
            s.read_until("(y/n)?\r\n");
            // Keys other than an answer are skipped, so 'x' is ignored and 'y' confirms. The
            // command is refused all the same, since mkfs accepts only "/" as its path.
            s.type("xy");
            EXPECT_TRUE(contains(s.read_until(kPrompt), "Storage error: invalid name/path\r\n"));
            s.type("storage format /ext\r");
            s.read_until("(y/n)?\r\n");
            // Again the first key is ignored; the capital letter counts as a no.
            s.type("qN");
            EXPECT_EQ(s.read_until(kPrompt), "Cancelled.\r\n" + kPrompt);
            s.type("storage format /ext\r");
            s.read_until("(y/n)?\r\n");
            s.type("q\x03");  // Ctrl-C answers no
            EXPECT_EQ(s.read_until(kPrompt), "Cancelled.\r\n" + kPrompt);
            // Neither the refused mkfs nor the two cancelled formats may have asked for a restart.
            EXPECT_EQ(g_reboots.load(), 0);
            kelo_record_close(RECORD_CLI);
        }))
        return;
    storage_fixture::Command typed = storage_fixture::host("MTOOLS_SKIP_CHECK=1 mtype -i " + card.image + "@@" +
                                                           std::to_string(card.ext_offset) + " '::/a dir/t.txt'");
    EXPECT_EQ(typed.output, "hi");
}

TEST(StorageCommand, ExtractsAGzipArchiveMadeByTar) {
    storage_fixture::Card card = storage_fixture::make_card(storage_fixture::Layout::Normal);
    std::string tree = card.dir + "/tree";
    // The steps are chained with &&, so the one status checked below covers the making of the
    // files, the archive and the copy to the card. Random bytes hardly compress, which gives the
    // unpacker a different kind of data from the short text.
    storage_fixture::Command made = storage_fixture::host(
        "mkdir -p " + tree + "/sub && printf 'alpha' > " + tree + "/a.txt && head -c 5000 /dev/urandom > " + tree +
        "/sub/b.bin && tar -C " + tree + " -czf " + card.dir + "/t.tgz a.txt sub && MTOOLS_SKIP_CHECK=1 mcopy -i " +
        card.image + "@@" + std::to_string(card.ext_offset) + " " + card.dir + "/t.tgz ::/t.tgz");
    ASSERT_EQ(made.status, 0) << made.output;
    if (!run({}, card, [&] {
            cli_session::Session s(cli(), cli_session::quiet_motd, nullptr, 4096);
            s.read_until(">: ");
            s.type("storage extract /ext/t.tgz /ext/out\r");
            std::string out = s.read_until(kPrompt, 20000);
            EXPECT_TRUE(contains(out, "Unpacking to /ext/out\r\n")) << out;
            EXPECT_TRUE(contains(out, "\tF a.txt\r\n")) << out;
            // Accepts a directory entry with or without its closing slash.
            EXPECT_TRUE(contains(out, "\tD sub/\r\n") || contains(out, "\tD sub\r\n")) << out;
            EXPECT_TRUE(contains(out, "Decompression success in ")) << out;
            s.type("storage md5 /ext/out/sub/b.bin\r");
            std::string md5 = s.read_until(kPrompt);
            // The digest is taken from the source file on the host, not from the archive, so
            // packing and unpacking are covered together.
            EXPECT_TRUE(contains(md5, host_output("md5sum " + tree + "/sub/b.bin").substr(0, 32))) << md5;
            s.type("storage extract /ext/none.tgz /ext/out\r");
            EXPECT_TRUE(contains(s.read_until(kPrompt), "Failed to open archive\r\n"));
            kelo_record_close(RECORD_CLI);
        }))
        return;
    EXPECT_EQ(storage_fixture::mtype(card, true, "/out/a.txt"), "alpha");
}

// A full pipe must cost the log its lines and never block whoever is logging. The test leaves one
// session unread, logs heavily, and watches through a second session that the rest of the system
// keeps its pace.
TEST(LogCommand, AReaderThatStopsReadingNeverHoldsTheLog) {
    storage_fixture::Card card = storage_fixture::make_card(storage_fixture::Layout::Normal);
    run({}, card, [&] {
        cli_session::Session logger(cli(), cli_session::quiet_motd, nullptr, 1024);
        cli_session::Session other(cli(), cli_session::quiet_motd, nullptr, 8192);
        logger.read_until(">: ");
        other.read_until(">: ");
        logger.type("log ?\r");
        EXPECT_TRUE(contains(logger.read_until(kPrompt),
                             "<log trace> — system traces including <log debug> (may impact "
                             "system performance)\r\n"));
        logger.type("log debug\r");
        EXPECT_TRUE(contains(logger.read_until("Press CTRL+C to stop...\r\n"), "Current log level: debug\r\n"));
        // The logger's reader goes quiet for 10 s while this thread logs and the other session runs top.
        other.type("top 500\r");
        uint32_t start = kelo_get_tick();
        int lines = 0;
        std::string tops;
        while (kelo_get_tick() - start < 10000) {
            kelo_log_print_format(KeloLogLevelDebug, "Test", "line %d of a busy system", lines++);
            // Only the second session is read in this loop, which keeps its pipe moving. The
            // logger's output stays where it is until the loop has ended.
            if (lines % 50 == 0) tops += other.read_for(20);
        }
        size_t refreshes = 0;
        for (size_t at = tops.find("Threads: "); at != std::string::npos; at = tops.find("Threads: ", at + 1)) {
            refreshes++;
        }
        // One refresh each 500 ms makes about 20 in 10 s; 18 leaves room for the edges. Were the
        // logging to wait for the quiet reader, far fewer would appear.
        EXPECT_GE(refreshes, 18u);
        other.type("\x03");
        other.read_until(kPrompt);
        // Reading again: what fitted, then the count of what was dropped, then new lines.
        std::string streamed = logger.read_for(500);
        kelo_log_print_format(KeloLogLevelDebug, "Test", "after the pause");
        streamed += logger.read_for(200);
        EXPECT_TRUE(contains(streamed, "log lines dropped]")) << streamed.size();
        EXPECT_TRUE(contains(streamed, "after the pause\r\n"));
        logger.type("\x03");
        std::string end = logger.read_until(kPrompt);
        EXPECT_TRUE(contains(end, "log lines were dropped")) << end;
        // The debug level holds only while the command runs; ending it with Ctrl-C has to bring
        // back the info level.
        EXPECT_EQ(kelo_log_get_level(), KeloLogLevelInfo);
        kelo_record_close(RECORD_CLI);
    });
}

TEST(MainCommands, SmallCommandsAndDebugMode) {
    storage_fixture::Card card = storage_fixture::make_card(storage_fixture::Layout::Normal);
    run({}, card, [&] {
        cli_session::Session s(cli(), cli_session::quiet_motd, nullptr, 4096);
        s.read_until(">: ");
        s.type("echo  two  spaces\r");
        // One space separates the command from its arguments and the rest is passed on untouched:
        // of the two spaces typed before "two" one remains, and the two inside the text both stay.
        EXPECT_EQ(s.read_until(kPrompt), "echo  two  spaces\r\n two  spaces\r\n" + kPrompt);
        s.type("uptime\r");
        std::string uptime = s.read_until(kPrompt);
        EXPECT_TRUE(contains(uptime, "Uptime: 00d 00h 00m ")) << uptime;
        s.type("free\r");
        std::string free_text = s.read_until(kPrompt);
        for (const char* line : {"Free heap size: ", "Total heap size: ", "Minimum heap size: ", "Maximum heap block: ",
                                 "Pool free: ", "Maximum pool block: "}) {
            EXPECT_TRUE(contains(free_text, line)) << line;
        }
        s.type("top 0\r");
        std::string top = s.read_until(kPrompt);
        // With an interval of 0 the table is printed once and the prompt returns, so the escape
        // sequence that moves the cursor to the top left must not appear.
        EXPECT_FALSE(contains(top, "\x1b[1;1H"));
        EXPECT_TRUE(
            contains(top, "AppID             Name                 State       Prio  Stack start  Stack  Stack Min"));
        EXPECT_TRUE(contains(top, "StorageSrv"));
        // Clears the flag first, so that the part below starts with debug mode off whatever ran
        // before.
        kelo_hal_nvm_reset_flag(KeloHalNvmFlagDebug);
        s.type("sysctl debug x\r");
        EXPECT_EQ(s.read_until(kPrompt),
                  "sysctl debug x\r\nsysctl debug: illegal option -- x\r\nusage: sysctl debug <1|0>" + kPrompt);
        s.type("sysctl debug 1\r");
        EXPECT_TRUE(contains(s.read_until(kPrompt), "Debug enabled."));
        s.type("help\r");
        std::string help = s.read_until(kPrompt);
        // These two commands are not in make_registry(): they appear in the help once debug mode
        // is on and are gone again after "sysctl debug 0" below.
        EXPECT_TRUE(contains(help, "gpio ") && contains(help, "otp "));
        s.type("gpio en_audio 2\r");
        EXPECT_EQ(s.read_until(kPrompt), "gpio en_audio 2\r\nUsage:\r\ngpio <pin_name> <0|1>\t - Set gpio value\r\n"
                                         "Pins: en_back_disp, en_front_disp, en_audio" +
                                             kPrompt);
        // Four hex digits are two bytes, fewer than the four of a header, so the command is
        // refused before it asks anything.
        s.type("otp program otp2 1337\r");
        EXPECT_TRUE(contains(s.read_until(kPrompt), "Error: Data too short for OTP header (min 4 bytes)\r\n"));
        // The bytes are 13 37 02 01. The first two are read with the low byte first, giving
        // 0x3713, then come index 2 and version 1. The target's name is accepted in capitals as
        // well as in small letters.
        s.type("otp program OTP2 13370201\r");
        std::string otp = s.read_until("y/n\r\n");
        EXPECT_TRUE(contains(otp, "OTP header validated: magic=0x3713, index=2, version=1\r\n")) << otp;
        // The header was valid, so this answer is what keeps the data from being written.
        s.type("n");
        EXPECT_TRUE(contains(s.read_until(kPrompt), "\r\nCancelled."));
        // The same header names index 2, so the mismatch with otp3 ends the command without a
        // question.
        s.type("otp program otp3 13370201\r");
        EXPECT_TRUE(
            contains(s.read_until(kPrompt), "Error: OTP index mismatch - data contains index 2, but writing to OTP3"));
        s.type("sysctl debug 0\r");
        EXPECT_TRUE(contains(s.read_until(kPrompt), "Debug disabled."));
        s.type("help\r");
        EXPECT_FALSE(contains(s.read_until(kPrompt), "gpio "));
        kelo_record_close(RECORD_CLI);
    });
}

TEST(CoprocCommands, DeviceInfoAndTheRemoteShell) {
    storage_fixture::Card card = storage_fixture::make_card(storage_fixture::Layout::Normal);
    run({.link = true}, card, [&] {
        cli_session::Session s(cli(), cli_session::quiet_motd, nullptr, 4096);
        cli_session::Session second(cli(), cli_session::quiet_motd, nullptr, 4096);
        s.read_until(">: ");
        second.read_until(">: ");
        s.type("device_info\r");
        std::string info = s.read_until(kPrompt);
        EXPECT_TRUE(contains(info, "name                          : DAVO Dav\r\n"));
        EXPECT_TRUE(contains(info, "sl_wifi_mac                   : 02:91:70:00:00:01\r\n"));
        EXPECT_TRUE(contains(info, "sl_intercom_status            : ok\r\n"));
        s.type("sl_cli\r");
        EXPECT_TRUE(contains(s.read_until("Type help for the commands.\r\n"), "Network co-processor shell"));
        // The first session is still inside the remote shell at this point, which is what makes
        // the refusal come.
        second.type("sl_cli\r");
        EXPECT_TRUE(contains(second.read_until(kPrompt), "can only be run once"));
        s.type("echo over the link\r");
        EXPECT_TRUE(contains(s.read_until("over the link\r\n", 2000), "over the link\r\n"));
        s.type("exit\r");
        EXPECT_TRUE(contains(s.read_until(kPrompt, 3000), "bye\r\n"));
        // Shows that the session is back in the local shell and takes commands again after the
        // remote one has ended.
        s.type("echo local\r");
        EXPECT_TRUE(contains(s.read_until(kPrompt), "local\r\n"));
        kelo_record_close(RECORD_CLI);
    });
}

TEST(CoprocCommands, KeyBackupCreateVerifyRefuseAndRemove) {
    storage_fixture::Card card = storage_fixture::make_card(storage_fixture::Layout::Normal);
    std::vector<uint8_t> area;
    if (!run({.link = true}, card, [&] {
            cli_session::Session s(cli(), cli_session::quiet_motd, nullptr, 4096);
            s.read_until(">: ");
            s.type("crypto_backup\r");
            EXPECT_EQ(s.read_until(kPrompt),
                      "crypto_backup\r\nUsage:\r\ncrypto_backup <cmd> <args>\r\nCmd list:\r\n"
                      "\tcreate\t\t - create user_data NWP\r\n\tremove\t\t - remove user_data NWP\r\n"
                      "\trestore\t\t - restore user_data NWP\r\n\tverify\t\t - verify user_data NWP\r\n" +
                          kPrompt);
            // The backup partition is read-only until it is unlocked.
            s.type("crypto_backup create\r");
            EXPECT_TRUE(contains(s.read_until(kPrompt, 60000), "Error: Failed to create to /bkp/crypto_backup.bin"));
            s.type("sysctl debug 1\r");
            s.read_until(kPrompt);
            s.type("sysctl storage_bkp_unlock 1\r");
            EXPECT_TRUE(contains(s.read_until(kPrompt), "Backup storage unlocked."));
            // The returned text is dropped: the call serves to empty the captured log, so that the
            // later search for "File already exists" covers just what follows.
            storage_fixture::log_take();
            s.type("crypto_backup create\r");
            std::string created = s.read_until(kPrompt, 60000);
            EXPECT_TRUE(
                contains(created, "\x1b[32mData successfully created to /bkp/crypto_backup.bin\r\n\x1b[0mRET: 0\r\n"))
                << created;
            s.type("crypto_backup verify\r");
            EXPECT_TRUE(
                contains(s.read_until(kPrompt, 60000), "Data verification successful to /bkp/crypto_backup.bin"));
            // An existing backup is not overwritten: the second create returns 1, where the first
            // returned 0, and gives its reason in the log.
            s.type("crypto_backup create\r");
            EXPECT_TRUE(contains(s.read_until(kPrompt, 60000), "RET: 1\r\n"));
            EXPECT_TRUE(contains(storage_fixture::log_take(), "File already exists"));
            // The command answers with a warning and returns 1. The backup has to survive it,
            // because the host copies the file off the card at the end.
            s.type("crypto_backup remove\r");
            EXPECT_TRUE(
                contains(s.read_until(kPrompt), "may result in the device not functioning properly.\r\n\x1b[0mRET: 1"));
            // Copied out while the model is still running, for the comparison on the host after
            // run() has returned.
            area = coproc::user_data();
            s.type("sysctl debug 0\r");
            s.read_until(kPrompt);
            kelo_record_close(RECORD_CLI);
        }))
        return;
    std::string copied = card.dir + "/backup.bin";
    storage_fixture::Command mcopy =
        storage_fixture::host("MTOOLS_SKIP_CHECK=1 mcopy -n -i " + card.image + "@@" + std::to_string(card.bkp_offset) +
                              " ::/crypto_backup.bin " + copied);
    ASSERT_EQ(mcopy.status, 0) << mcopy.output;
    std::string model = write_temp(card.dir, "area.bin", std::string(area.begin(), area.end()));
    EXPECT_EQ(area.size(), CRYPTO_BACKUP_AREA_SIZE);
    // cmp returns 0 only for files of the same length and content, so the backup must be the plain
    // area, with no header or padding around it.
    EXPECT_EQ(storage_fixture::host("cmp " + copied + " " + model).status, 0);
}

}  // namespace
