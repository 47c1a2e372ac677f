// The fixed-point field of a single-precision value, character by character.
#include <charconv>
#include <cmath>
#include <limits>
#include <ostream>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "fixed_field.h"

namespace {

struct FixedCase {
    float value;
    std::uint16_t width, decimals;
    std::string shown;
};

// The value as it is written in the table: the shortest digits that give it.
std::string written(float value) {
    char text[32];
    const auto result = std::to_chars(text, text + sizeof text, value);
    return {text, result.ptr};
}

void PrintTo(const FixedCase& c, std::ostream* os) {
    *os << written(c.value) << " in F" << c.width << "." << c.decimals << " as \"" << c.shown << '"';
}

// A screen's fields are worked out when the program is built: so can those
// that take the most halving and doubling.
static_assert(FixedField(std::numeric_limits<float>::denorm_min(), 4, 1).reads(" 0.0"));
static_assert(FixedField(std::numeric_limits<float>::max(), 4, 1).reads("****"));
static_assert(FixedField(0.05f, 4, 1).reads(" 0.1"));

// Zero has no first digit to round at: with more decimals than a float has
// places, its field is still worked out without looking beyond them.
constexpr bool zero_shows_only_zeros(std::uint16_t decimals) {
    const FixedField field(0.0f, decimals + 2, decimals);
    for (std::size_t i = 0; i < decimals + 2u; ++i)
        if (field[i] != (i == 1 ? '.' : '0')) return false;
    return true;
}
static_assert(zero_shows_only_zeros(150));

// How a screen's static_assert checks a field: all of it, and nothing else.
TEST(FixedReads, TheWholeFieldOnly) {
    const FixedField field(1.2f, 4, 1);
    EXPECT_TRUE(field.reads(" 1.2"));
    for (const std::string_view other : {"", " 1.", " 1.2 ", "1.2", " 1.3", "*1.2"})
        EXPECT_FALSE(field.reads(other)) << '"' << other << '"';
}

class Fixed : public ::testing::TestWithParam<FixedCase> {};

TEST_P(Fixed, Shows) {
    const FixedCase& c = GetParam();
    const FixedField field(c.value, c.width, c.decimals);
    std::string shown;
    for (std::size_t i = 0; i < c.width; ++i) shown += field[i];
    EXPECT_EQ(shown, c.shown);
}

// "minus0_25_in_F5_1" for -0.25 in F5.1.
std::string field_name(const ::testing::TestParamInfo<FixedCase>& info) {
    const float value = info.param.value;
    const std::string field = "_in_F" + std::to_string(info.param.width) + "_" + std::to_string(info.param.decimals);
    // A C++ library writes an infinity or a NaN as it likes ("-nan(ind)"),
    // which is no test name: these are named here.
    if (std::isnan(value) || std::isinf(value))
        return std::string{std::signbit(value) ? "minus" : ""} + (std::isnan(value) ? "nan" : "infinity") + field;
    std::string name;
    for (const char c : written(value)) {
        if (c == '-')
            name += "minus";
        else if (c == '.')
            name += '_';
        else if (c != '+')
            name += c;
    }
    return name + field;
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Field, Fixed,
    ::testing::Values(
        FixedCase{1.2f, 4, 1, " 1.2"},
        FixedCase{0.25f, 5, 1, "  0.3"},       // a half rounds away from zero
        FixedCase{-0.25f, 5, 1, " -0.3"},
        FixedCase{0.125f, 5, 2, " 0.13"},
        FixedCase{2.5f, 3, 0, " 3."},
        FixedCase{-2.5f, 4, 0, " -3."},
        FixedCase{0.5f, 4, 2, "0.50"},         // the "0" when there is room
        FixedCase{0.5f, 3, 2, ".50"},          // and not when there is none
        FixedCase{-0.5f, 4, 2, "-.50"},
        FixedCase{-0.5f, 5, 2, "-0.50"},
        FixedCase{0.0f, 4, 1, " 0.0"},
        FixedCase{0.04f, 4, 1, " 0.0"},
        FixedCase{-0.04f, 4, 1, "-0.0"},
        FixedCase{0.3f, 2, 0, "0."},
        FixedCase{1e-10f, 6, 3, " 0.000"},
        FixedCase{99.96f, 5, 1, "100.0"},      // the carry adds a digit
        FixedCase{99.96f, 4, 1, "****"},       // which then does not fit
        FixedCase{-1.5f, 3, 1, "***"},
        FixedCase{12345.0f, 4, 0, "****"},
        FixedCase{123456789.0f, 12, 2, "123456800.00"},  // 7 significant digits
        FixedCase{12345685.0f, 10, 0, " 12345690."},      // rounded at the 7th, half away
        FixedCase{1.2f, 12, 8, "  1.20000000"},
        FixedCase{0.1f, 22, 20, "0.10000000000000000000"},
        FixedCase{0.05f, 4, 1, " 0.1"},        // the float is just above the half
        FixedCase{0.95f, 4, 1, " 0.9"},        // and this one just below it
        FixedCase{1.0000005f, 9, 7, "1.0000000"},  // below the half at the 7th significant digit
        FixedCase{1234.5625f, 9, 4, "1234.5630"},  // an exact half there
        FixedCase{-1234.5625f, 10, 4, "-1234.5630"},
        FixedCase{0.5f, 3, 0, " 1."},
        FixedCase{0.0f, 2, 1, ".0"},
        FixedCase{-0.0f, 4, 1, " 0.0"},        // no sign for zero
        FixedCase{0.3f, 1, 0, "*"},            // a field with no decimals needs its "0."
        FixedCase{std::numeric_limits<float>::denorm_min(), 53, 51,
                  "0." + std::string(44, '0') + "1401298"},  // 2^-149, the smallest
        FixedCase{std::numeric_limits<float>::min(), 50, 45,
                  "   0." + std::string(37, '0') + "11754940"},  // 2^-126, the smallest with a leading 1
        FixedCase{std::nextafter(std::numeric_limits<float>::min(), 0.0f), 50, 45,
                  "   0." + std::string(37, '0') + "11754940"},  // the largest without one
        FixedCase{0.5f, 160, 158, "0.5" + std::string(157, '0')},  // decimals beyond the finest float
        FixedCase{std::numeric_limits<float>::max(), 40, 0, "3402823" + std::string(32, '0') + "."},
        FixedCase{std::numeric_limits<float>::max(), 39, 0, std::string(39, '*')},
        FixedCase{1e38f, 10, 1, "**********"},
        // An infinity or a NaN is no number, whatever the field's width:
        // one wide enough for the largest float too.
        FixedCase{std::numeric_limits<float>::quiet_NaN(), 4, 1, "****"},
        FixedCase{std::numeric_limits<float>::quiet_NaN(), 50, 1, std::string(50, '*')},
        FixedCase{-std::numeric_limits<float>::quiet_NaN(), 50, 1, std::string(50, '*')},
        FixedCase{std::numeric_limits<float>::infinity(), 50, 1, std::string(50, '*')},
        FixedCase{-std::numeric_limits<float>::infinity(), 6, 1, "******"},
        FixedCase{-std::numeric_limits<float>::infinity(), 50, 1, std::string(50, '*')}),
    field_name);
// clang-format on

}  // namespace
