// What the program's routines lean on besides the record writer: the chain of
// routines for the traceback, the status check after every statement, the
// screen-clearing command, and the two ways a run can end early (a failure,
// exit status 4; a keyboard interrupt, exit status 1).
#pragma once

#include <cstdint>
#include <source_location>
#include <span>
#include <string>
#include <string_view>

#include "writer.h"

// Marks a routine as running for as long as it lives, so that a failure
// diagnostic can name it and the routines that called it.
class Frame {
public:
    explicit Frame(std::string_view routine);
    ~Frame();
    Frame(const Frame&) = delete;
    Frame& operator=(const Frame&) = delete;
};

// Calls routine, noting the line of the call for the traceback.
void call(void (&routine)(), std::source_location site = std::source_location::current());

// Follows every output statement: one that a keyboard interrupt stopped ends
// the run with status 1, any other non-zero status ends it through the
// failure path.
void check(Status status, std::source_location site = std::source_location::current());

// Sets up the platform (platform::start); what cannot be set up ends the run
// through the failure path.
void set_up(std::source_location site = std::source_location::current());

// Runs command (at most platform::COMMAND_LIMIT characters) through the command interpreter and
// waits for it to end; a keyboard interrupt meanwhile ends the run with
// status 1, an interpreter that cannot be started through the failure path.
void run_command(std::string_view command, std::source_location site = std::source_location::current());

// The time of day in hundredths of a second since midnight; a clock that
// cannot be read ends the run through the failure path.
std::uint32_t read_clock(std::source_location site = std::source_location::current());

// Hundredths of real time since some moment before the run (platform::read_timer),
// or the end of the run through the failure path.
std::uint32_t read_timer(std::source_location site = std::source_location::current());

// Sleeps as platform::wait_hundredths does, then ends the run with status 1
// if a keyboard interrupt came; a wait the system refuses ends the run
// through the failure path, so that a pause never turns into a busy loop.
void wait_hundredths(std::uint16_t hundredths, std::source_location site = std::source_location::current());

// The failure path: closes the console as at a normal end, writes the
// diagnostic for message at line (of the innermost running routine) to
// standard error and exits with status 4.
[[noreturn]] void fail(std::string_view message, std::uint_least32_t line);

// One line of the traceback: a routine and the line it stood at.
struct TraceEntry {
    std::string_view routine;
    std::uint_least32_t line;
};

// The diagnostic's bytes: CR LF, then "<message> in <routine> at line <n>",
// then "Called by <routine> at line <n>" for each caller outward (chain is
// innermost first), every line broken before a word that would reach
// column 80 and ended with CR LF.
std::string diagnostic(std::string_view message, std::span<const TraceEntry> chain);
