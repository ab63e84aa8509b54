// The Lottie service on fixture files written to the card: the frame numbers a 60-frame, 2 s animation
// reaches at given times, a single frame drawn once, a slot override moving the part it names, and
// bad files refused as sources without a crash.
#include <gtest/gtest.h>
#include <kelo_kernel.h>
#include <kelo_record.h>
#include <kelo_thread.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "lottie_fixtures.h"
#include "lottie_service.h"
#include "storage_fixture.h"

namespace {

struct Frame {
    uint32_t tick;
    std::vector<uint32_t> pixels;
};

struct Recorder {
    std::mutex mutex;
    std::vector<Frame> frames;
    uint32_t size = 0;
};

void record(const void* buffer, void* context) {
    auto* recorder = static_cast<Recorder*>(context);
    const auto* pixels = static_cast<const uint32_t*>(buffer);
    std::lock_guard<std::mutex> lock(recorder->mutex);
    recorder->frames.push_back({kelo_get_tick(), std::vector<uint32_t>(pixels, pixels + recorder->size / 4)});
}

// The lit columns of a frame's top row (white, fully opaque).
std::vector<int> lit_columns(const Frame& frame, int width) {
    std::vector<int> columns;
    for (int x = 0; x < width; x++) {
        if (frame.pixels[x] == 0xFFFFFFFFu) columns.push_back(x);
    }
    return columns;
}

void write_file(Storage* storage, const std::string& path, const std::string& text) {
    File* file = storage_file_alloc(storage);
    ASSERT_TRUE(storage_file_open(file, path.c_str(), FSAM_WRITE, FSOM_CREATE_ALWAYS));
    ASSERT_EQ(storage_file_write(file, text.data(), text.size()), text.size());
    storage_file_free(file);
}

LottieService* start() {
    KeloThread* thread = kelo_thread_alloc_service("LottieSrv", 32768, lottie_srv, nullptr);
    kelo_thread_set_appid(thread, "lottie");
    kelo_thread_start(thread);
    return static_cast<LottieService*>(kelo_record_open(RECORD_LOTTIE));
}

storage_fixture::Card card() { return storage_fixture::make_card(storage_fixture::Layout::Normal); }

#if LOTTIE_WITH_RENDERER

// 60 frames in 2 s: 30 per second on a 33 ms timer, the frame the rounded sum of the elapsed time
// times 30, and past frame 59 the count goes round by 59 (the last frame is frame 0 again).
TEST(Lottie, SixtyFramesInTwoSecondsReachTheirFrameNumbers) {
    storage_fixture::run(card(), [](Storage* storage) {
        write_file(storage, "/ext/bar.json", moving_bar());
        LottieService* service = start();
        Recorder recorder;
        LottieServiceTask* task = lottie_service_task_alloc(service, record, &recorder);
        EXPECT_FALSE(lottie_service_task_start(task));  // no source yet
        ASSERT_TRUE(lottie_service_task_set_source(task, "/ext/bar.json"));
        LottieServiceTaskInfo info{};
        ASSERT_TRUE(lottie_service_task_get_info(task, &info));
        EXPECT_EQ(info.canvas_width, 64);
        EXPECT_EQ(info.canvas_height, 8);
        EXPECT_EQ(info.canvas_buf_size, 64u * 8 * 4);
        recorder.size = info.canvas_buf_size;
        ASSERT_TRUE(lottie_service_task_start(task));
        kelo_delay_ms(2500);
        lottie_service_task_free(task);
        std::lock_guard<std::mutex> lock(recorder.mutex);
        ASSERT_GE(recorder.frames.size(), 70u);
        // The first frame at once, then every 33 ms.
        uint32_t begin = recorder.frames[0].tick;
        float frame = 0.0f;
        uint32_t last = begin;
        for (size_t i = 0; i < recorder.frames.size(); i++) {
            const Frame& f = recorder.frames[i];
            EXPECT_EQ(f.tick - begin, i * 33) << i;
            frame += static_cast<float>(f.tick - last) / 1000.0f * 30.0f;
            last = f.tick;
            if (frame > 59.0f) frame -= 59.0f;
            int expected = static_cast<int>(std::lround(frame));
            EXPECT_EQ(lit_columns(f, 64), std::vector<int>{expected}) << "frame " << i << " at " << f.tick - begin;
        }
        // Spot checks of the same rule: 1 s in, frame 30; 2 s in, round the loop to frame 1.
        EXPECT_EQ(lit_columns(recorder.frames[30], 64), std::vector<int>{30});
        EXPECT_EQ(lit_columns(recorder.frames[61], 64), std::vector<int>{1});
    });
}

// One frame: drawn once at start, and no timer runs.
TEST(Lottie, SingleFrameIsDrawnOnce) {
    storage_fixture::run(card(), [](Storage* storage) {
        write_file(storage, "/ext/still.json", moving_bar(R"("fr":30,"ip":0,"op":1,"w":64,"h":8)"));
        LottieService* service = start();
        Recorder recorder;
        LottieServiceTask* task = lottie_service_task_alloc(service, record, &recorder);
        ASSERT_TRUE(lottie_service_task_set_source(task, "/ext/still.json"));
        recorder.size = 64 * 8 * 4;
        ASSERT_TRUE(lottie_service_task_start(task));
        kelo_delay_ms(1000);
        std::lock_guard<std::mutex> lock(recorder.mutex);
        ASSERT_EQ(recorder.frames.size(), 1u);
        EXPECT_EQ(lit_columns(recorder.frames[0], 64), std::vector<int>{0});
    });
}

// An override moves the block it names; one that names no slot fails and resets to the file's values.
TEST(Lottie, SlotOverrideMovesThePartItNames) {
    storage_fixture::run(card(), [](Storage* storage) {
        write_file(storage, "/ext/slot.json", kSlotted);
        LottieService* service = start();
        Recorder recorder;
        LottieServiceTask* task = lottie_service_task_alloc(service, record, &recorder);
        EXPECT_FALSE(lottie_service_task_override_slot(task, R"({"pos":{"p":{"a":0,"k":[30,4]}}})"));  // no source
        ASSERT_TRUE(lottie_service_task_set_source(task, "/ext/slot.json"));
        recorder.size = 64 * 8 * 4;
        auto draw = [&] {
            EXPECT_TRUE(lottie_service_task_start(task));
            kelo_delay_ms(10);
            std::lock_guard<std::mutex> lock(recorder.mutex);
            return lit_columns(recorder.frames.back(), 64);
        };
        EXPECT_EQ(draw(), (std::vector<int>{8, 9, 10, 11}));
        for (int i = 0; i < 20; i++) {  // repeated overrides, as a progress indicator makes them
            ASSERT_TRUE(lottie_service_task_override_slot(task, R"({"pos":{"p":{"a":0,"k":[30,4]}}})"));
        }
        EXPECT_EQ(draw(), (std::vector<int>{28, 29, 30, 31}));
        EXPECT_FALSE(lottie_service_task_override_slot(task, R"({"size":{"s":{"a":0,"k":[2,2]}}})"));
        EXPECT_EQ(draw(), (std::vector<int>{8, 9, 10, 11}));
        EXPECT_FALSE(lottie_service_task_override_slot(task, "not json"));
        lottie_service_task_free(task);
    });
}

// The bundle's own Lottie files load and report their size.
TEST(Lottie, BundleFilesAreAccepted) {
    storage_fixture::run(card(), [](Storage* storage) {
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(LOTTIE_BUNDLE_DIR)) {
            std::ifstream in(entry.path(), std::ios::binary);
            std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            names.push_back(entry.path().filename().string());
            write_file(storage, "/ext/" + names.back(), text);
        }
        ASSERT_FALSE(names.empty());
        LottieService* service = start();
        LottieServiceTask* task = lottie_service_task_alloc(service, nullptr, nullptr);
        for (const std::string& name : names) {
            EXPECT_TRUE(lottie_service_task_set_source(task, ("/ext/" + name).c_str())) << name;
            LottieServiceTaskInfo info{};
            EXPECT_TRUE(lottie_service_task_get_info(task, &info)) << name;
            EXPECT_GT(info.canvas_width, 0) << name;
        }
        lottie_service_task_free(task);
    });
}

#endif

// Files that cannot be played are refused as sources; the task stays usable and draws nothing.
TEST(Lottie, BadFilesAreRefusedAsSources) {
    storage_fixture::run(card(), [](Storage* storage) {
        std::string good = moving_bar();
        struct Case {
            const char* name;
            std::string text;
        };
        const std::vector<Case> cases = {
            {"empty", ""},
            {"garbage", std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR\xff\xff", 18)},
            {"not_lottie", R"({"hello": [1, 2, 3]})"},
            {"truncated_half", good.substr(0, good.size() / 2)},
            {"truncated_end", good.substr(0, good.size() - 3)},
            {"zero_duration", moving_bar(R"("fr":30,"ip":0,"op":0,"w":64,"h":8)")},
            {"zero_rate", moving_bar(R"("fr":0,"ip":0,"op":60,"w":64,"h":8)")},
            {"negative_duration", moving_bar(R"("fr":30,"ip":60,"op":0,"w":64,"h":8)")},
            {"zero_width", moving_bar(R"("fr":30,"ip":0,"op":60,"w":0,"h":8)")},
            {"zero_height", moving_bar(R"("fr":30,"ip":0,"op":60,"w":64,"h":0)")},
            {"too_wide", moving_bar(R"("fr":30,"ip":0,"op":60,"w":161,"h":8)")},
            {"too_high", moving_bar(R"("fr":30,"ip":0,"op":60,"w":64,"h":81)")},
            {"huge", moving_bar(R"("fr":30,"ip":0,"op":60,"w":20000,"h":20000)")},
            {"too_large_file", good + std::string(LOTTIE_SERVICE_FILE_SIZE_MAX, ' ')},
        };
        for (const Case& c : cases) write_file(storage, "/ext/" + std::string(c.name) + ".json", c.text);
        LottieService* service = start();
        Recorder recorder;
        LottieServiceTask* task = lottie_service_task_alloc(service, record, &recorder);
        for (const Case& c : cases) {
            EXPECT_FALSE(lottie_service_task_set_source(task, ("/ext/" + std::string(c.name) + ".json").c_str()))
                << c.name;
            LottieServiceTaskInfo info{};
            EXPECT_FALSE(lottie_service_task_get_info(task, &info)) << c.name;
            EXPECT_FALSE(lottie_service_task_start(task)) << c.name;
        }
        EXPECT_FALSE(lottie_service_task_set_source(task, "/ext/missing.json"));
        kelo_delay_ms(100);
        EXPECT_TRUE(recorder.frames.empty());
#if LOTTIE_WITH_RENDERER
        // The same task takes a good file afterwards.
        write_file(storage, "/ext/good.json", good);
        EXPECT_TRUE(lottie_service_task_set_source(task, "/ext/good.json"));
#endif
        lottie_service_task_free(task);
    });
}

}  // namespace
