/*
 * Runs the device program to its end in a child process, and reads plain files and files inside a
 * card image for the tests. The paths handed out lie in one temporary folder, made at the first
 * use and removed by a static destructor when the test process exits. Each run writes its output
 * to the same two files there, so the text is copied into the result before a later run overwrites
 * it.
 */
#include "device_run.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace {

struct TempRoot {
    std::filesystem::path path;
    TempRoot() {
        char pattern[] = "/tmp/vantrel-scenario-XXXXXX";
        path = mkdtemp(pattern);
    }
    ~TempRoot() { std::filesystem::remove_all(path); }
};

TempRoot& temp_root() {
    static TempRoot root;
    return root;
}

}  // namespace

std::string device_read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

uint64_t device_card_partition_offset(const std::string& image, int index) {
    std::ifstream in(image, std::ios::binary);
    unsigned char entry[16] = {};
    // The four 16-byte entries of an MBR partition table start at byte 446, so index 1 is read
    // from byte 462. A failed read leaves the zeroed entry, which gives offset 0.
    in.seekg(446 + 16 * index);
    in.read(reinterpret_cast<char*>(entry), sizeof(entry));
    // The start sector is little-endian: bytes 00 08 00 00 give sector 2048, which is byte
    // 1,048,576. The last byte is cast before its shift so that a value of 128 or more does not
    // reach the sign bit of an int.
    uint32_t lba = entry[8] | entry[9] << 8 | entry[10] << 16 | static_cast<uint32_t>(entry[11]) << 24;
    return static_cast<uint64_t>(lba) * 512;
}

std::string device_card_file(const std::string& state_dir, const std::string& path) {
    const std::string image = state_dir + "/card.img";
    const std::string command = "MTOOLS_SKIP_CHECK=1 mcopy -n -i " + image + "@@" +
                                std::to_string(device_card_partition_offset(image, 1)) + " ::" + path +
                                " - 2>/dev/null";
    std::string bytes;
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) return bytes;
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof(buffer), pipe)) > 0) bytes.append(buffer, n);
    // A failing mcopy may have written part of the file already, so its output is dropped.
    if (pclose(pipe) != 0) bytes.clear();
    return bytes;
}

std::string device_temp_path(const std::string& name) {
    static int n = 0;
    return (temp_root().path / (std::to_string(++n) + "-" + name)).string();
}

std::string device_new_state_dir() {
    static int n = 0;
    return (temp_root().path / ("state" + std::to_string(++n))).string();
}

DeviceRun device_run(const std::vector<std::string>& arguments) {
    std::string out = (temp_root().path / "stdout").string();
    std::string err = (temp_root().path / "stderr").string();
    pid_t pid = fork();
    if (pid == 0) {
        freopen(out.c_str(), "w", stdout);
        freopen(err.c_str(), "w", stderr);
        freopen("/dev/null", "r", stdin);
        std::vector<char*> argv;
        std::string program = VANTREL_DEVICE;
        argv.push_back(program.data());
        std::vector<std::string> copy = arguments;
        for (std::string& a : copy) argv.push_back(a.data());
        argv.push_back(nullptr);
        execv(program.c_str(), argv.data());
        // _exit skips the static destructors, so a child whose execv failed does not remove the
        // temporary folder its parent still uses.
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    DeviceRun run;
    // A device ended by a signal gets 128 plus its number, as in a shell: SIGKILL (9) gives 137.
    run.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    run.console = device_read_file(out);
    run.closing = device_read_file(err);
    return run;
}

std::vector<std::string> device_lines(const std::string& text) {
    std::vector<std::string> lines;
    std::string line;
    for (char c : text) {
        if (c == '\n') {
            lines.push_back(line);
            line.clear();
        } else if (c != '\r') {
            line += c;
        }
    }
    // Text without a final line end still yields its last line, while "a\n" gives just "a".
    if (!line.empty()) lines.push_back(line);
    return lines;
}
