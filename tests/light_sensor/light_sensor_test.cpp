// The light sensor service: the ring of five readings and the logarithmic mapping of its mean to a
// level, and the service sampling the BH1730 model once a second and publishing each change of level.
#include <board_bh1730_host.h>
#include <gtest/gtest.h>
#include <kelo_hal_i2c.h>
#include <kelo_kernel.h>
#include <kelo_pubsub.h>
#include <kelo_record.h>
#include <kelo_thread.h>

#include <vector>

#include "board_fixture.h"
#include "light_sensor.h"

namespace {

struct Mapping {
    float lux;
    LightSensorLevel level;
};

// Mean lux 10 or less is level 0, 10000 or more level 10, 316 lux level 5; halves round up.
TEST(LightSensorData, MeanLuxMapsLogarithmicallyToTheLevel) {
    LightSensorData data;
    light_sensor_data_init(&data);
    const Mapping table[] = {{0.0f, 0},   {5.0f, 0},   {10.0f, 0},   {14.0f, 0},   {14.2f, 1},     {31.62f, 2},
                             {100.0f, 3}, {316.0f, 5}, {1000.0f, 7}, {5000.0f, 9}, {10000.0f, 10}, {50000.0f, 10}};
    for (const Mapping& m : table) EXPECT_EQ(light_sensor_data_lux_to_level(&data, m.lux), m.level) << m.lux;
    data.config.use_logarithmic_mapping = false;
    EXPECT_EQ(light_sensor_data_lux_to_level(&data, 5005.0f), 5);
}

// The mean is over the last five readings; the ring starts at 10 lux.
TEST(LightSensorData, MeanOfTheLastFiveReadings) {
    LightSensorData data;
    light_sensor_data_init(&data);
    EXPECT_FLOAT_EQ(data.lux_mean, 10.0f);
    light_sensor_data_add_measurement(&data, 510.0f);
    EXPECT_FLOAT_EQ(data.lux_mean, 110.0f);
    EXPECT_FLOAT_EQ(data.lux_instant, 510.0f);
    for (int i = 0; i < 4; i++) light_sensor_data_add_measurement(&data, 316.0f);
    EXPECT_NEAR(data.lux_mean, (510.0f + 4 * 316.0f) / 5, 0.01f);
    light_sensor_data_add_measurement(&data, 316.0f);
    EXPECT_NEAR(data.lux_mean, 316.0f, 0.01f);
    EXPECT_EQ(data.light_level, 5);
}

std::vector<LightSensorLevel> g_levels;

void on_event(const void* message, void*) {
    g_levels.push_back(static_cast<const LightSensorEvent*>(message)->light_level);
}

void start() {
    kelo_hal_i2c_init_early();
    static char power;  // only waited for
    kelo_record_create("power", &power);
    KeloThread* thread = kelo_thread_alloc_service("LightSensorSrv", 1024, light_sensor_srv, nullptr);
    kelo_thread_start(thread);
    kelo_pubsub_subscribe(static_cast<KeloPubSub*>(kelo_record_open(RECORD_LIGHT_SENSOR_EVENTS)), on_event, nullptr);
}

// 316 lux: the mean climbs from the ring's 10 lux over five samples, one a second, and each new level
// is published once.
TEST(LightSensorService, LevelFollowsTheMeanOfTheSamples) {
    board_bh1730_host_attach();
    board_bh1730_host_set_lux(316.0f);
    board_fixture::run([] {
        start();
        kelo_delay_ms(1500);
        EXPECT_NEAR(light_sensor_get_lux_instant(), 316.0f, 3.0f);
        EXPECT_EQ(light_sensor_get_light_level(), 3);
        kelo_delay_ms(5000);
        EXPECT_EQ(g_levels, (std::vector<LightSensorLevel>{3, 4, 5}));
        EXPECT_EQ(light_sensor_get_light_level(), 5);
        EXPECT_NEAR(light_sensor_get_lux(), 316.0f, 3.0f);
        uint16_t raw = 0;
        EXPECT_TRUE(light_sensor_get_raw_data(LightSensorLightWavelength600nm, &raw));
        EXPECT_GT(raw, 0);
        EXPECT_FALSE(light_sensor_get_raw_data(static_cast<LightSensorLightWavelength>(2), &raw));
        board_bh1730_host_set_lux(20000.0f);
        kelo_delay_ms(5000);
        EXPECT_EQ(g_levels.back(), 10);
    });
}

// Bright light from the start gives level 10 with the first sample, and it is published: the
// brightness control has only the level 0 it read before any sample.
TEST(LightSensorService, BrightLightAtStartIsPublished) {
    board_bh1730_host_attach();
    board_bh1730_host_set_lux(100000.0f);
    board_fixture::run([] {
        start();
        kelo_delay_ms(1500);
        EXPECT_EQ(light_sensor_get_light_level(), 10);
        EXPECT_EQ(g_levels, (std::vector<LightSensorLevel>{10}));
    });
}

// Without the sensor on the bus the service logs it once and takes no samples.
TEST(LightSensorService, AbsentSensorTakesNoSamples) {
    board_fixture::run([] {
        start();
        kelo_delay_ms(3500);
        EXPECT_EQ(light_sensor_get_light_level(), 0);
        EXPECT_TRUE(g_levels.empty());
    });
    std::string log = board_fixture::log_take();
    EXPECT_NE(log.find("Failed to initialize light sensor"), std::string::npos) << log;
    EXPECT_EQ(log.find("Failed to read light sensor"), std::string::npos) << log;
}

}  // namespace
