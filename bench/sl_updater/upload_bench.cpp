// The co-processor image upload in virtual time at 921600 baud: a 200 KB image through the Kermit
// sender, the USART2 model and the model's boot loader, whose answers wait for the bytes' time on
// the wire. The figure is set beside the line's own limit, 921600 / 10 bytes per second; the gap is
// the packets' framing, the prefixes of control bytes and one answer's turn-around per packet.
#include <cstdio>

#include "update_run.h"

namespace {

TEST(SlUpdaterBench, UploadRateAgainstTheLine) {
    update_run::Options o;
    o.image_size = 200 * 1024;
    o.throttle = 0;
    o.install_ms = 100;
    update_run::Outcome run;
    if (!update_run::run_update(o, &run)) return;
    ASSERT_TRUE(run.result) << run.log;
    uint64_t first = 0, done = 0;
    for (const update_run::Progress& p : update_run::g_progress) {
        if (p.phase == SlUpdaterProgressPhaseUploading && !first) first = p.time_ns;
        if (p.phase == SlUpdaterProgressPhaseAwaitingInstall && !done) done = p.time_ns;
    }
    ASSERT_GT(done, first);
    double seconds = static_cast<double>(done - first) / 1e9;
    double rate = static_cast<double>(o.image_size) / seconds;
    double line = 921600.0 / 10.0;
    std::fprintf(stderr,
                 "\nCo-processor upload at 921600 baud, virtual time: %zu bytes in %.3f s: %.0f bytes/s\n"
                 "Line limit (921600 / 10 bits per byte): %.0f bytes/s; ratio %.3f\n",
                 o.image_size, seconds, rate, line, rate / line);
}

}  // namespace
