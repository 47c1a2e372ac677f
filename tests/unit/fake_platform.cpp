/*
 * Answers the platform's calls from one shared state, which a test scripts before the run and
 * inspects after it. An interrupt, once raised there, stays raised until reset(). The end of the
 * process is an exception that unwinds the program up to run_program, which turns it back into a
 * status.
 */
#include "fake_platform.h"

#include <algorithm>

// The main program, built for the tests under this name (tests/CMakeLists.txt).
int rdisclm_main();

namespace fake {
namespace {

Platform current;

}  // namespace

// Assigns in place, so references from an earlier state() stay valid and see the fresh values.
Platform& reset() { return current = Platform{}; }
Platform& state() { return current; }

void reset_console() { console() = RecordWriter{}; }

int run_program() {
    try {
        return rdisclm_main();
    } catch (const Exit& exit) {
        return exit.status;
    }
}

std::string Platform::output() const {
    std::string all;
    for (const std::string& w : writes) all += w;
    return all;
}

}  // namespace fake

namespace platform {

SetupFault start() { return fake::current.setup; }

Outcome write_stdout(std::span<const char> bytes) {
    fake::Platform& p = fake::current;
    // Hand-overs count from 1, so a refuse_write of 0 matches none.
    const bool refused = p.writes.size() + 1 == p.refuse_write;
    if (refused)
        p.writes.emplace_back();  // counted, but nothing got through
    else
        p.writes.emplace_back(bytes.begin(), bytes.end());
    if (p.writes.size() == p.interrupt_at_write) p.interrupted = true;
    return {refused ? p.refusal : 0, p.interrupted};
}

Outcome write_stderr(std::string_view bytes) {
    fake::current.diagnostics += bytes;
    return {0, fake::current.interrupted};
}

Launch run_interpreter(std::string_view command) {
    fake::current.commands.emplace_back(command);
    Launch launch = fake::current.launch;
    // Overrides whatever the scripted launch holds in this field.
    launch.interrupted = fake::current.interrupted;
    return launch;
}

ErrorCode read_clock(std::uint32_t& reading) {
    fake::Platform& p = fake::current;
    // A failing clock leaves the reading untouched and uncounted.
    if (p.clock_error != 0) return p.clock_error;
    const std::size_t n = p.readings++;
    if (n < p.clock.size()) {
        reading = p.clock[n];
    } else {
        const std::uint32_t last = p.clock.empty() ? 0 : p.clock.back();
        // After a script of {0, 100} the third reading is 600, the fourth 1100; without a script
        // the first is 500.
        reading = last + 500 * static_cast<std::uint32_t>(n + 1 - p.clock.size());
    }
    return 0;
}

ErrorCode read_timer(std::uint32_t& reading) {
    fake::Platform& p = fake::current;
    const std::size_t n = p.timer_readings++;
    // The empty check comes first, as size() - 1 would wrap around.
    reading = p.timer.empty() ? 0 : p.timer[std::min(n, p.timer.size() - 1)];
    return 0;
}

Outcome wait_hundredths(std::uint16_t hundredths) {
    fake::Platform& p = fake::current;
    p.waited.push_back(hundredths);
    if (p.waited.size() == p.interrupt_at_wait) p.interrupted = true;
    return {p.wait_error, p.interrupted};
}

std::string error_text(ErrorCode code, std::string_view) { return "error " + std::to_string(code); }

void exit_process(int status) { throw fake::Exit{status}; }

}  // namespace platform
