// The link's small clients against the co-processor model: the information record, the remote
// command line and the key backup client.
#include <chip_host.h>
#include <cli_intercom.h>
#include <crypto_backup.h>
#include <gtest/gtest.h>
#include <intercom.h>
#include <kelo_kernel.h>
#include <kelo_record.h>
#include <kelo_thread.h>
#include <pipe.h>
#include <sl_info.h>
#include <sl_info_i.h>

#include <cstring>

#include "link_fixture.h"

namespace {

using coproc::Direction;
using link_fixture::frames;
using link_fixture::log_take;
using link_fixture::wait_status;

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// ---- information record ----

std::vector<uint8_t> sl_frame(const std::string& key, const std::string& value, bool last) {
    // Zero filling ends a text shorter than its field with a NUL. A text as long as the field or
    // longer is cut to the field and leaves no NUL, so the reader has to bound it by itself.
    std::vector<uint8_t> frame(SL_INFO_FRAME_SIZE, 0);
    std::memcpy(frame.data(), key.data(), std::min<size_t>(key.size(), SL_INFO_TEXT_SIZE));
    std::memcpy(frame.data() + SL_INFO_TEXT_SIZE, value.data(), std::min<size_t>(value.size(), SL_INFO_TEXT_SIZE));
    frame[2 * SL_INFO_TEXT_SIZE] = last ? 1 : 0;
    return frame;
}

// Holds copies of both texts, so a list gathered through collect stays usable whatever becomes of
// the pointers the callback was given.
struct Pair {
    std::string key, value;
    bool last;
};

// Appends and never clears. A test that passes the same vector to two calls therefore sees the
// entries of both, which is how an entry delivered by a NotReady call would show up.
void collect(const char* key, const char* value, bool is_last, void* context) {
    static_cast<std::vector<Pair>*>(context)->push_back({key, value, is_last});
}

// Frames go straight into sl_info_rx, so no link has to be up. Five are fed in: three are
// accepted, one is a byte short and one comes after the end of the list.
TEST(SlInfo, ListIsReadyOnlyAfterTheLastFrameAndTheFirstKeyWins) {
    link_fixture::run([](Intercom*) {
        SlInfo* info = sl_info_alloc();
        const char* value = nullptr;
        auto a = sl_frame("sl_wifi_mac", "first", false);
        sl_info_rx(a.data(), a.size(), info);
        EXPECT_EQ(sl_info_get_value(info, "sl_wifi_mac", &value), SlInfoStatusNotReady);
        std::vector<Pair> pairs;
        // This call must hand out nothing: pairs is not cleared afterwards, and the later size
        // check of 3 would fail if the first frame were delivered here already.
        EXPECT_EQ(sl_info_get_values(info, collect, &pairs), SlInfoStatusNotReady);

        auto wrong_size = sl_frame("sl_x", "y", true);
        wrong_size.pop_back();
        sl_info_rx(wrong_size.data(), wrong_size.size(), info);
        EXPECT_EQ(sl_info_get_dropped_frames(info), 1u);

        // Text that fills its field without a NUL is cut at 128 characters.
        auto b = sl_frame("sl_wifi_mac", "second", false);
        // A repeated key is accepted as an entry of its own. A lookup by key returns "first",
        // while the walk over the list shows "second" at index 1.
        sl_info_rx(b.data(), b.size(), info);
        std::vector<uint8_t> c(SL_INFO_FRAME_SIZE, 'k');
        c[2 * SL_INFO_TEXT_SIZE] = 1;
        sl_info_rx(c.data(), c.size(), info);
        EXPECT_TRUE(contains(log_take(), "Data ready"));

        ASSERT_EQ(sl_info_get_value(info, "sl_wifi_mac", &value), SlInfoStatusOk);
        EXPECT_STREQ(value, "first");
        EXPECT_EQ(sl_info_get_value(info, "sl_ble_mac", &value), SlInfoStatusNotFound);
        ASSERT_EQ(sl_info_get_values(info, collect, &pairs), SlInfoStatusOk);
        ASSERT_EQ(pairs.size(), 3u);
        EXPECT_EQ(pairs[1].value, "second");
        EXPECT_EQ(pairs[2].key, std::string(128, 'k'));
        EXPECT_EQ(pairs[2].value, std::string(128, 'k'));
        EXPECT_FALSE(pairs[0].last);
        EXPECT_TRUE(pairs[2].last);

        // Nothing changes once complete.
        auto late = sl_frame("sl_late", "x", true);
        sl_info_rx(late.data(), late.size(), info);
        EXPECT_EQ(sl_info_get_value(info, "sl_late", &value), SlInfoStatusNotFound);
        // One drop for the short frame and one for the late frame make 2. The repeated key and the
        // text without a NUL are not counted.
        EXPECT_EQ(sl_info_get_dropped_frames(info), 2u);
    });
}

// The flag alone ends a list. No count or terminating empty frame is needed, so a first frame that
// carries the flag is both the start and the end.
TEST(SlInfo, OneFlaggedFrameIsAListOfOne) {
    link_fixture::run([](Intercom*) {
        SlInfo* info = sl_info_alloc();
        auto only = sl_frame("sl_nwp_firmware", "9.9", true);
        sl_info_rx(only.data(), only.size(), info);
        std::vector<Pair> pairs;
        ASSERT_EQ(sl_info_get_values(info, collect, &pairs), SlInfoStatusOk);
        ASSERT_EQ(pairs.size(), 1u);
        EXPECT_TRUE(pairs[0].last);
    });
}

// Starts the hook on a thread of its own and returns without joining it, so the caller can open
// the record and wait for the link while the hook is still at work.
void run_hook(void (*hook)()) {
    KeloThread* thread = kelo_thread_alloc_ex(
        "Hook thread", 1024,
        [](void* context) -> int32_t {
            // The lambda has to be free of captures to serve as a plain thread callback, so the
            // hook's address travels as the context and is cast back here.
            reinterpret_cast<void (*)()>(context)();
            return 0;
        },
        reinterpret_cast<void*>(hook));
    kelo_thread_start(thread);
}

TEST(SlInfo, TheHookCollectsTheModelsList) {
    coproc::Config config;
    // The duplicate goes in at index 1, behind the default entry for the same key at index 0.
    // Placed at index 0 it would win the lookup, and the loop over the defaults below would fail.
    config.sl_info.insert(config.sl_info.begin() + 1, {"sl_nwp_firmware", "shadowed"});
    link_fixture::run(config, {}, [](Intercom* intercom) {
        run_hook(sl_info_on_system_start);
        SlInfo* info = static_cast<SlInfo*>(kelo_record_open(SL_INFO_RECORD));
        ASSERT_TRUE(wait_status(intercom, IntercomStatusOk, 2100));
        kelo_delay_ms(20);
        const char* value = nullptr;
        // Walks the default list and not config.sl_info, because the latter also holds the
        // "shadowed" value, which a lookup must never return.
        for (const auto& [key, expected] : coproc::Config::default_sl_info()) {
            ASSERT_EQ(sl_info_get_value(info, key.c_str(), &value), SlInfoStatusOk) << key;
            EXPECT_EQ(value, expected) << key;
        }
        std::vector<Pair> pairs;
        ASSERT_EQ(sl_info_get_values(info, collect, &pairs), SlInfoStatusOk);
        // The seven default properties and the inserted duplicate: lookups hide the duplicate, but
        // the full list still carries it.
        EXPECT_EQ(pairs.size(), 8u);
        EXPECT_EQ(pairs[1].value, "shadowed");
        std::string log = log_take();
        EXPECT_TRUE(contains(log, "Waiting for data..."));
        EXPECT_TRUE(contains(log, "Data ready"));
        kelo_record_close(SL_INFO_RECORD);
    });
}

// ---- remote command line ----

int g_cli_record;

// Plain pointers without ownership. The local end stays with the test for typing and reading; the
// remote end belongs to the service's side once it is spawned, and is closed by it on detach if
// the spawn asked for that.
struct Shell {
    CliIntercom* service;
    PipeSide* local;   // the terminal's end
    PipeSide* remote;  // the end handed to the service
};

// Starts the service (with a stand-in command registry record) once the link is up.
CliIntercom* start_cli_intercom(Intercom* intercom) {
    // EXPECT and not ASSERT, since a fatal assertion returns without a value and so cannot be used
    // in a function that returns one. A link that fails to come up is reported, and the function
    // goes on.
    EXPECT_TRUE(wait_status(intercom, IntercomStatusOk, 2100));
    // Only the address of g_cli_record stands behind this record; the tests put nothing in it. It
    // is created before the service thread starts, so it exists from the service's first step on.
    kelo_record_create("cli", &g_cli_record);
    KeloThread* service = kelo_thread_alloc_service("CliIntercomSrv", 2048, cli_intercom_srv, nullptr);
    kelo_thread_start(service);
    return static_cast<CliIntercom*>(kelo_record_open(CLI_INTERCOM_RECORD));
}

// The default for close_on_detach is what lets a test read PipeStateBroken on the local end as
// proof that the service has let go of the shell.
Shell spawn_shell(Intercom* intercom, bool close_on_detach = true) {
    Shell shell{};
    shell.service = start_cli_intercom(intercom);
    PipeSideBundle pipe = pipe_alloc(1024, 1);
    shell.local = pipe.alices_side;
    shell.remote = pipe.bobs_side;
    EXPECT_EQ(cli_intercom_spawn(shell.service, shell.remote, close_on_detach), CliIntercomSpawnStatusOk);
    return shell;
}

// Waits first so that the service and the model can exchange their frames, then takes what has
// arrived. Bytes that come later stay in the pipe for the next call, so tests also use this to
// clear the banner away. A settle time of 0 takes only what is already there.
std::string read_all(PipeSide* side, uint32_t settle_ms = 20) {
    kelo_delay_ms(settle_ms);
    std::string text;
    // Asks for exactly the number of bytes reported as available, so the receive has no reason to
    // wait for more, and an empty pipe ends the loop.
    while (size_t n = pipe_bytes_available(side)) {
        std::string chunk(n, '\0');
        pipe_receive(side, chunk.data(), n);
        text += chunk;
    }
    return text;
}

void type(PipeSide* side, const std::string& text) { pipe_send(side, text.data(), text.size()); }

// Returns every payload since the trace began, the spawn included. To look at one action only,
// take the size before it and index from there.
std::vector<std::vector<uint8_t>> cli_payloads(Direction direction) {
    std::vector<std::vector<uint8_t>> out;
    for (const auto& f : frames(direction, IntercomChannelIdCli)) out.push_back(f.payload());
    return out;
}

TEST(CliIntercom, ReachesTheModelsShellAndEndsWithIt) {
    link_fixture::run([](Intercom* intercom) {
        Shell shell = spawn_shell(intercom);
        std::string banner = read_all(shell.local);
        EXPECT_TRUE(contains(banner, "Network co-processor shell")) << banner;
        EXPECT_TRUE(contains(banner, "nwp> "));
        EXPECT_TRUE(coproc::cli_shell_open());

        type(shell.local, "echo hello there\r");
        EXPECT_TRUE(contains(read_all(shell.local), "hello there\r\nnwp> "));
        type(shell.local, "version\r");
        EXPECT_TRUE(contains(read_all(shell.local), "1.4.2-model"));

        type(shell.local, "exit\r");
        cli_intercom_join(shell.service);  // returns once the co-processor's Disconnect is handled
        EXPECT_FALSE(coproc::cli_shell_open());
        // No settling is needed after the join, because the shell is over and nothing more can
        // arrive. The text written before the detach must still be readable although the other end
        // is closed.
        EXPECT_TRUE(contains(read_all(shell.local, 0), "bye"));
        EXPECT_EQ(pipe_state(shell.local), PipeStateBroken);  // closed on detach
        // Status bytes on the wire: Spawn 0x00 first; the shell's Disconnect 0x40 came back.
        auto sent = cli_payloads(Direction::ToCoproc);
        ASSERT_FALSE(sent.empty());
        EXPECT_EQ(sent[0], std::vector<uint8_t>{0x00});
        auto received = cli_payloads(Direction::FromCoproc);
        EXPECT_EQ(received.back(), std::vector<uint8_t>{0x40});
        // The next shell opens at once.
        PipeSideBundle again = pipe_alloc(256, 1);
        // A detach has to free the channel completely: a leftover of the first shell would turn
        // this answer into ChannelTaken.
        EXPECT_EQ(cli_intercom_spawn(shell.service, again.bobs_side, true), CliIntercomSpawnStatusOk);
    });
}

TEST(CliIntercom, WritesAreSplitIntoDataFramesOf63) {
    link_fixture::run([](Intercom* intercom) {
        Shell shell = spawn_shell(intercom);
        read_all(shell.local);
        // Counted after the banner has been read, so the Spawn frame falls before this mark and
        // only the typed text comes after it.
        size_t before = cli_payloads(Direction::ToCoproc).size();
        type(shell.local, std::string(200, 'x'));
        kelo_delay_ms(20);
        auto sent = cli_payloads(Direction::ToCoproc);
        ASSERT_EQ(sent.size(), before + 4);
        // 200 bytes are 3 * 63 + 11. Each payload has one status byte in front, so the sizes are
        // 64, 64, 64 and 12, with status 0x80 | 63 = 0xBF for the full frames and 0x80 | 11 = 0x8B
        // for the rest.
        const size_t sizes[] = {63, 63, 63, 11};
        for (size_t i = 0; i < 4; i++) {
            const auto& frame = sent[before + i];
            ASSERT_EQ(frame.size(), sizes[i] + 1);
            EXPECT_EQ(frame[0], 0x80 | sizes[i]);
        }
    });
}

TEST(CliIntercom, SecondSpawnIsRefusedAndJoinWithoutShellReturns) {
    link_fixture::run([](Intercom* intercom) {
        CliIntercom* service = start_cli_intercom(intercom);
        cli_intercom_join(service);  // no shell: returns at once
        PipeSideBundle first = pipe_alloc(256, 1), second = pipe_alloc(256, 1);
        EXPECT_EQ(cli_intercom_spawn(service, first.bobs_side, false), CliIntercomSpawnStatusOk);
        EXPECT_EQ(cli_intercom_spawn(service, second.bobs_side, false), CliIntercomSpawnStatusChannelTaken);
        // The refused spawn must leave the running shell alone: its pipe stays open and the model
        // still has its shell.
        EXPECT_EQ(pipe_state(first.alices_side), PipeStateOpen);
        EXPECT_TRUE(coproc::cli_shell_open());
    });
}

TEST(CliIntercom, ClosingTheLocalEndSendsDisconnect) {
    link_fixture::run([](Intercom* intercom) {
        Shell shell = spawn_shell(intercom);
        read_all(shell.local);
        // Taken before the close, so the 150 ms cover both the service noticing the closed pipe
        // and the frame going out. The subtraction is unsigned: a last frame older than the close
        // would give a huge number and fail as well.
        uint64_t closed_at = link_fixture::now_ms();
        pipe_close(shell.local);
        cli_intercom_join(shell.service);
        auto sent = frames(Direction::ToCoproc, IntercomChannelIdCli);
        ASSERT_FALSE(sent.empty());
        EXPECT_EQ(sent.back().payload(), std::vector<uint8_t>{0x40});
        EXPECT_LE(sent.back().time_ns / 1000000u - closed_at, 150u);
        EXPECT_FALSE(coproc::cli_shell_open());
    });
}

// Puts a frame on the receive side of the serial port without the model taking part, so payloads
// can be sent that the model would not produce. The first byte is the status byte. The short delay
// gives the receiving side time to handle the frame before the caller checks.
void inject_cli(const std::vector<uint8_t>& payload) {
    IntercomFrame frame;
    // The whole structure goes over the wire and not just the used part, so the bytes after the
    // payload need a defined value.
    std::memset(&frame, 0, sizeof(frame));
    intercom_frame_fill(&frame, IntercomChannelIdCli, payload.data(), payload.size());
    chip_serial_host_receive(1, reinterpret_cast<const uint8_t*>(&frame), sizeof(frame));
    kelo_delay_ms(2);
}

TEST(CliIntercom, DataWithoutAShellIsDroppedAndBadFramesAreRefused) {
    link_fixture::run([](Intercom* intercom) {
        CliIntercom* service = start_cli_intercom(intercom);
        kelo_delay_ms(10);
        // Empties the log, so the search for a single message below does not meet lines from the
        // start-up.
        log_take();
        inject_cli({0x85, 'a', 'b', 'c', 'd', 'e'});
        inject_cli({0x83, 'f', 'g', 'h'});
        // 5 + 3 data bytes; the status bytes 0x85 and 0x83 are not counted.
        EXPECT_EQ(cli_intercom_get_dropped_bytes(service), 8u);
        std::string log = log_take();
        size_t first = log.find("Dropping data from the co-processor: no remote shell");
        ASSERT_NE(first, std::string::npos) << log;
        EXPECT_EQ(log.find("Dropping data", first + 1), std::string::npos) << "logged once";

        // The upper two bits of the status byte are the type (0x00 Spawn, 0x40 Disconnect, 0x80
        // Data) and the lower six the length, hence the limit of 63. 0x85 announces 5 bytes and
        // needs a payload of 6, but comes with 3 here. Five frames are sent and four are counted.
        const std::vector<uint8_t> violations[] = {
            {0x00},            // a Spawn from the co-processor is not served, but is not a violation
            {0xC0},            // type 3
            {0x41, 'x'},       // Disconnect with a length
            {0x85, 'a', 'b'},  // size is not length + 1
            {0x80},            // Data without bytes
        };
        for (const auto& v : violations) inject_cli(v);
        EXPECT_EQ(cli_intercom_get_dropped_frames(service), 4u);
        EXPECT_TRUE(contains(log_take(), "Invalid frame dropped: status 0xC0, size 1"));

        // With a shell, such a frame's five bytes reach the pipe.
        PipeSideBundle pipe = pipe_alloc(256, 1);
        ASSERT_EQ(cli_intercom_spawn(service, pipe.bobs_side, true), CliIntercomSpawnStatusOk);
        read_all(pipe.alices_side);
        inject_cli({0x85, 'v', 'w', 'x', 'y', 'z'});
        EXPECT_EQ(read_all(pipe.alices_side), "vwxyz");
    });
}

TEST(CliIntercom, ALinkErrorEndsTheShell) {
    link_fixture::run([](Intercom* intercom) {
        Shell shell = spawn_shell(intercom);
        read_all(shell.local);
        // Set only after the banner has been read, so the shell opens over a working link and it
        // is the typed line that runs into the fault.
        coproc::fault_set(coproc::Fault::CtsHighAfterFrame, 1);
        type(shell.local, "help\r");
        // The model sends no Disconnect here, so this join returns only if the service ends the
        // shell itself on the link error. By then the link's status must already show the timeout.
        cli_intercom_join(shell.service);
        EXPECT_EQ(link_fixture::status(intercom), IntercomStatusErrorTimeout);
        std::string log = log_take();
        EXPECT_TRUE(contains(log, "Intercom lost sync, signaling death")) << log;
        EXPECT_EQ(pipe_state(shell.local), PipeStateBroken);
    });
}

// ---- key backup ----

std::string g_output;

// Appends because output comes in pieces. A progress line that a terminal would overwrite after
// the carriage return stays in the string, so early and final progress can both be found later.
void capture_output(const char* data, size_t size, void*) { g_output.append(data, size); }

std::vector<uint8_t> pattern(uint8_t seed) {
    std::vector<uint8_t> area(CRYPTO_BACKUP_AREA_SIZE);
    // i * 31 repeats every 256 bytes, which would make all 512-byte chunks alike; adding i / 512
    // tells them apart, so a swapped or repeated chunk shows. With seed 7, area[0] is 7 and
    // area[512] is 8.
    for (size_t i = 0; i < area.size(); i++) area[i] = static_cast<uint8_t>(i * 31 + seed + i / 512);
    return area;
}

// The command is the first four bytes of a payload, lowest byte first: 2, 0, 0, 0 gives 2. Every
// frame on the channel has to be at least that long.
std::vector<uint32_t> backup_commands(Direction direction) {
    std::vector<uint32_t> out;
    for (const auto& f : frames(direction, IntercomChannelIdCryptoBackup)) {
        auto p = f.payload();
        out.push_back(static_cast<uint32_t>(p[0] | (p[1] << 8) | (p[2] << 16) | (p[3] << 24)));
    }
    return out;
}

TEST(CryptoBackup, ReadsTheWholeAreaAndWritesItBack) {
    link_fixture::run([](Intercom* intercom) {
        ASSERT_TRUE(wait_status(intercom, IntercomStatusOk, 2100));
        g_output.clear();
        kelo_thread_set_stdout_callback(capture_output, nullptr);

        std::vector<uint8_t> original = coproc::user_data();
        CryptoBackup* backup = crypto_backup_alloc();
        std::vector<uint8_t> area(CRYPTO_BACKUP_AREA_SIZE);
        // Results are kept in variables and judged only once the output callback is removed. An
        // ASSERT at this point would leave the function with the callback still set and its report
        // caught in g_output.
        bool read = crypto_backup_read_area(backup, area.data());
        std::vector<uint8_t> fresh = pattern(7);
        bool written = crypto_backup_write_area(backup, fresh.data());
        std::vector<uint8_t> after_write = coproc::user_data();
        std::vector<uint8_t> again(CRYPTO_BACKUP_AREA_SIZE);
        bool read_again = crypto_backup_read_area(backup, again.data());
        crypto_backup_free(backup);
        kelo_thread_set_stdout_callback(nullptr, nullptr);  // failure reports go to this thread's output

        ASSERT_TRUE(read) << g_output;
        EXPECT_EQ(area, original);
        EXPECT_TRUE(contains(g_output, "\rProgress: 100% \r\n")) << g_output;
        // Requests: init, read, deinit; every one 524 bytes.
        std::vector<uint32_t> commands = backup_commands(Direction::ToCoproc);
        ASSERT_GE(commands.size(), 3u);
        // One read request brings the whole area. Only the first three commands are compared,
        // since the write and the second read have added theirs to the same trace.
        EXPECT_EQ(std::vector<uint32_t>(commands.begin(), commands.begin() + 3), (std::vector<uint32_t>{2, 0, 3}));
        for (const auto& f : frames(Direction::ToCoproc, IntercomChannelIdCryptoBackup)) EXPECT_EQ(f.size(), 524);

        ASSERT_TRUE(written) << g_output;
        EXPECT_EQ(after_write, fresh);
        EXPECT_TRUE(contains(g_output, "\rProgress: 2%, write: 0 bytes "));
        EXPECT_TRUE(contains(g_output, "\rProgress: 100%, write: 20480 bytes\r\n"));
        ASSERT_TRUE(read_again);
        EXPECT_EQ(again, fresh);
    });
}

TEST(CryptoBackup, ANackOnTheSecondChunkStopsTheWriteButNotTheDeinit) {
    // The empty braces keep the default configuration. The 2 lets the first write through and has
    // the second one refused.
    link_fixture::run({}, {{coproc::Fault::NackWrite, 2}}, [](Intercom* intercom) {
        ASSERT_TRUE(wait_status(intercom, IntercomStatusOk, 2100));
        g_output.clear();
        kelo_thread_set_stdout_callback(capture_output, nullptr);
        CryptoBackup* backup = crypto_backup_alloc();
        std::vector<uint8_t> fresh = pattern(3);
        bool written = crypto_backup_write_area(backup, fresh.data());
        kelo_thread_set_stdout_callback(nullptr, nullptr);  // failure reports go to this thread's output
        EXPECT_FALSE(written);
        EXPECT_TRUE(contains(g_output, "\x1b[31mError: User data write failed\r\n\x1b[0m")) << g_output;
        EXPECT_FALSE(contains(g_output, "Progress: 100%"));
        // init, wipe, two writes, deinit
        EXPECT_EQ(backup_commands(Direction::ToCoproc), (std::vector<uint32_t>{2, 4, 1, 1, 3}));
        std::vector<uint8_t> area = coproc::user_data();
        // The first chunk was acknowledged and stays. With seed 3 a written second chunk would
        // begin with 4, so the 0 checked next can only come from the wipe.
        EXPECT_TRUE(std::equal(fresh.begin(), fresh.begin() + 512, area.begin()));
        EXPECT_EQ(area[512], 0) << "wiped, not written";
        crypto_backup_free(backup);
    });
}

// The command lies at offset 0 and the data size at offset 8; everything else is zero. size can be
// set to build a payload of the wrong length, but must be at least 12 to hold both fields.
void inject_backup(uint32_t cmd, uint32_t data_size, size_t size = sizeof(CryptoBackupEvent)) {
    std::vector<uint8_t> payload(size, 0);
    std::memcpy(payload.data(), &cmd, 4);
    std::memcpy(payload.data() + 8, &data_size, 4);
    IntercomFrame frame;
    std::memset(&frame, 0, sizeof(frame));
    intercom_frame_fill(&frame, IntercomChannelIdCryptoBackup, payload.data(), payload.size());
    chip_serial_host_receive(1, reinterpret_cast<const uint8_t*>(&frame), sizeof(frame));
    kelo_delay_ms(2);
}

TEST(CryptoBackup, FramesOutsideARunOrOutsideTheProtocolAreDropped) {
    link_fixture::run([](Intercom* intercom) {
        ASSERT_TRUE(wait_status(intercom, IntercomStatusOk, 2100));
        CryptoBackup* backup = crypto_backup_alloc();
        kelo_delay_ms(10);
        inject_backup(CryptoBackupCmdRead, 513);    // more than a chunk
        inject_backup(CryptoBackupCmdAsk, 0, 100);  // wrong size
        inject_backup(CryptoBackupCmdNwpInit, 0);   // not an answer
        EXPECT_EQ(crypto_backup_get_dropped_frames(), 3u);
        crypto_backup_free(backup);
        inject_backup(CryptoBackupCmdAsk, 0);  // after the run: the client is gone
        // The counter outlives the client: it is read without a handle, and the frame after the
        // free adds to the three from before.
        EXPECT_EQ(crypto_backup_get_dropped_frames(), 4u);
        EXPECT_TRUE(contains(log_take(), "Frame dropped: no run"));
    });
}

}  // namespace
