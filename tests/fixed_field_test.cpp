// The fixed-point field of a single-precision value, character by character.
#include <limits>
#include <ostream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "fixed_field.h"

namespace {

struct FixedCase {
    float value;
    std::uint16_t width, decimals;
    const char* shown;
};

void PrintTo(const FixedCase& c, std::ostream* os) {
    *os << c.value << " in F" << c.width << "." << c.decimals << " as \"" << c.shown << '"';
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
    std::ostringstream value;
    value << info.param.value;
    std::string name;
    for (const char c : value.str()) {
        if (c == '-')
            name += "minus";
        else if (c == '.')
            name += '_';
        else if (c != '+')
            name += c;
    }
    return name + "_in_F" + std::to_string(info.param.width) + "_" + std::to_string(info.param.decimals);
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
        FixedCase{1e38f, 10, 1, "**********"},
        FixedCase{std::numeric_limits<float>::quiet_NaN(), 4, 1, "****"},
        FixedCase{-std::numeric_limits<float>::infinity(), 6, 1, "******"}),
    field_name);
// clang-format on

}  // namespace
