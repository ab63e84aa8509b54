// The "matter" command end to end, in real time: the whole device with the USB cable's forward of
// port 23, a client on the host's loopback typing into the nested shell, the co-processor model's
// smart-home controller played through the control socket, and the card read back with mtools.
#include <device_session.h>
#include <gtest/gtest.h>
#include <loopback.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>

namespace {

// Works one device from two sides: a TCP client types into the shell and reads up to a marker,
// while the control socket plays the controller at the radio end. The order of steps matters,
// since commissioning needs the window that "comm" has opened. The effective declaration's name
// and the size and hash from the initialization frame are kept during the run, and compared with
// the card's files once the device has quit.
bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Collects the command's standard output in blocks of up to 4096 bytes. A pipe that cannot be
// opened gives an empty string, and the command's exit status is not passed on.
std::string host_output(const std::string& command) {
    std::string out;
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) return out;
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof(buffer), pipe)) > 0) out.append(buffer, n);
    pclose(pipe);
    return out;
}

std::string card_read(const std::string& state_dir, const std::string& path, const std::string& host) {
    std::string image = state_dir + "/card.img";
    // mtools takes "image@@offset" as a drive, with the offset in bytes, so the partition is read
    // in place without mounting the image.
    std::string drive = image + "@@" + std::to_string(device_card_partition_offset(image, 1));
    std::system(("MTOOLS_SKIP_CHECK=1 mcopy -o -i " + drive + " ::" + path + " " + host).c_str());
    // Binary mode keeps the bytes of a declaration unchanged. When no host file can be opened the
    // result is empty, which the callers' comparisons then report.
    std::ifstream in(host, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

TEST(MatterEndToEnd, TheMatterShellOverTcp) {
    std::string dir = device_booted_state_dir();
    uint16_t port = free_port();
    DeviceSessionOptions options;
    options.state_dir = dir;
    options.arguments = {"--time", "real", "--forward", "usb:23=" + std::to_string(port)};
    DeviceSession device(options);
    ASSERT_TRUE(device.connected());
    ASSERT_TRUE(device.send("run-until 60 Startup complete").ok);
    // Polls up to 150 times with 200 ms between, about 30 s, because in real time the device may
    // open port 23 some time after start-up completes.
    for (int i = 0; i < 150 && !contains(device.send("forwards").lines[0], "listening"); i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(200));

    LoopbackClient shell(port);
    ASSERT_TRUE(shell.connected());
    ASSERT_TRUE(contains(shell.read_until("\r\n>: "), "Firmware version: "));

    shell.send("matter\r\n");
    std::string banner = shell.read_until("matter>: ");
    EXPECT_TRUE(contains(banner, "Matter")) << banner;
    EXPECT_TRUE(contains(banner, "Switch: \x1b[31mOFF")) << banner;

    shell.send("switch on\r\n");
    std::string switched = shell.read_until("Switch: \x1b[32mON");
    EXPECT_TRUE(contains(switched, "Switch: \x1b[32mON")) << switched;

    shell.send("comm\r\n");
    std::string comm = shell.read_until(" seconds\r\n");
    EXPECT_TRUE(contains(comm, "Manual pairing code : ")) << comm;
    EXPECT_TRUE(std::regex_search(comm, std::regex(R"(Manual pairing code : \d{11}\r\n)"))) << comm;
    EXPECT_TRUE(std::regex_search(comm, std::regex(R"(QR code payload     : \S+\r\n)"))) << comm;
    EXPECT_TRUE(contains(comm, "Ready to pair for   : 900 seconds\r\n")) << comm;

    ASSERT_TRUE(device.send("controller commission ok").ok);
    std::string status = shell.read_until("Commissioning status: complete");
    EXPECT_TRUE(contains(status, "Commissioning status: complete")) << status;
    // The fabric count comes in a frame of its own after the status: ask until it has arrived.
    std::string fabrics;
    for (int i = 0; i < 20 && !contains(fabrics, "commissioned to 1 fabrics"); i++) {
        if (i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        shell.send("fabrics\r\n");
        // Two reads, because the first ends at the marker, just before the count; the second takes
        // in the rest of that line.
        fabrics = shell.read_until("commissioned to");
        fabrics += shell.read_until("\n");
    }
    EXPECT_TRUE(contains(fabrics, "device is commissioned to 1 fabrics")) << fabrics;

    // "cd" takes the whole argument as it stands: "dev" is the file's word, not the command's.
    shell.send("cd dev\r\n");
    std::string usage = shell.read_until("certification testing\r\n");
    EXPECT_TRUE(contains(usage, "available CDs:")) << usage;
    std::smatch effective;
    // Taken before "cd development" is typed, so it names the declaration that this run's stack
    // was started with.
    ASSERT_TRUE(std::regex_search(usage, effective, std::regex(R"(effective  CD : (\w+))"))) << usage;
    shell.send("cd development\r\n");
    std::string done = shell.read_until("both chips.");
    EXPECT_TRUE(contains(done, "Done. Please do a manual hardware reset of both chips.")) << done;

    // With the controller silent the request for pairing codes gets no answer, so "comm" has to
    // run into the service's time-out and print its error.
    ASSERT_TRUE(device.send("controller silent on").ok);
    shell.send("comm\r\n");
    std::string failed = shell.read_until("failed to enable commissioning", 15);
    EXPECT_TRUE(contains(failed, "\x1b[31mfailed to enable commissioning")) << failed;
    ASSERT_TRUE(device.send("controller silent off").ok);

    DeviceAnswer log = device.send("controller log");
    std::string frames;
    // Joined into one text so that a single search finds the initialization entry wherever it
    // stands in the log; the groups keep the declaration's size and its SHA-256.
    for (const std::string& line : log.lines) frames += line + "\n";
    std::smatch init;
    ASSERT_TRUE(std::regex_search(frames, init, std::regex(R"(Initialization hw \d+ code \S+ cd (\d+) bytes sha256 ([0-9a-f]{64}))")))
        << frames;

    // The first "exit" leaves the nested matter shell for the outer prompt, the second ends the
    // outer shell and with it the connection.
    shell.send("exit\r\n");
    shell.read_until("\r\n>: ");
    shell.send("exit\r\n");
    shell.read_until("never", 10);
    EXPECT_TRUE(shell.closed());
    // The device must have quit before the card image is read, so that the files are compared in
    // their final state.
    DeviceRun end = device.quit();
    EXPECT_EQ(end.exit_status, 0) << end.closing;

    EXPECT_EQ(card_read(dir, "/apps_data/matter/cd_selection.txt", dir + "/selection.txt").substr(0, 3), "dev");
    // The shell prints "development" where the file name has "dev"; other type names are used in
    // the file name as printed.
    std::string kind = effective[1].str() == "development" ? "dev" : effective[1].str();
    std::string cd = dir + "/cd.der";
    std::string declaration = card_read(dir, "/apps_assets/matter/cd-" + kind + ".der", cd);
    EXPECT_EQ(std::to_string(declaration.size()), init[1].str());
    // sha256sum prints 64 hex digits before the file name, so the first 64 characters are the hash
    // alone.
    EXPECT_EQ(host_output("sha256sum " + cd).substr(0, 64), init[2].str());
}

}  // namespace
