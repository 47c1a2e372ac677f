#include "runtime.h"

#include <algorithm>
#include <array>

#include "platform.h"

namespace {

constexpr std::size_t LINE_LIMIT = 80;  // no word of the diagnostic reaches this column
constexpr std::string_view CONSOLE_FILE = "STDOUT";

// The routines running now, outermost first; the program nests three deep.
std::array<TraceEntry, 8> frames{};
std::size_t depth = 0;

// Appends line to out, broken before each word that would reach LINE_LIMIT.
void append_wrapped(std::string& out, std::string_view line) {
    std::size_t column = 0;  // characters on the current output line
    bool first = true;
    while (true) {
        const std::size_t blank = line.find(' ');
        const std::string_view word = line.substr(0, blank);
        if (first) {
            first = false;
        } else if (column + 1 + word.size() >= LINE_LIMIT) {
            out += CRLF;
            column = 0;
        } else {
            out += ' ';
            ++column;
        }
        out += word;
        column += word.size();
        if (blank == std::string_view::npos) break;
        line.remove_prefix(blank + 1);
    }
    out += CRLF;
}

constexpr char HEX[] = "0123456789abcdef";

void append_hex(std::string& out, std::uint32_t value, int digits) {
    for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4) out += HEX[(value >> shift) & 0xf];
}

// The code point of the UTF-8 sequence at the start of bytes and its length,
// or a length of 0 where it is not valid UTF-8 (a stray or missing
// continuation byte, an overlong form, a surrogate, beyond U+10FFFF).
struct Decoded {
    std::uint32_t code_point = 0;
    std::size_t length = 0;
};

Decoded decode(std::string_view bytes) {
    const auto lead = static_cast<unsigned char>(bytes[0]);
    if (lead < 0x80) return {lead, 1};
    std::size_t length = 0;
    std::uint32_t code_point = 0;
    std::uint32_t lowest = 0;  // the least that needs this many bytes
    if ((lead & 0xe0) == 0xc0) {
        length = 2, code_point = lead & 0x1fu, lowest = 0x80;
    } else if ((lead & 0xf0) == 0xe0) {
        length = 3, code_point = lead & 0x0fu, lowest = 0x800;
    } else if ((lead & 0xf8) == 0xf0) {
        length = 4, code_point = lead & 0x07u, lowest = 0x10000;
    } else {
        return {};
    }
    if (bytes.size() < length) return {};
    for (std::size_t k = 1; k < length; ++k) {
        const auto next = static_cast<unsigned char>(bytes[k]);
        if ((next & 0xc0) != 0x80) return {};
        code_point = code_point << 6 | (next & 0x3fu);
    }
    if (code_point < lowest || code_point > 0x10ffff || (code_point >= 0xd800 && code_point <= 0xdfff)) return {};
    return {code_point, length};
}

// What a terminal acts on instead of showing: the C1 controls (U+009B begins
// a command, U+009D sets the window title), the line and paragraph
// separators U+2028 and U+2029 (a line break to some terminals and viewers),
// and the controls that reorder the text around them, which are all of
// Unicode's Bidi_Control: U+061C ARABIC LETTER MARK, U+200E and U+200F,
// U+202A to U+202E, U+2066 to U+2069.
bool terminal_acts_on(std::uint32_t code_point) {
    return (code_point >= 0x80 && code_point <= 0x9f) || code_point == 0x061c || code_point == 0x200e ||
           code_point == 0x200f || code_point == 0x2028 || code_point == 0x2029 ||
           (code_point >= 0x202a && code_point <= 0x202e) || (code_point >= 0x2066 && code_point <= 0x2069);
}

// The interpreter's name as the diagnostic shows it: control characters (a
// CR or LF in COMSPEC among them) and whatever else a terminal would act on
// rather than show, as escapes, so that the name cannot break the
// diagnostic's lines or take over the terminal: \r, \n, \t, \xHH for an
// ASCII control or a byte that is not UTF-8 (a lone 0x9b is a command to an
// 8-bit terminal), \uHHHH for the others. Every other character, in any
// script, is shown as it is.
std::string escaped(std::string_view name) {
    std::string shown;
    while (!name.empty()) {
        const Decoded at = decode(name);
        const auto byte = static_cast<unsigned char>(name[0]);
        if (byte == '\r') {
            shown += "\\r";
        } else if (byte == '\n') {
            shown += "\\n";
        } else if (byte == '\t') {
            shown += "\\t";
        } else if (at.length == 0 || byte < 0x20 || byte == 0x7f) {
            shown += "\\x";
            append_hex(shown, byte, 2);
        } else if (terminal_acts_on(at.code_point)) {
            shown += "\\u";
            append_hex(shown, at.code_point, 4);
        } else {
            shown += name.substr(0, at.length);
        }
        name.remove_prefix(std::max<std::size_t>(at.length, 1));
    }
    return shown;
}

std::string launch_message(const platform::Launch& launch) {
    if (!launch.unset_variable.empty())
        return "Command interpreter not found: the environment variable " + std::string{launch.unset_variable} +
               " is not set";
    const std::string shown = escaped(launch.interpreter);
    const std::string name = '"' + shown + '"';
    std::string text;
    switch (launch.fault) {
    case platform::LaunchFault::no_memory:
        text = "Not enough memory to start the command interpreter " + name;
        break;
    case platform::LaunchFault::not_found:
        text = "Command interpreter " + name + " not found or access denied";
        break;
    case platform::LaunchFault::too_many_files:
        text = "Too many open files to start the command interpreter " + name;
        break;
    case platform::LaunchFault::this_program:
        return "Command interpreter " + name + " is this program itself, which would start itself without end";
    case platform::LaunchFault::none:
    case platform::LaunchFault::other:
        text = "Cannot start the command interpreter " + name;
        break;
    }
    return text + ": " + platform::error_text(launch.error, shown);
}

std::string write_message(const WriteFault& fault) {
    return "Cannot write to the console: " + platform::error_text(fault.error, CONSOLE_FILE) +
           ", File=" + std::string{CONSOLE_FILE} + ", Unit=*, Record=" + std::to_string(fault.record) +
           ", Position=" + std::to_string(fault.position);
}

// The end of a run that a keyboard interrupt stopped: the console closed as
// at a normal end, status 1.
[[noreturn]] void end_interrupted() {
    (void)close_console();
    platform::exit_process(1);
}

}  // namespace

Frame::Frame(std::string_view routine) {
    if (depth < frames.size()) frames[depth] = {routine, 0};
    ++depth;
}

Frame::~Frame() { --depth; }

void call(void (&routine)(), std::source_location site) {
    if (depth > 0 && depth <= frames.size()) frames[depth - 1].line = site.line();
    routine();
}

std::string diagnostic(std::string_view message, std::span<const TraceEntry> chain) {
    std::string out{CRLF};
    if (chain.empty()) {
        append_wrapped(out, message);
        return out;
    }
    append_wrapped(out, std::string{message} + " in " + std::string{chain[0].routine} + " at line " +
                            std::to_string(chain[0].line));
    for (const TraceEntry& caller : chain.subspan(1))
        append_wrapped(out, "Called by " + std::string{caller.routine} + " at line " + std::to_string(caller.line));
    return out;
}

void fail(std::string_view message, std::uint_least32_t line) {
    std::array<TraceEntry, frames.size()> chain{};
    const std::size_t shown = std::min(depth, frames.size());
    std::reverse_copy(frames.begin(), frames.begin() + static_cast<std::ptrdiff_t>(shown), chain.begin());
    if (shown > 0) chain[0].line = line;
    const std::string text = diagnostic(message, std::span{chain}.first(shown));

    (void)close_console();  // a console that fails again has nothing more to say
    (void)platform::write_stderr(text);
    platform::exit_process(4);
}

void check(Status status, std::source_location site) {
    if (status == STATUS_INTERRUPTED) end_interrupted();
    if (status != STATUS_OK) fail(write_message(console().fault()), site.line());
}

void set_up(std::source_location site) {
    const platform::SetupFault fault = platform::start();
    if (fault.what != nullptr)
        fail("Cannot set up " + std::string{fault.what} + ": " + platform::error_text(fault.error), site.line());
}

void run_command(std::string_view command, std::source_location site) {
    const platform::Launch launch = platform::run_interpreter(command);
    if (launch.interrupted) end_interrupted();
    if (launch.fault != platform::LaunchFault::none) fail(launch_message(launch), site.line());
}

namespace {

// A reading of one of the platform's clocks, or the end of the run through
// the failure path, the clock named as `what`.
std::uint32_t reading_of(platform::ErrorCode (&read)(std::uint32_t&), std::string_view what,
                         std::source_location site) {
    std::uint32_t reading = 0;
    if (const platform::ErrorCode error = read(reading); error != 0)
        fail("Cannot read the " + std::string{what} + ": " + platform::error_text(error), site.line());
    return reading;
}

}  // namespace

std::uint32_t read_clock(std::source_location site) { return reading_of(platform::read_clock, "clock", site); }

std::uint32_t read_timer(std::source_location site) { return reading_of(platform::read_timer, "timer", site); }

void wait_hundredths(std::uint16_t hundredths, std::source_location site) {
    const platform::Outcome waited = platform::wait_hundredths(hundredths);
    if (waited.interrupted) end_interrupted();
    if (waited.error != 0) fail("Cannot wait for the clock: " + platform::error_text(waited.error), site.line());
}
