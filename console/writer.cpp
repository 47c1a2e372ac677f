#include "writer.h"

#include <algorithm>
#include <charconv>
#include <cmath>

namespace {

constexpr std::string_view CRLF = "\r\n";
constexpr int SIGNIFICANT_DIGITS = 7;  // all a single-precision value carries

}  // namespace

FixedField::FixedField(float value, std::uint16_t width, std::uint16_t decimals)
    : width_(width), decimals_(decimals) {
    if (!std::isfinite(value)) {
        stars_ = true;
        return;
    }
    negative_ = value < 0.0f;

    // The exact decimal expansion of the value: a float has at most 105
    // significant decimal digits, so nothing is rounded here.
    std::array<char, 160> exact{};
    const auto [end, ec] = std::to_chars(exact.data(), exact.data() + exact.size(),
                                         std::fabs(static_cast<double>(value)),
                                         std::chars_format::scientific, 120);
    (void)ec;  // the buffer is large enough for every double
    char* const e = std::find(exact.data(), end, 'e');
    int exponent = 0;
    std::from_chars(e + 1 + (e[1] == '+'), end, exponent);
    std::array<char, 121> all{};  // the digits without the point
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

void RecordWriter::begin_record() {
    control_pending_ = true;
    column_ = 0;
    highest_ = 0;
}

bool RecordWriter::hand_over() {
    if (used_ == 0) return true;
    written_ = true;
    const platform::ErrorCode error = sink_({buffer_.data(), used_});
    used_ = 0;  // what the console refused is gone either way
    if (error == 0) return true;
    fault_ = {record_, highest_, error};
    return false;
}

bool RecordWriter::emit(char c) {
    buffer_[used_++] = c;
    return used_ < buffer_.size() || hand_over();
}

// Places c at the current column. Columns passed over by skips become blanks
// first; the first character of a record is its control character and shows
// as its line movement instead.
bool RecordWriter::put(char c) {
    while (highest_ <= column_) {
        const char shown = highest_ < column_ ? ' ' : c;
        ++highest_;
        if (control_pending_) {
            control_pending_ = false;  // only the blank is used: CR LF
            if (!emit(CRLF[0]) || !emit(CRLF[1])) return false;
        } else if (!emit(shown)) {
            return false;
        }
    }
    ++column_;
    return true;
}

bool RecordWriter::end_record() {
    if (control_pending_ && (!emit(CRLF[0]) || !emit(CRLF[1]))) return false;
    control_pending_ = true;
    return hand_over();
}

RecordWriter::Walk RecordWriter::walk(Layout layout, std::span<const float>& values) {
    for (std::size_t i = 0; i < layout.size(); ++i) {
        const Item& item = layout[i];
        switch (item.kind) {
        case Item::Kind::text:
            for (char c : item.chars)
                if (!put(c)) return Walk::failed;
            break;
        case Item::Kind::skip:
            column_ += item.count;
            break;
        case Item::Kind::repeat: {
            const std::size_t close = group_end(layout, i);
            const Layout group = layout.subspan(i + 1, close - i - 1);
            for (std::uint16_t n = 0; n < item.count; ++n)
                if (const Walk w = walk(group, values); w != Walk::more) return w;
            i = close;
            break;
        }
        case Item::Kind::end_repeat:
            break;
        case Item::Kind::fixed: {
            if (values.empty()) return Walk::done;
            const FixedField field(values.front(), item.count, item.decimals);
            values = values.subspan(1);
            for (std::size_t k = 0; k < item.count; ++k)
                if (!put(field[k])) return Walk::failed;
            break;
        }
        case Item::Kind::record_end:
            if (!end_record()) return Walk::failed;
            ++record_;
            begin_record();
            break;
        }
    }
    return Walk::more;
}

Status RecordWriter::write_formatted(Layout layout, std::span<const float> values) {
    ++record_;
    begin_record();
    const bool ok = walk(layout, values) != Walk::failed && end_record();
    return ok ? STATUS_OK : STATUS_WRITE_FAILED;
}

Status RecordWriter::write_list(std::span<const std::string_view> items) {
    // A list record holds the control column and up to 80 more: an item that
    // would end beyond column 81 goes to a new record.
    constexpr std::uint32_t LAST_COLUMN = 81;
    ++record_;
    begin_record();
    if (!put(' ')) return STATUS_WRITE_FAILED;
    for (std::string_view item : items) {
        if (highest_ > 1 && highest_ + item.size() > LAST_COLUMN) {
            if (!end_record()) return STATUS_WRITE_FAILED;
            ++record_;
            begin_record();
            if (!put(' ')) return STATUS_WRITE_FAILED;
        }
        for (char c : item)
            if (!put(c)) return STATUS_WRITE_FAILED;
    }
    return end_record() ? STATUS_OK : STATUS_WRITE_FAILED;
}

Status RecordWriter::close() {
    if (closed_) return STATUS_OK;
    closed_ = true;
    bool ok = true;
    if (written_) ok = emit(CRLF[0]) && emit(CRLF[1]);
    return ok && hand_over() ? STATUS_OK : STATUS_WRITE_FAILED;
}

namespace {

RecordWriter standard_output{platform::write_stdout};

}  // namespace

Status write_formatted(Layout layout, std::span<const float> values) {
    return standard_output.write_formatted(layout, values);
}

Status write_list(std::initializer_list<std::string_view> items) {
    return standard_output.write_list({items.begin(), items.size()});
}

Status close_console() { return standard_output.close(); }

RecordWriter& console() { return standard_output; }
