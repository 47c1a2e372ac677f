// The record writer: every character the program shows goes through here.
//
// Output is made of records (lines). Column 1 of a record is a carriage
// control character that is not shown; it decides the line movement made
// before the rest of the record appears, so a record's end moves nothing and
// the cursor waits behind the last character until the next record begins.
// The only control character used is the blank, whose movement is CR LF.
#pragma once

#include <array>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string_view>

#include "layout.h"
#include "platform.h"

// The line movement of the blank control character, and the end of each line
// of the failure diagnostic.
inline constexpr std::string_view CRLF = "\r\n";

// Result of an output statement; 0 means success.
using Status = std::uint16_t;
inline constexpr Status STATUS_OK = 0;
inline constexpr Status STATUS_WRITE_FAILED = 1;
// A keyboard interrupt came while the statement was written: it stopped at
// the hand-over under way (the end of its record), as the run is ending.
inline constexpr Status STATUS_INTERRUPTED = 2;

// What a failed hand-over left behind for the diagnostic.
struct WriteFault {
    std::uint32_t record = 0;    // number of the record being written
    std::uint32_t position = 0;  // highest column that record had reached
    platform::ErrorCode error = 0;
};

class RecordWriter {
public:
    static constexpr std::size_t BUFFER_SIZE = 256;

    // One formatted statement: walks layout, taking values for fixed items.
    // Format control ends at a fixed item that finds no value left. A
    // statement, of either kind, stops at the hand-over during which a
    // keyboard interrupt came: the rest of it is not written.
    [[nodiscard]] Status write_formatted(Layout layout, std::span<const float> values = {});
    // One list statement: a blank control character, then the items as they are.
    [[nodiscard]] Status write_list(std::span<const std::string_view> items);
    // End of run: the final line end, if anything was written, and the rest
    // of the buffer. Closing twice does nothing the second time, unless a
    // keyboard interrupt cut the first one's hand-over short: then the next
    // close, which ends the run, tries the line end again.
    [[nodiscard]] Status close();

    [[nodiscard]] const WriteFault& fault() const { return fault_; }

private:
    void begin_record();
    bool end_record();
    bool next_record();
    // How a walk of a layout ended: all of it walked, at a fixed item that
    // found no value left (format control ends there), or stopped by a failed
    // write or a keyboard interrupt (status_ says which).
    enum class Walk : std::uint8_t { walked, out_of_values, stopped };
    Walk walk(Layout layout, std::span<const float>& values);
    bool put(char c);
    bool emit(char c);
    bool hand_over();

    bool control_pending_ = true;
    std::uint32_t column_ = 0;   // columns passed so far in the record
    std::uint32_t highest_ = 0;  // columns placed so far in the record
    std::uint32_t record_ = 0;
    bool written_ = false;
    bool cut_short_ = false;  // the last hand-over, by a keyboard interrupt
    bool closed_ = false;
    Status status_ = STATUS_OK;  // of the statement under way
    std::size_t used_ = 0;
    std::array<char, BUFFER_SIZE> buffer_{};
    WriteFault fault_{};
};

// Standard output, connected for the whole run. console() is its writer.
[[nodiscard]] Status write_formatted(Layout layout, std::span<const float> values = {});
[[nodiscard]] Status write_list(std::initializer_list<std::string_view> items);
[[nodiscard]] Status close_console();
RecordWriter& console();
