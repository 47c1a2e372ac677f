#include "runtime.h"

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

// The interpreter's name as the diagnostic shows it: control characters
// (a CR or LF in COMSPEC among them) as escapes, so that they cannot break
// the diagnostic's lines.
std::string escaped(std::string_view name) {
    static constexpr char HEX[] = "0123456789abcdef";
    std::string shown;
    for (const char c : name) {
        const auto byte = static_cast<unsigned char>(c);
        if (c == '\r') {
            shown += "\\r";
        } else if (c == '\n') {
            shown += "\\n";
        } else if (c == '\t') {
            shown += "\\t";
        } else if (byte < 0x20 || byte == 0x7f) {
            shown += "\\x";
            shown += HEX[byte >> 4];
            shown += HEX[byte & 0xf];
        } else {
            shown += c;
        }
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
    for (std::size_t i = 0; i < shown; ++i) chain[i] = frames[shown - 1 - i];
    if (shown > 0) chain[0].line = line;
    const std::string text = diagnostic(message, std::span{chain}.first(shown));

    (void)close_console();  // a console that fails again has nothing more to say
    (void)platform::write_stderr(text);
    platform::exit_process(4);
}

void honour_interrupt() {
    if (!platform::interrupt_pending()) return;
    (void)close_console();
    platform::exit_process(1);
}

void check(Status status, std::source_location site) {
    honour_interrupt();
    if (status != STATUS_OK) fail(write_message(console().fault()), site.line());
}

void set_up(std::source_location site) {
    const platform::SetupFault fault = platform::start();
    if (fault.what != nullptr)
        fail("Cannot set up " + std::string{fault.what} + ": " + platform::error_text(fault.error), site.line());
}

void run_command(std::string_view command, std::source_location site) {
    const platform::Launch launch = platform::run_interpreter(command);
    honour_interrupt();
    if (launch.fault != platform::LaunchFault::none) fail(launch_message(launch), site.line());
}
