// Number formatting for the fixed items of a layout: a fixed-point field w.d
// of a single-precision value.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

// A fixed-point field w.d of a single-precision value, read one character at
// a time: rounded half away from zero, right-justified, "-" for negatives,
// "0" before the point when there is room, at most 7 significant digits
// (later positions "0"), and all "*" when the value does not fit.
class FixedField {
public:
    FixedField(float value, std::uint16_t width, std::uint16_t decimals);
    [[nodiscard]] char operator[](std::size_t index) const;  // index < width

private:
    [[nodiscard]] char digit_at(int place) const;  // the digit worth 10^place

    std::uint16_t width_;
    std::uint16_t decimals_;
    bool stars_ = false;
    bool negative_ = false;
    bool leading_zero_ = false;
    int top_ = 0;          // place of the first significant digit
    int integer_len_ = 0;  // digits before the point
    int pad_ = 0;          // blanks on the left
    int digit_count_ = 0;
    std::array<char, 8> digits_{};  // significant digits, first at place top_
};
