// The two early ends of a run: the failure path with its diagnostic, and the
// keyboard interrupt.
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fake_platform.h"
#include "routines.h"
#include "runtime.h"
#include "screens.h"

namespace {

using screens::logical_lines;

// The break falls at a space: the first line has 72 characters up to "Record=9,", and "
// Position=80" would bring it to 84. Each caller then starts a line of its own, innermost first.
TEST(Diagnostic, HasTheMessageThenTheRoutinesOutward) {
    const TraceEntry chain[] = {{"DISCLAIM", 71}, {"VERSION", 37}, {"_MAIN", 9}};
    EXPECT_EQ(diagnostic("Cannot write to the console: Broken pipe, File=STDOUT, Unit=*, Record=9, "
                         "Position=80",
                         chain),
              "\r\nCannot write to the console: Broken pipe, File=STDOUT, Unit=*, Record=9,\r\n"
              "Position=80 in DISCLAIM at line 71\r\n"
              "Called by VERSION at line 37\r\n"
              "Called by _MAIN at line 9\r\n");
}

// The limit holds for the appended "in VERSION" as well: 74 + 1 + 4 = 79 characters fill a line,
// so "in" moves down. With five b's the sum is 80, and the b's themselves move down. A word of 100
// is left whole, past the limit.
TEST(Diagnostic, BreaksBeforeAWordThatWouldReachColumn80) {
    const std::string to_79 = std::string(74, 'a') + " bbbb";  // ends in column 79
    const TraceEntry chain[] = {{"VERSION", 5}};
    EXPECT_EQ(diagnostic(to_79, chain), "\r\n" + to_79 + "\r\nin VERSION at line 5\r\n");

    const std::string to_80 = std::string(74, 'a') + " bbbbb";  // would reach column 80
    EXPECT_EQ(diagnostic(to_80 + " c", chain),
              "\r\n" + std::string(74, 'a') + "\r\nbbbbb c in VERSION at line 5\r\n");

    const std::string long_word(100, 'x');  // nothing to break it at
    EXPECT_EQ(diagnostic(long_word, chain), "\r\n" + long_word + "\r\nin VERSION at line 5\r\n");
}

// The fake platform ends a run by throwing fake::Exit, so a test can look at the writes and
// diagnostics afterwards.
class EarlyEnd : public fake::ConsoleTest {
protected:
    // Runs the program's flow as its main program does; returns the exit status.
    int run() {
        try {
            // The outermost routine of each traceback. It has to be alive during both calls below
            // for "Called by _MAIN" to appear.
            const Frame frame{"_MAIN"};
            call(VERSION);
            check(close_console());
        } catch (const fake::Exit& exit) {
            return exit.status;
        }
        return 0;
    }
};

// Stores the line before failing, since fail does not return. The + 1 means the very next line, so
// the two statements must stay adjacent.
void fails_here(std::uint_least32_t* line) {
    *line = __LINE__ + 1;
    fail("it went wrong", *line);
}

// Global because inner, as call takes it, has no parameter to hand the line back through.
std::uint_least32_t fail_line = 0;
void inner() {
    // The traceback shows this name, not inner; fails_here opens no frame, so its line is reported
    // under DISCLAIM.
    const Frame frame{"DISCLAIM"};
    fails_here(&fail_line);
}

TEST_F(EarlyEnd, TracebackNamesTheLinesOfTheCalls) {
    const Frame frame{"_MAIN"};
    std::uint_least32_t call_line = 0;
    try {
        // Keep this directly above the call: a line put between them would make the expected
        // number one too small.
        call_line = __LINE__ + 1;
        call(inner);
        FAIL() << "fail returned";
    } catch (const fake::Exit& exit) {
        EXPECT_EQ(exit.status, 4);
    }
    EXPECT_EQ(fake().diagnostics, "\r\nit went wrong in DISCLAIM at line " + std::to_string(fail_line) +
                                      "\r\nCalled by _MAIN at line " + std::to_string(call_line) + "\r\n");
}

// Hand-overs count from 1, and the same number is expected as Record in the message.
struct WriteFaultCase {
    std::size_t write;  // the hand-over that the console refuses
    std::uint32_t position;
    const char* chain;  // the routines of the traceback, innermost first
};

class RefusedWrite : public EarlyEnd, public ::testing::WithParamInterface<WriteFaultCase> {};

TEST_P(RefusedWrite, EndsWithStatus4AndTheRecordItHappenedIn) {
    const WriteFaultCase& c = GetParam();
    // With 9, eight hand-overs succeed, the ninth is refused but still recorded, and the closing
    // CR LF makes ten.
    fake().refuse_write = c.write;
    EXPECT_EQ(run(), 4);

    // The message is longer than 79 characters and arrives wrapped; joined again, one pattern can
    // match it whole. Line numbers are matched only as positive, so the routines' sources may
    // shift.
    const std::vector<std::string> lines = logical_lines(fake().diagnostics);
    ASSERT_FALSE(lines.empty());
    std::string pattern = "Cannot write to the console: error 28, File=STDOUT, Unit=\\*, Record=";
    pattern += std::to_string(c.write) + ", Position=" + std::to_string(c.position);
    pattern += " in ([A-Z_]+) at line [1-9][0-9]*";
    const std::regex message(pattern);
    const std::regex caller("Called by ([A-Z_]+) at line [1-9][0-9]*");
    std::smatch routine;
    ASSERT_TRUE(std::regex_match(lines[0], routine, message)) << lines[0];
    std::string chain = routine[1];
    for (std::size_t i = 1; i < lines.size(); ++i) {
        ASSERT_TRUE(std::regex_match(lines[i], routine, caller)) << lines[i];
        // Collects the names outward, giving for instance "DISCLAIM VERSION _MAIN".
        chain.append(" ").append(routine[1].first, routine[1].second);
    }
    EXPECT_EQ(chain, c.chain);

    // The console is closed as at a normal end: its CR LF comes last.
    ASSERT_EQ(fake().writes.size(), c.write + 1);
    EXPECT_EQ(fake().writes.back(), "\r\n");
}

// The notice is hand-overs 9 to 28, so 8 and 29 test the change of routine on either side of it.
INSTANTIATE_TEST_SUITE_P(
    Writes, RefusedWrite,
    ::testing::Values(WriteFaultCase{1, 0, "VERSION _MAIN"},
                      WriteFaultCase{5, 65, "VERSION _MAIN"},
                      WriteFaultCase{8, 2, "VERSION _MAIN"},
                      WriteFaultCase{9, 80, "DISCLAIM VERSION _MAIN"},
                      WriteFaultCase{26, 0, "DISCLAIM VERSION _MAIN"},
                      WriteFaultCase{27, 48, "DISCLAIM VERSION _MAIN"},
                      WriteFaultCase{28, 80, "DISCLAIM VERSION _MAIN"},
                      WriteFaultCase{29, 0, "VERSION _MAIN"},
                      WriteFaultCase{35, 65, "VERSION _MAIN"}));

struct LaunchCase {
    platform::LaunchFault fault;
    const char* message;
};

class RefusedLaunch : public EarlyEnd, public ::testing::WithParamInterface<LaunchCase> {};

TEST_P(RefusedLaunch, EndsBeforeAnythingIsWritten) {
    // The 2 comes back as "error 2" and the path inside the quotes of the message.
    fake().launch = {GetParam().fault, 2, "C:\\COMMAND.COM"};
    EXPECT_EQ(run(), 4);
    EXPECT_TRUE(fake().writes.empty()) << "no CR LF from a console never written to";
    const std::vector<std::string> lines = logical_lines(fake().diagnostics);
    // One line for VERSION, one for _MAIN: DISCLAIM has not been entered yet.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_TRUE(lines[0].starts_with(GetParam().message + std::string{": error 2 in VERSION at line "})) << lines[0];
}

INSTANTIATE_TEST_SUITE_P(
    Causes, RefusedLaunch,
    ::testing::Values(
        LaunchCase{platform::LaunchFault::no_memory,
                   "Not enough memory to start the command interpreter \"C:\\COMMAND.COM\""},
        LaunchCase{platform::LaunchFault::not_found, "Command interpreter \"C:\\COMMAND.COM\" not found or access denied"},
        LaunchCase{platform::LaunchFault::too_many_files,
                   "Too many open files to start the command interpreter \"C:\\COMMAND.COM\""},
        LaunchCase{platform::LaunchFault::other, "Cannot start the command interpreter \"C:\\COMMAND.COM\""}));

TEST_F(EarlyEnd, InterruptDuringThePauseClosesTheConsoleWithStatus1) {
    fake().clock = {0};  // then 500, 1000: the pause would wait twice
    fake().interrupt_at_wait = 1;
    EXPECT_EQ(run(), 1);
    ASSERT_EQ(fake().writes.size(), 8u + 20u + 1u) << "banner, blank line, notice, then the close";
    EXPECT_EQ(fake().writes.back(), "\r\n");
    // A second command would mean the run went on after the interrupt.
    EXPECT_EQ(fake().commands.size(), 1u);
    // An interrupt is no failure: it exits with 1 instead of 4 and prints no message.
    EXPECT_TRUE(fake().diagnostics.empty());
}

TEST_F(EarlyEnd, InterruptDuringTheFirstClearingWritesNothing) {
    fake().interrupted = true;
    EXPECT_EQ(run(), 1);
    EXPECT_TRUE(fake().writes.empty());
    // The command is still launched, so the interrupt takes effect after it and not before.
    EXPECT_EQ(fake().commands.size(), 1u);
}

}  // namespace
