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

// Called first thing: keyboard interrupts are noted from here on, and a
// reader that went away or a file-size limit shows up as a failed write
// instead of killing the process.
void start();

// Hands all of bytes to standard output, going on after partial transfers.
// Returns 0, or the reason the console did not take them.
ErrorCode write_stdout(std::span<const char> bytes);

// The same for standard error, which carries the failure diagnostic.
ErrorCode write_stderr(std::string_view bytes);

// Why the command interpreter could not be started.
enum class LaunchFault : std::uint8_t { none, no_memory, not_found, too_many_files, other };

struct Launch {
    LaunchFault fault = LaunchFault::none;
    ErrorCode error = 0;
    std::string interpreter;  // the program that failed to start; set on failure
};

// Runs command through the command interpreter and waits until it has ended.
// The interpreter's own exit status is not looked at. Returns early, with the
// interpreter perhaps still running, when a keyboard interrupt arrives.
Launch run_interpreter(std::string_view command);

// Time of day in hundredths of a second since midnight.
std::uint32_t read_clock();

// Sleeps from the last read_clock() until `hundredths` more hundredths of a
// second have begun, or until the next whole second if that comes sooner,
// and returns early on a keyboard interrupt. A clock that runs evenly can
// reach a given count no sooner; one that jumps (midnight, a change of
// summer time) jumps at a whole second. So the reading after the wait is
// the first one a busy loop would have seen make a difference.
void wait_hundredths(std::uint16_t hundredths);

// True once Ctrl-C (or Ctrl-Break) was pressed.
bool interrupt_pending();

// The system's own words for an error code, e.g. "No space left on device".
std::string error_text(ErrorCode code);

[[noreturn]] void exit_process(int status);

}  // namespace platform
