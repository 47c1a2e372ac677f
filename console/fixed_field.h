// Number formatting for the fixed items of a layout: a fixed-point field w.d
// of a single-precision value.
//
// All of it is constexpr, so that a screen's numbers are checked when the
// program is built, and it needs nothing of the maths library: a float is
// m * 2^e with m < 2^24, so its exact decimal expansion is the digits of m,
// doubled or halved e times.
#pragma once

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <string_view>

// A fixed-point field w.d of a single-precision value, read one character at
// a time: rounded half away from zero, right-justified, "-" for negatives,
// "0" before the point when there is room, at most 7 significant digits
// (later positions "0"), and all "*" when the value does not fit.
class FixedField {
public:
    constexpr FixedField(float value, std::uint16_t width, std::uint16_t decimals);
    [[nodiscard]] constexpr char operator[](std::size_t index) const;  // index < width
    // Whether the field reads exactly chars: how a screen checks its numbers
    // when the program is built.
    [[nodiscard]] constexpr bool reads(std::string_view chars) const;

private:
    static constexpr int SIGNIFICANT_DIGITS = 7;  // all a single-precision value carries
    // The places a float's expansion can occupy: below 2^128 < 10^39, with
    // room for a carry out of the first digit, and down to 2^-149, which ends
    // at the 149th decimal.
    static constexpr int HIGHEST = 39;
    static constexpr int LOWEST = -149;

    constexpr std::uint8_t& digit(int place) { return digits_[static_cast<std::size_t>(place - LOWEST)]; }
    [[nodiscard]] constexpr std::uint8_t digit(int place) const {
        return digits_[static_cast<std::size_t>(place - LOWEST)];
    }
    [[nodiscard]] constexpr char digit_at(int place) const;  // the digit worth 10^place, as shown
    [[nodiscard]] constexpr int top() const;                 // place of the first significant digit
    constexpr void twice();
    constexpr void halve();

    std::uint16_t width_;
    std::uint16_t decimals_;
    bool stars_ = false;
    bool negative_ = false;
    bool leading_zero_ = false;
    int integer_len_ = 0;  // digits before the point
    int pad_ = 0;          // blanks on the left
    // The magnitude, rounded: digits_[p - LOWEST] is the digit worth 10^p.
    std::array<std::uint8_t, HIGHEST - LOWEST + 1> digits_{};
};

constexpr FixedField::FixedField(float value, std::uint16_t width, std::uint16_t decimals)
    : width_(width), decimals_(decimals) {
    const auto bits = std::bit_cast<std::uint32_t>(value);
    const auto biased = static_cast<int>((bits >> 23) & 0xFFu);
    if (biased == 0xFF) {  // infinity or NaN
        stars_ = true;
        return;
    }
    // value = m * 2^e: 23 stored bits of m below its leading 1, which is
    // implied except in subnormals; e = biased - 127 - 23, subnormals as if
    // biased were 1.
    std::uint32_t m = (bits & 0x7FFFFFu) | (biased == 0 ? 0u : 0x800000u);
    negative_ = (bits >> 31) != 0 && m != 0;  // -0 shows as 0
    for (int place = 0; m != 0; m /= 10) digit(place++) = static_cast<std::uint8_t>(m % 10);
    const int e = std::max(biased, 1) - 150;
    for (int n = 0; n < e; ++n) twice();
    for (int n = 0; n > e; --n) halve();

    // Round once, at the coarser of the d-th decimal and the 7th significant
    // digit, half away from zero; nothing is shown below that place.
    if (const int first = top(); first >= LOWEST) {
        const int unit = std::max(-static_cast<int>(decimals), first - (SIGNIFICANT_DIGITS - 1));
        if (digit(unit - 1) >= 5) {
            int place = unit;
            while (digit(place) == 9) digit(place++) = 0;
            ++digit(place);
        }
        for (int place = LOWEST; place < unit; ++place) digit(place) = 0;
    }

    integer_len_ = std::max(top() + 1, 0);
    const int needed = (negative_ ? 1 : 0) + integer_len_ + 1 + decimals_;
    // Without integer digits the "0" is shown when it fits; a field with no
    // decimals shows it always, so that it is never a bare point.
    leading_zero_ = integer_len_ == 0 && (needed < width_ || decimals_ == 0);
    const int length = needed + (leading_zero_ ? 1 : 0);
    stars_ = length > width_;
    pad_ = width_ - length;
}

// Place of the first nonzero digit, or LOWEST - 1 for zero.
constexpr int FixedField::top() const {
    int place = HIGHEST;
    while (place >= LOWEST && digit(place) == 0) --place;
    return place;
}

constexpr void FixedField::twice() {
    int carry = 0;
    for (std::uint8_t& d : digits_) {  // from the lowest place up
        const int sum = 2 * d + carry;
        d = static_cast<std::uint8_t>(sum % 10);
        carry = sum / 10;
    }
}

constexpr void FixedField::halve() {
    int rest = 0;
    for (int place = HIGHEST; place >= LOWEST; --place) {
        const int part = 10 * rest + digit(place);
        digit(place) = static_cast<std::uint8_t>(part / 2);
        rest = part % 2;
    }
}

constexpr char FixedField::digit_at(int place) const {
    return place < LOWEST || place > HIGHEST ? '0' : static_cast<char>('0' + digit(place));
}

constexpr char FixedField::operator[](std::size_t index) const {
    if (stars_) return '*';
    int i = static_cast<int>(index) - pad_;
    if (i < 0) return ' ';
    if (negative_ && i-- == 0) return '-';
    if (leading_zero_ && i-- == 0) return '0';
    if (i < integer_len_) return digit_at(integer_len_ - 1 - i);
    if (i == integer_len_) return '.';
    return digit_at(integer_len_ - i);
}

constexpr bool FixedField::reads(std::string_view chars) const {
    if (chars.size() != width_) return false;
    for (std::size_t i = 0; i < chars.size(); ++i)
        if ((*this)[i] != chars[i]) return false;
    return true;
}
