#include "fixed_field.h"

#include <algorithm>
#include <charconv>
#include <cmath>

namespace {

constexpr int SIGNIFICANT_DIGITS = 7;  // all a single-precision value carries

}  // namespace

FixedField::FixedField(float value, std::uint16_t width, std::uint16_t decimals) : width_(width), decimals_(decimals) {
    if (!std::isfinite(value)) {
        stars_ = true;
        return;
    }
    negative_ = value < 0.0f;

    // The exact decimal expansion of the value: a float has at most 112
    // significant decimal digits, so 121 leave nothing to round here.
    std::array<char, 160> exact{};
    const auto [end, ec] = std::to_chars(exact.data(), exact.data() + exact.size(),
                                         std::fabs(static_cast<double>(value)), std::chars_format::scientific, 120);
    (void)ec;  // the buffer is large enough for every double
    char* const e = std::find(exact.data(), end, 'e');
    int exponent = 0;
    (void)std::from_chars(e + 1 + (e[1] == '+'), end, exponent);  // to_chars wrote it: it parses
    std::array<char, 121> all{};                                  // the digits without the point
    all[0] = exact[0];
    std::copy(exact.data() + 2, e, all.data() + 1);

    // Round once, at the coarser of the d-th decimal and the 7th significant
    // digit, half away from zero.
    const int unit = std::max(-static_cast<int>(decimals), exponent - (SIGNIFICANT_DIGITS - 1));
    const int kept = exponent - unit + 1;  // digits at or above the rounding place
    top_ = exponent;
    if (kept < 0 || (kept == 0 && all[0] < '5')) {
        digit_count_ = 0;  // rounds to zero
    } else if (kept == 0) {
        digits_[0] = '1';
        digit_count_ = 1;
        top_ = unit;
    } else {
        const auto n = static_cast<std::size_t>(kept);
        digit_count_ = kept;
        std::copy_n(all.begin(), n, digits_.begin());
        if (all[n] >= '5') {
            std::size_t i = n;
            while (i > 0 && digits_[i - 1] == '9') digits_[--i] = '0';
            if (i > 0) {
                ++digits_[i - 1];
            } else {  // 9...9 became 10...0: one digit more at the front
                std::copy_backward(digits_.begin(), digits_.begin() + n, digits_.begin() + n + 1);
                digits_[0] = '1';
                ++digit_count_;
                ++top_;
            }
        }
        if (std::all_of(digits_.begin(), digits_.begin() + digit_count_, [](char c) { return c == '0'; }))
            digit_count_ = 0;
    }

    integer_len_ = digit_count_ > 0 && top_ >= 0 ? top_ + 1 : 0;
    const int needed = (negative_ ? 1 : 0) + integer_len_ + 1 + decimals_;
    // Without integer digits the "0" is shown when it fits; a field with no
    // decimals shows it always, so that it is never a bare point.
    leading_zero_ = integer_len_ == 0 && (needed < width_ || decimals_ == 0);
    const int length = needed + (leading_zero_ ? 1 : 0);
    stars_ = length > width_;
    pad_ = width_ - length;
}

char FixedField::digit_at(int place) const {
    const int index = top_ - place;
    return index >= 0 && index < digit_count_ ? digits_[static_cast<std::size_t>(index)] : '0';
}

char FixedField::operator[](std::size_t index) const {
    if (stars_) return '*';
    int i = static_cast<int>(index) - pad_;
    if (i < 0) return ' ';
    if (negative_ && i-- == 0) return '-';
    if (leading_zero_ && i-- == 0) return '0';
    if (i < integer_len_) return digit_at(integer_len_ - 1 - i);
    if (i == integer_len_) return '.';
    return digit_at(integer_len_ - i);
}
