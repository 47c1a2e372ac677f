// A platform that records instead of acting, linked into the unit tests in
// place of the real one: standard output and error are kept as strings, the
// command interpreter only notes its command, the clock plays a script, and
// the end of the process is thrown as fake::Exit.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform.h"
#include "writer.h"

namespace fake {

struct Exit {
    int status;
};

struct Platform {
    platform::SetupFault setup;          // what start() reports
    std::vector<std::string> writes;     // each hand-over to standard output
    std::size_t refuse_write = 0;        // number (from 1) of the hand-over to refuse
    platform::ErrorCode refusal = 28;    // the error it gets (ENOSPC)
    std::size_t interrupt_at_write = 0;  // Ctrl-C during this hand-over (from 1)
    std::string diagnostics;             // all of standard error

    std::vector<std::string> commands;  // each command run
    platform::Launch launch;            // the result of every run

    std::vector<std::uint32_t> clock;  // readings in order; then +500 each
    std::size_t readings = 0;
    platform::ErrorCode clock_error = 0;  // what every clock reading fails with
    std::vector<std::uint32_t> timer;     // real-time readings in order; then the last one
    std::size_t timer_readings = 0;
    std::vector<std::uint16_t> waited;   // the hundredths each wait was for
    std::size_t interrupt_at_wait = 0;   // Ctrl-C during this wait (from 1)
    platform::ErrorCode wait_error = 0;  // what every wait is refused with
    bool interrupted = false;            // Ctrl-C came: every call from here on says so

    std::string output() const;  // all writes, concatenated
};

// The fake's state, reset to a fresh one.
Platform& reset();
Platform& state();

// A fresh, unwritten console.
void reset_console();

// Runs the program's main program, as the system starts it, against the
// fake; returns its exit status.
int run_program();

// A test that starts with a fresh fake and a fresh, unwritten console.
class ConsoleTest : public ::testing::Test {
protected:
    void SetUp() override {
        reset();
        reset_console();
    }
    Platform& fake() { return state(); }
};

}  // namespace fake
