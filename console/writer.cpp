#include "writer.h"

#include "fixed_field.h"

void RecordWriter::begin_record() {
    control_pending_ = true;
    column_ = 0;
    highest_ = 0;
}

// Hands the buffer to the console. False where the statement stops there,
// status_ saying why: a keyboard interrupt came (whatever became of the
// bytes), or the console refused them.
bool RecordWriter::hand_over() {
    if (used_ == 0) return true;
    written_ = true;
    const platform::Outcome handed = platform::write_stdout({buffer_.data(), used_});
    used_ = 0;  // what the console refused is gone either way
    cut_short_ = handed.interrupted && handed.error != 0;
    if (handed.interrupted) {
        status_ = STATUS_INTERRUPTED;
        return false;
    }
    if (handed.error == 0) return true;
    fault_ = {record_, highest_, handed.error};
    status_ = STATUS_WRITE_FAILED;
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

// Ends the record and begins the statement's next one, unless its hand-over
// stopped the statement.
bool RecordWriter::next_record() {
    if (!end_record()) return false;
    ++record_;
    begin_record();
    return true;
}

RecordWriter::Walk RecordWriter::walk(Layout layout, std::span<const float>& values) {
    for (std::size_t i = 0; i < layout.size(); ++i) {
        const Item& item = layout[i];
        switch (item.kind) {
        case Item::Kind::text:
            for (char c : item.chars)
                if (!put(c)) return Walk::stopped;
            break;
        case Item::Kind::skip:
            column_ += item.count;
            break;
        case Item::Kind::repeat: {
            const std::size_t close = group_end(layout, i);
            const Layout group = layout.subspan(i + 1, close - i - 1);
            for (std::uint16_t n = 0; n < item.count; ++n)
                if (const Walk w = walk(group, values); w != Walk::walked) return w;
            i = close;
            break;
        }
        case Item::Kind::end_repeat:
            break;
        case Item::Kind::fixed: {
            if (values.empty()) return Walk::out_of_values;
            const FixedField field(values.front(), item.count, item.decimals);
            values = values.subspan(1);
            for (std::size_t k = 0; k < item.count; ++k)
                if (!put(field[k])) return Walk::stopped;
            break;
        }
        case Item::Kind::record_end:
            if (!next_record()) return Walk::stopped;
            break;
        }
    }
    return Walk::walked;
}

Status RecordWriter::write_formatted(Layout layout, std::span<const float> values) {
    status_ = STATUS_OK;
    ++record_;
    begin_record();
    if (walk(layout, values) != Walk::stopped) (void)end_record();  // what stops it sets status_
    return status_;
}

Status RecordWriter::write_list(std::span<const std::string_view> items) {
    // A list record holds the control column and up to 80 more: an item that
    // would end beyond column 81 goes to a new record.
    constexpr std::uint32_t LAST_COLUMN = 81;
    status_ = STATUS_OK;
    ++record_;
    begin_record();
    if (!put(' ')) return status_;
    for (std::string_view item : items) {
        if (highest_ > 1 && highest_ + item.size() > LAST_COLUMN && (!next_record() || !put(' '))) return status_;
        for (char c : item)
            if (!put(c)) return status_;
    }
    (void)end_record();  // what stops it sets status_
    return status_;
}

Status RecordWriter::close() {
    if (closed_) return STATUS_OK;
    status_ = STATUS_OK;
    if (written_ && emit(CRLF[0]) && emit(CRLF[1])) (void)hand_over();  // what stops it sets status_
    // A line end that an interrupt cut short is tried again by the close
    // that ends the run after it, as one try that is not waited for.
    closed_ = !cut_short_;
    return status_;
}

namespace {

RecordWriter standard_output;

}  // namespace

Status write_formatted(Layout layout, std::span<const float> values) {
    return standard_output.write_formatted(layout, values);
}

Status write_list(std::initializer_list<std::string_view> items) {
    return standard_output.write_list({items.begin(), items.size()});
}

Status close_console() { return standard_output.close(); }

RecordWriter& console() { return standard_output; }
