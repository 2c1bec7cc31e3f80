// The two local decoders of a raw sensor word.
#include <gtest/gtest.h>

#include <array>

#include "varnel.h"

namespace {

struct TemperatureCase {
    std::array<unsigned char, 4> sensor;
    std::array<unsigned char, 3> calibration;
    float expected;
    float tolerance;
};

TEST(GetTemperature, WorkedValuesAndSentinels) {
    const TemperatureCase cases[] = {
        {{0xF8, 0x00, 0x04, 0xD0},
         {0x27, 0x10, 0x00},
         28.5265f,
         0.001f},  // kind 0: K 16, V 154, D 10000
        {{0xF8, 0x00, 0x04, 0xD0},
         {0x27, 0x10, 0x1F},
         28.5265f,
         0.001f},  // kind 1: the same formula
        {{0xF2, 0x08, 0x04, 0x30},
         {0x00, 0x00, 0x20},
         24.978f,
         0.001f},  // kind 2: K 4, V 4230, D 0
        {{0xF2, 0x00, 0x00, 0x00},
         {0x00, 0x00, 0x20},
         182.48f,
         0.01f},  // kind 2 above 125: stretched
        {{0xF2, 0x08, 0xF4, 0x30},
         {0x00, 0x00, 0x20},
         24.978f,
         0.001f},  // high nibble of byte 2 ignored
        {{0xE8, 0x00, 0x04, 0xD0}, {0x27, 0x10, 0x00}, 9999.0f, 0.0f},  // no valid reading
        {{0xF8, 0x00, 0x04, 0xD0}, {0x27, 0x10, 0x30}, 0.0f, 0.0f},     // unknown calibration kind
        {{0xF2, 0x80, 0x00, 0x00},
         {0x00, 0x00, 0x2F},
         9999.0f,
         0.0f},  // kind 2 needs K = 4 (here 5)
    };
    for (const TemperatureCase& c : cases) {
        auto sensor = c.sensor;
        auto calibration = c.calibration;
        EXPECT_NEAR(GetTemperature(sensor.data(), calibration.data()), c.expected, c.tolerance)
            << std::hex << int{sensor[0]} << " " << int{sensor[1]} << " " << int{calibration[2]};
    }
}

TEST(GetTemperature, SinglePrecisionInTheGivenOrder) {
    // The result of the kind-0 formula evaluated step by step in float.
    std::array<unsigned char, 4> sensor{0xF8, 0x00, 0x04, 0xD0};
    std::array<unsigned char, 3> calibration{0x27, 0x10, 0x00};
    volatile float v = 154.0f, k = 16.0f, d = 10000.0f;
    const float sum = (v / 2752.0f + (k + 21.25f)) + (d / 100.0f - 101.0f);
    const float expected = 11984.47f / sum - 301.57f;
    EXPECT_EQ(GetTemperature(sensor.data(), calibration.data()), expected);
    // A negative calibration value is read as signed: D = -1.
    std::array<unsigned char, 3> negative{0xFF, 0xFF, 0x00};
    const float withNegative =
        11984.47f / ((v / 2752.0f + (k + 21.25f)) + (-1.0f / 100.0f - 101.0f)) - 301.57f;
    EXPECT_EQ(GetTemperature(sensor.data(), negative.data()), withNegative);
}

TEST(CheckSense, ThreeOddParityGroups) {
    const struct {
        std::array<unsigned char, 4> sensor;
        int expected;
    } cases[] = {
        {{0xF0, 0x00, 0x00, 0x07}, 0}, {{0xF0, 0x00, 0x00, 0x00}, 1},
        {{0x0F, 0xF8, 0xF0, 0x07}, 0},  // bits 15..23 and the high nibbles do not count
        {{0xF0, 0x00, 0x00, 0x0F}, 1},  // bit 3 makes the 0, 3, 6 ... group even
        {{0xF0, 0x00, 0x00, 0x3F}, 1},  // two bits in every group
        {{0xF0, 0x00, 0x70, 0x07}, 0},  // the high nibble of byte 2 is not bits 12..15
    };
    for (const auto& c : cases) {
        auto sensor = c.sensor;
        EXPECT_EQ(CheckSense(sensor.data()), c.expected)
            << std::hex << int{sensor[2]} << int{sensor[3]};
    }
}

TEST(SensorDecoding, NullInputsGiveTheSentinels) {
    std::array<unsigned char, 4> sensor{0xF8, 0x00, 0x04, 0xD0};
    EXPECT_EQ(GetTemperature(nullptr, sensor.data()), 9999.0f);
    EXPECT_EQ(GetTemperature(sensor.data(), nullptr), 0.0f);
    EXPECT_EQ(CheckSense(nullptr), 1);
}

}  // namespace
