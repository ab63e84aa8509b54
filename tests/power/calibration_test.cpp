// State of charge from the battery calibration, calibration files, and the thermistor conversion.
#include <board_fixture.h>
#include <board_power_host.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "kelo_log.h"
#include "power.h"
#include "power_calibration.h"

namespace {

// Checks the conversions behind the battery readings: voltage and current to a percentage, the
// bytes of a calibration file to a PowerBatCalibration, and a thermistor reading to degrees. The
// table tests send their rows through one parameterised body, so a new case is a new row. For
// files, cal_file encodes curves, one test parses the result and looks charges up in it, and
// bad_cases spoils the bytes to provoke a particular refusal. Where the log matters, the code runs
// inside board_fixture::run and the text is carried out for the checks.
struct ChargeCase {
    const char* name;
    int32_t mv;
    int32_t ma;
    int32_t percent;
};

// Bucket 10 is the measured curve; bucket 11 (+300 mA) is derived (3683 mV at 40 %, 3728 at 45 %).
const ChargeCase kChargeCases[] = {
    {"AtRestOnAPoint", 3709, 0, 45},
    {"ChargingUsesTheNextBucketAndTenMillivoltsLess", 3709, 250, 40},
    {"TieBetweenTwoPointsTakesTheFirst", 3686, 0, 40},        // 3663 and 3709 are both 23 mV away
    {"BucketTieRoundsAwayFromZero", 3700, 150, 40},           // 10.5 -> bucket 11
    {"NegativeBucketTieRoundsAwayFromZero", 3690, -150, 45},  // 9.5 -> bucket 10
    {"BelowTheCurveIsEmpty", 2000, 0, 0},
    {"AboveTheCurveIsFull", 4500, 0, 100},
    {"FarBeyondTheRangeTakesTheOuterBucket", 3893, -9000, 100},
    {"OuterChargingBucket", 3443, 3000, 0},
};

class Charge : public testing::TestWithParam<ChargeCase> {};

TEST_P(Charge, ComesFromTheNearestPointOfTheBucket) {
    const ChargeCase& c = GetParam();
    // For 3709 mV at 250 mA the bucket is (250 + 3000) / 300 = 10.8, so 11, and the voltage
    // compared is 3699. That is 16 from 3683 (40 %) and 29 from 3728 (45 %), hence 40. Without the
    // 10 mV taken off, 3728 would be nearer and the answer 45.
    EXPECT_EQ(power_get_battery_charge(&power_crude_cal, c.mv, c.ma), c.percent);
}

INSTANTIATE_TEST_SUITE_P(BuiltIn, Charge, testing::ValuesIn(kChargeCases),
                         [](const testing::TestParamInfo<ChargeCase>& info) { return info.param.name; });

TEST(BuiltInCalibration, DerivedBucketsLieBetweenTheGivenOnes) {
    const PowerBatCalibration& cal = power_crude_cal;
    ASSERT_EQ(cal.percent_points, 21);
    ASSERT_EQ(cal.current_points, 21);
    auto at = [&](int bucket, int point) { return cal.curves[bucket * cal.percent_points + point]; };
    EXPECT_EQ(at(0, 0), 2643);
    EXPECT_EQ(at(0, 20), 3893);
    EXPECT_EQ(at(20, 0), 3433);
    EXPECT_EQ(at(20, 20), 4213);
    // 3026 + 2643 is 5669, an odd sum, so the added 1 makes the half millivolt round up: 2835, not
    // 2834.
    EXPECT_EQ(at(5, 0), (3026 + 2643 + 1) / 2);  // half way to the outer end points
    for (int b = 0; b < 21; b++) {
        // Points must rise strictly, or one voltage would fit two percentages equally well.
        // Between buckets just the middle point is compared, and there equal values pass.
        for (int p = 1; p < 21; p++) EXPECT_GT(at(b, p), at(b, p - 1)) << "bucket " << b << " point " << p;
        if (b > 0) {
            EXPECT_GE(at(b, 10), at(b - 1, 10)) << "more current, more voltage: bucket " << b;
        }
    }
}

TEST(BuiltInCalibration, TheTraceNamesAnOutOfRangeBucket) {
    std::string log;
    board_fixture::run([&] {
        kelo_log_set_level(KeloLogLevelTrace);
        power_get_battery_charge(&power_crude_cal, 3709, 5000);
        kelo_log_set_level(KeloLogLevelInfo);
        log = board_fixture::log_take();
    });
    EXPECT_NE(log.find("3699mV, 5000mA => "), std::string::npos) << log;
    EXPECT_NE(log.find("Ibkt=20 (out of range)"), std::string::npos) << log;
}

// A calibration file: header, then each curve encoded as the format says.
std::vector<uint8_t> cal_file(uint16_t range, uint16_t points, const std::vector<std::vector<uint16_t>>& curves) {
    // The eighth byte is the version, which bad_cases sets to 1. With the four 16-bit fields after
    // it, low byte first, the header is 16 bytes long and the curve count sits at bytes 14 and 15.
    std::vector<uint8_t> out = {'t', 'v', 'k', 'b', 'c', 'a', 'l', 0};
    auto put16 = [&](uint16_t v) {
        out.push_back(static_cast<uint8_t>(v));
        out.push_back(static_cast<uint8_t>(v >> 8));
    };
    put16(5);
    put16(range);
    put16(points);
    put16(static_cast<uint16_t>(curves.size()));
    for (const auto& c : curves) {
        put16(c[0]);
        put16(c[1]);
        // The first two and last two points are written in full and those between as a signed byte
        // of difference, so a point between must lie within -128 to 127 of the one before it.
        // Seven points take 4 + 3 + 4 = 11 bytes; the first curve's differences are 100, 50 and
        // 50.
        for (size_t p = 2; p + 2 < c.size(); p++)
            out.push_back(static_cast<uint8_t>(static_cast<int8_t>(c[p] - c[p - 1])));
        put16(c[c.size() - 2]);
        put16(c[c.size() - 1]);
    }
    return out;
}

const std::vector<std::vector<uint16_t>> kCurves = {
    {3000, 3300, 3400, 3450, 3500, 3390, 4000},  // a step down is a negative byte
    {3100, 3400, 3500, 3550, 3600, 3650, 4100},
};

TEST(CalibrationFile, AGoodFileIsTakenAsWritten) {
    std::vector<uint8_t> file = cal_file(1000, 7, kCurves);
    file.push_back(0xEE);  // trailing bytes are allowed
    PowerBatCalibration* cal = nullptr;
    std::string log;
    int32_t full = -1, at_rest = -1;
    board_fixture::run([&] {
        cal = power_bat_cal_parse(file.data(), file.size(), "/x.bat_cal");
        if (cal) {
            full = power_get_battery_charge(cal, 4000, -1000);
            at_rest = power_get_battery_charge(cal, 3390, -1000);
        }
        log = board_fixture::log_take();
    });
    // This check is fatal because the lines after it read through the pointer.
    ASSERT_NE(cal, nullptr) << log;
    EXPECT_EQ(cal->current_points, 2);
    for (size_t b = 0; b < 2; b++) {
        for (size_t p = 0; p < 7; p++) EXPECT_EQ(cal->curves[b * 7 + p], kCurves[b][p]) << b << "/" << p;
    }
    EXPECT_EQ(full, 100);
    // Seven points span 0 to 100 % in six steps, so point 5 is 5 * 100 / 6 = 83.3, cut to 83.
    EXPECT_EQ(at_rest, 83);  // bucket 0, the decoded step down at point 5
    // The printed steps are the spans divided by the counts: 2000 / 2 = 1000 mA and 100 / 7 = 14
    // %.
    EXPECT_NE(log.find("Loaded cal: -1000mA<=I<=1000mA, Istep=1000mA, %step=14%, tol=+/-5%"), std::string::npos) << log;
    power_bat_cal_free(cal);
}

struct BadCase {
    const char* name;
    std::vector<uint8_t> file;
    const char* message;
};

std::vector<BadCase> bad_cases() {
    std::vector<uint8_t> good = cal_file(1000, 7, kCurves);
    std::vector<uint8_t> signature = good, version = good, short_curves = good;
    signature[0] = 'T';
    version[7] = 1;
    short_curves.resize(good.size() - 1);
    // The two curves encode to 32 bytes after and with the header. Cutting to 30 leaves 3 + 4
    // bytes per curve, the size three points would need, so the refusal must come from the point
    // count and not from the length.
    std::vector<uint8_t> three_points = cal_file(1000, 3, {{3000, 3500, 4000, 0}, {3000, 3500, 4000, 0}});
    three_points.resize(16 + 2 * 7);  // room for what 3 points would claim
    std::vector<uint8_t> no_buckets = good, range_zero = cal_file(0, 7, kCurves);
    no_buckets[14] = no_buckets[15] = 0;
    return {
        {"ShortHeader", std::vector<uint8_t>(good.begin(), good.begin() + 15), "Incomplete header: /bad"},
        {"WrongSignature", signature, "Signature mismatch: /bad"},
        {"VersionOne", version, "Unsupported version: /bad declares 1, we only support 0"},
        {"ShortCurves", short_curves, "Incomplete curves: /bad"},
        {"ThreePercentPoints", three_points, "Too few percent points: /bad declares 3, at least 4 needed"},
        {"RangeZero", range_zero, "Invalid current range: /bad declares 0 mA"},
        {"NoCurrentPoints", no_buckets, "No current points: /bad"},
    };
}

class BadCalibration : public testing::TestWithParam<BadCase> {};

TEST_P(BadCalibration, IsRefusedWithItsReason) {
    const BadCase& c = GetParam();
    // Starts as a non-null value that is not dereferenced, so the nullptr expected below must come
    // from the parser.
    PowerBatCalibration* cal = reinterpret_cast<PowerBatCalibration*>(1);
    std::string log;
    board_fixture::run([&] {
        cal = power_bat_cal_parse(c.file.data(), c.file.size(), "/bad");
        log = board_fixture::log_take();
    });
    EXPECT_EQ(cal, nullptr);
    EXPECT_NE(log.find(std::string("[E][PowerSoc] \x1b[0m") + c.message), std::string::npos) << log;
}

INSTANTIATE_TEST_SUITE_P(Files, BadCalibration, testing::ValuesIn(bad_cases()),
                         [](const testing::TestParamInfo<BadCase>& info) { return info.param.name; });

TEST(Thermistor, ConvertsBackWhatTheBatteryModelReads) {
    for (float celsius : {-10.0f, 0.0f, 25.0f, 45.0f, 60.0f}) {
        board_power_host_set_battery_celsius(celsius);
        float reading = board_power_host_get().thermistor_pct;
        EXPECT_NEAR(power_get_temperature_battery_celsius(reading), celsius, 0.1f) << celsius;
    }
}

TEST(Thermistor, EveryReadingGivesAFiniteTemperature) {
    // Readings go upwards from here, and infinity lets the first comparison pass. Equal neighbours
    // are accepted, which leaves room for limiting at the ends.
    float last = INFINITY;
    for (float pct : {-5.0f, 0.0f, 0.4f, 10.0f, 50.0f, 85.7f, 85.8f, 90.0f, 100.0f, 150.0f}) {
        float celsius = power_get_temperature_battery_celsius(pct);
        EXPECT_TRUE(std::isfinite(celsius)) << pct;
        EXPECT_LE(celsius, last) << "a higher reading is a colder battery: " << pct;
        last = celsius;
    }
    EXPECT_TRUE(std::isfinite(power_get_temperature_battery_celsius(NAN)));
}

}  // namespace
