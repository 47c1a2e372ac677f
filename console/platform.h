// The operating system as the program sees it. Everything portable talks to
// the system through these few calls; each system has one file that makes
// them (platform_posix.cpp, platform_win32.cpp), and the unit tests link a
// recording fake in their place. No system type appears here.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace platform {

// A system error code (errno, or GetLastError on Windows); 0 means none.
using ErrorCode = std::uint32_t;

// The most command text that follows "/c " on the interpreter's command line.
inline constexpr std::size_t COMMAND_LIMIT = 77;

// What start() could not set up; `what` is null when everything is.
struct SetupFault {
    const char* what = nullptr;  // e.g. "the keyboard interrupt"
    ErrorCode error = 0;
};

// Called first thing: keyboard interrupts are noted from here on, whatever
// signal mask the program inherited (an interrupt that was ignored when the
// program started, as in a background job, stays ignored); the program's own
// wait for the interpreter works whatever was done to child signals; and a
// reader that went away or a file-size limit shows up as a failed write
// instead of killing the process.
[[nodiscard]] SetupFault start();

// How a call that may wait ended, as the portable code acts on it: error is
// 0, or the reason the system refused the call (for a hand-over, why not all
// of the bytes went out); interrupted says that a keyboard interrupt (Ctrl-C,
// or Ctrl-Break) had come by the time the call returned, which ends the run
// whatever error says.
struct Outcome {
    ErrorCode error = 0;
    bool interrupted = false;
};

// Hands all of bytes to standard output, going on after partial transfers
// and waiting, as long as it takes, for an output that takes nothing for a
// while (a stopped terminal, a full pipe, one left non-blocking). A keyboard
// interrupt cuts the hand-over short (its error then says so); after one, a
// hand-over is tried once, for a moment at most, and what the output does
// not take in that moment is dropped.
[[nodiscard]] Outcome write_stdout(std::span<const char> bytes);

// The same for standard error, which carries the failure diagnostic.
[[nodiscard]] Outcome write_stderr(std::string_view bytes);

// Why the command interpreter could not be started. this_program: it is this
// program's own file, which would start itself again and again; refused
// before it is started, with no error code.
enum class LaunchFault : std::uint8_t { none, no_memory, not_found, too_many_files, other, this_program };

// Moved as a whole when a platform file hands its interrupt back (every
// member's move is noexcept, as std::string's is by the standard; clang-tidy
// reading libc++ 16 takes that move as one that may throw).
// NOLINTNEXTLINE(bugprone-exception-escape)
struct Launch {
    LaunchFault fault = LaunchFault::none;
    ErrorCode error = 0;
    std::string interpreter;  // the program that failed to start; set on failure
    // Set instead of interpreter when the environment variable that names
    // the interpreter is not set at all.
    std::string_view unset_variable{};
    // A keyboard interrupt had come by the time the call returned: the run
    // ends, whatever the rest says.
    bool interrupted = false;
};

// Runs command (at most COMMAND_LIMIT characters) through the command
// interpreter and waits until it has ended. The interpreter's own exit status
// is not looked at. Returns early, with the interpreter perhaps still
// running, when a keyboard interrupt arrives, also one that arrives while the
// interpreter is being started; one that came before is not started at all.
[[nodiscard]] Launch run_interpreter(std::string_view command);

// The time of day in hundredths of a second since midnight, in reading.
// Returns 0, or the reason the clock could not be read.
[[nodiscard]] ErrorCode read_clock(std::uint32_t& reading);

// Hundredths of a second of real time since some moment before the run, in
// reading, from a clock that nobody sets and that runs on while the program
// is stopped: what bounds a pause whose time-of-day clock stands still or is
// set back. It wraps after 2^32 hundredths. Returns 0, or the reason the
// clock could not be read.
[[nodiscard]] ErrorCode read_timer(std::uint32_t& reading);

// Sleeps for sleep_length() after the last read_clock() (why so long:
// doc/rdisclm.1, THE PAUSE AND THE CLOCK), less on a keyboard interrupt or
// when the program is continued after a stop; not at all once an interrupt
// has come. The error is the reason the system refused the wait.
[[nodiscard]] Outcome wait_hundredths(std::uint16_t hundredths);

// The system's own words for an error code, e.g. "No space left on device";
// where the system's text has a place for a name, insert goes there.
[[nodiscard]] std::string error_text(ErrorCode code, std::string_view insert = {});

[[noreturn]] void exit_process(int status);

}  // namespace platform
