// The control table's command parser with every row the device has, checking only (nothing applies):
// whatever the bytes, each line gets exactly one final answer line, "ok..." or "error: ...", and no
// answer line holds a line end.
#include "host_control.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

struct Answers {
    int final_lines = 0;
};

void sink(const char* line, bool last, void* context) {
    Answers* answers = static_cast<Answers*>(context);
    if (strchr(line, '\n')) abort();
    if (last) {
        answers->final_lines++;
        if (strncmp(line, "ok", 2) != 0 && strncmp(line, "error: ", 7) != 0) abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string input(reinterpret_cast<const char*>(data), size);
    size_t start = 0;
    while (start <= input.size()) {
        size_t end = input.find('\n', start);
        if (end == std::string::npos) end = input.size();
        for (HostControlMode mode : {HostControlCheck, HostControlCheckScript}) {
            Answers answers;
            host_control_execute(input.data() + start, end - start, mode, sink, &answers);
            if (answers.final_lines != 1) abort();
        }
        start = end + 1;
    }
    return 0;
}
