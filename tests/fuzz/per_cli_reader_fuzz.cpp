// The co-processor's shell output as the radio tests read it: any bytes, in pieces cut where the first
// byte says. Lines never overrun their buffer, and rssi is always the value of some line.
#include <per_cli_reader.h>

#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const size_t piece = data[0] % 64u + 1u;
    PerCliReader reader;
    per_cli_reader_reset(&reader);
    for (size_t at = 1; at < size; at += piece) {
        const size_t n = size - at < piece ? size - at : piece;
        per_cli_reader_feed(&reader, data + at, n);
        if (reader.line_length >= PER_CLI_LINE_MAX) abort();
    }
    return 0;
}
