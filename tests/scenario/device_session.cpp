/*
 * Starts a device on a state folder, connects to its control socket and exchanges commands and
 * answers with it until it ends. The constructor forks the program and retries the connection
 * until it succeeds, the device exits or the start time runs out. Each send writes bytes and then
 * reads one answer, and bytes that arrive beyond that answer stay buffered for the next one.
 * Console and closing text go to files, which are read back once the process has been reaped, so
 * they are available from wait() or quit() and not before.
 */
#include "device_session.h"

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace {

// Wall-time guards against a hung device, never a measure of speed: a loaded host under the sanitizers
// may take minutes for a long run, and ctest's own limit per test still ends a real hang.
constexpr int kAnswerTimeoutMs = 10 * 60 * 1000;
constexpr int kStartTimeoutMs = 3 * 60 * 1000;

int connect_to(const std::string& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The path and its terminating zero must both fit into sun_path; a longer one counts as a
    // failed connection instead of being cut.
    if (path.size() >= sizeof(address.sun_path)) return -1;
    memcpy(address.sun_path, path.c_str(), path.size() + 1);
    // Close-on-exec keeps a device started later from inheriting this connection, which would hold
    // it open after the test closes its own end.
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

bool write_all(int fd, const std::string& bytes) {
    size_t at = 0;
    while (at < bytes.size()) {
        // send may take just part of the bytes, hence the loop. MSG_NOSIGNAL turns a closed peer
        // into an error return, where SIGPIPE would end the whole test binary.
        ssize_t n = send(fd, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
        if (n <= 0) return false;
        at += static_cast<size_t>(n);
    }
    return true;
}

// Reaps the child and collects its result. waitpid has no time-out of its own, so it is polled
// every 5 ms up to the deadline.
DeviceRun finish(int pid, const std::string& out, const std::string& err) {
    int status = 0;
    DeviceRun run;
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(kAnswerTimeoutMs);
    int done = 0;
    while ((done = waitpid(pid, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // Still 0 means the deadline passed with the device running. After SIGKILL the blocking
    // waitpid returns soon, and the result shows status 137.
    if (done == 0) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
    }
    run.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    run.console = device_read_file(out);
    run.closing = device_read_file(err);
    return run;
}

}  // namespace

std::string device_booted_state_dir() {
    std::string dir = device_new_state_dir();
    device_run({"--time", "virtual", "--run-for", "0.5", "--control", "none", "--state", dir});
    // The first power-on's welcome is done, so the device starts the switch's application at once.
    const std::string image = dir + "/card.img";
    const std::string at = image + "@@" + std::to_string(device_card_partition_offset(image, 1));
    // mmd skips folders that exist already (-D s), and the ";" ignores its status, so the mcopy
    // alone decides success. Copying /dev/null makes an empty marker file.
    const std::string marker = "MTOOLS_SKIP_CHECK=1 mmd -D s -i " + at +
                               " ::/apps_data ::/apps_data/power_on >/dev/null 2>&1; MTOOLS_SKIP_CHECK=1 mcopy -o -i " +
                               at + " /dev/null ::/apps_data/power_on/done.txt";
    if (std::system(marker.c_str()) != 0) fprintf(stderr, "device_booted_state_dir: cannot write the marker\n");
    return dir;
}

DeviceSession::DeviceSession(const DeviceSessionOptions& options) {
    // A folder given by the caller wins and is used as it is; booted_before matters just for a new
    // one.
    state_dir_ = !options.state_dir.empty() ? options.state_dir
                 : options.booted_before    ? device_booted_state_dir()
                                            : device_new_state_dir();
    out_path_ = device_temp_path("console");
    err_path_ = device_temp_path("closing");
    std::string program = options.program.empty() ? std::string(VANTREL_DEVICE) : options.program;
    std::vector<std::string> arguments = {program, "--time", "stepped", "--state", state_dir_};
    arguments.insert(arguments.end(), options.arguments.begin(), options.arguments.end());
    pid_ = fork();
    if (pid_ == 0) {
        freopen(out_path_.c_str(), "w", stdout);
        freopen(err_path_.c_str(), "w", stderr);
        freopen("/dev/null", "r", stdin);
        std::vector<char*> argv;
        for (std::string& a : arguments) argv.push_back(a.data());
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        _exit(127);
    }
    // The socket appears once the device has set up its models.
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(kStartTimeoutMs);
    while (std::chrono::steady_clock::now() < until) {
        fd_ = connect_to(state_dir_ + "/control.sock");
        if (fd_ >= 0) break;
        // A device that ended during start-up is reaped here. Its status can be fetched once, so
        // it is kept for wait(), and pid_ is cleared because the system may give that number to
        // another process.
        if (waitpid(pid_, &early_status_, WNOHANG) == pid_) {
            pid_ = -1;
            ended_early_ = true;  // wait() reports how
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

DeviceSession::~DeviceSession() {
    if (fd_ >= 0) close(fd_);
    if (pid_ > 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
}

// The caller owns the returned descriptor and closes it.
int DeviceSession::connect_client() const { return connect_to(state_dir_ + "/control.sock"); }

// Collects result lines until the final line arrives. For "| a\nok 5\n" the answer has lines
// {"a"}, ok true and text "5". Use the same buffer for every call on one connection, since it may
// hold the start of the next answer.
DeviceAnswer DeviceSession::read_answer(int fd, std::string* buffer) {
    DeviceAnswer answer;
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(kAnswerTimeoutMs);
    for (;;) {
        size_t end = buffer->find('\n');
        if (end != std::string::npos) {
            std::string line = buffer->substr(0, end);
            buffer->erase(0, end + 1);
            if (line.rfind("| ", 0) == 0) {
                answer.lines.push_back(line.substr(2));
                continue;
            }
            answer.ok = line == "ok" || line.rfind("ok ", 0) == 0;
            // "ok" alone gives an empty text; "error: bad" has its colon at 5, so the text starts
            // at 7 with "bad".
            answer.text = answer.ok ? (line.size() > 3 ? line.substr(3) : "") : line.substr(line.find(':') + 2);
            return answer;
        }
        // The deadline covers the whole answer, so a device that sends lines slowly cannot extend
        // it.
        int left = static_cast<int>(
            std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()).count());
        pollfd p{fd, POLLIN, 0};
        char chunk[4096];
        ssize_t n = left > 0 && poll(&p, 1, left) > 0 ? recv(fd, chunk, sizeof(chunk), 0) : -1;
        if (n <= 0) {
            answer.connected = false;
            answer.text = n == 0 ? "the device closed the connection" : "no answer in time";
            return answer;
        }
        buffer->append(chunk, static_cast<size_t>(n));
    }
}

DeviceAnswer DeviceSession::send(const std::string& command) { return send_raw(command + "\n"); }

// Reads one answer however many commands the bytes hold; further answers are returned by later
// calls. Without a line end in the bytes the device may have no complete command to answer.
DeviceAnswer DeviceSession::send_raw(const std::string& bytes) {
    if (fd_ < 0 || !write_all(fd_, bytes)) {
        DeviceAnswer gone;
        gone.connected = false;
        gone.text = "not connected";
        return gone;
    }
    return read_answer(fd_, &buffer_);
}

DeviceRun DeviceSession::quit() {
    // The answer is ignored: the exit status from wait() tells how the device ended.
    send("quit");
    return wait();
}

DeviceRun DeviceSession::wait() {
    if (fd_ >= 0) {
        close(fd_);
        fd_ = -1;
    }
    // The constructor has already reaped this child, so the result is built from the saved status
    // instead of waiting again.
    if (ended_early_) {
        DeviceRun run;
        run.exit_status = WIFEXITED(early_status_) ? WEXITSTATUS(early_status_) : 128 + WTERMSIG(early_status_);
        run.console = device_read_file(out_path_);
        run.closing = device_read_file(err_path_);
        return run;
    }
    DeviceRun run = finish(pid_, out_path_, err_path_);
    // The process is gone, so the destructor must not signal its number.
    pid_ = -1;
    return run;
}
