// The two early ends of a run: the failure path with its diagnostic, and the
// keyboard interrupt.
#include <ostream>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fake_platform.h"
#include "named_cases.h"
#include "routines.h"
#include "runtime.h"
#include "screens.h"

namespace {

using screens::logical_lines;
using screens::pause_hundredths;
using screens::screen;
using screens::operator+;

// What a run writes up to its pause: the first screen, then the notice.
screens::Writes up_to_the_pause() { return screen().part("first_screen") + screen().part("notice"); }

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

// Each line of the diagnostic is counted afresh after a break, and a
// diagnostic without a routine to name is its message alone.
TEST(Diagnostic, CountsEachLineFromItsStart) {
    const std::string first(79, 'a');
    const std::string second = std::string(74, 'b') + " cccc";  // ends in column 79 too
    const TraceEntry chain[] = {{"VERSION", 5}};
    EXPECT_EQ(diagnostic(first + " " + second, chain),
              "\r\n" + first + "\r\n" + second + "\r\nin VERSION at line 5\r\n");
    EXPECT_EQ(diagnostic(first + " " + second, {}), "\r\n" + first + "\r\n" + second + "\r\n");
}

TEST(Diagnostic, BreaksBeforeAWordThatWouldReachColumn80) {
    const std::string to_79 = std::string(74, 'a') + " bbbb";  // ends in column 79
    const TraceEntry chain[] = {{"VERSION", 5}};
    EXPECT_EQ(diagnostic(to_79, chain), "\r\n" + to_79 + "\r\nin VERSION at line 5\r\n");

    const std::string to_80 = std::string(74, 'a') + " bbbbb";  // would reach column 80
    EXPECT_EQ(diagnostic(to_80 + " c", chain), "\r\n" + std::string(74, 'a') + "\r\nbbbbb c in VERSION at line 5\r\n");

    const std::string long_word(100, 'x');  // nothing to break it at
    EXPECT_EQ(diagnostic(long_word, chain), "\r\n" + long_word + "\r\nin VERSION at line 5\r\n");
}

class EarlyEnd : public fake::ConsoleTest {
protected:
    static int run() { return fake::run_program(); }
};

void fails_here(std::uint_least32_t* line) {
    *line = __LINE__ + 1;
    fail("it went wrong", *line);
}

std::uint_least32_t fail_line = 0;
void inner() {
    const Frame frame{"DISCLAIM"};
    fails_here(&fail_line);
}

TEST_F(EarlyEnd, TracebackNamesTheLinesOfTheCalls) {
    const Frame frame{"_MAIN"};
    std::uint_least32_t call_line = 0;
    try {
        call_line = __LINE__ + 1;
        call(inner);
        FAIL() << "fail returned";
    } catch (const fake::Exit& exit) {
        EXPECT_EQ(exit.status, 4);
    }
    EXPECT_EQ(fake().diagnostics, "\r\nit went wrong in DISCLAIM at line " + std::to_string(fail_line) +
                                      "\r\nCalled by _MAIN at line " + std::to_string(call_line) + "\r\n");
}

void returns() {}

TEST_F(EarlyEnd, FailureInTheOutermostRoutineNamesItsOwnLine) {
    const Frame frame{"_MAIN"};
    call(returns);  // a call that returned leaves no line behind
    try {
        fail("it went wrong", 42);
    } catch (const fake::Exit& exit) {
        EXPECT_EQ(exit.status, 4);
    }
    EXPECT_EQ(fake().diagnostics, "\r\nit went wrong in _MAIN at line 42\r\n");
}

struct WriteFaultCase {
    const char* name;   // what the refused hand-over holds
    const char* part;   // the part of the run it belongs to (tests/expected/normal_run.txt)
    int index;          // its place in the part, from 0; from its end if negative
    const char* chain;  // the routines of the traceback, innermost first

    // Its number in the run, from 1, and what it hands over.
    std::size_t write() const {
        const std::size_t size = screens::screen().part(part).size();
        return screens::screen().first_of(part) +
               static_cast<std::size_t>(index >= 0 ? index : index + static_cast<int>(size));
    }
    std::string bytes() const { return screens::screen().all().at(write() - 1); }
};

void PrintTo(const WriteFaultCase& c, std::ostream* os) { *os << "hand-over " << c.write() << ", " << c.name; }

class RefusedWrite : public EarlyEnd, public ::testing::WithParamInterface<WriteFaultCase> {};

TEST_P(RefusedWrite, EndsWithStatus4AndTheRecordItHappenedIn) {
    const WriteFaultCase& c = GetParam();
    fake().refuse_write = c.write();
    EXPECT_EQ(run(), 4);

    const std::vector<std::string> lines = logical_lines(fake().diagnostics);
    ASSERT_FALSE(lines.empty());
    std::string pattern = "Cannot write to the console: error 28, File=STDOUT, Unit=\\*, Record=";
    pattern += std::to_string(c.write()) + ", Position=" + std::to_string(screens::position(c.bytes()));
    pattern += " in ([A-Z_]+) at line [1-9][0-9]*";
    const std::regex message(pattern);
    const std::regex caller("Called by ([A-Z_]+) at line [1-9][0-9]*");
    std::smatch routine;
    ASSERT_TRUE(std::regex_match(lines[0], routine, message)) << lines[0];
    std::string chain = routine[1];
    for (std::size_t i = 1; i < lines.size(); ++i) {
        ASSERT_TRUE(std::regex_match(lines[i], routine, caller)) << lines[i];
        chain.append(" ").append(routine[1].first, routine[1].second);
    }
    EXPECT_EQ(chain, c.chain);

    // The console is closed as at a normal end: its CR LF comes last.
    ASSERT_EQ(fake().writes.size(), c.write() + 1);
    EXPECT_EQ(fake().writes.back(), "\r\n");
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Writes, RefusedWrite,
    ::testing::Values(WriteFaultCase{"first_banner_first_empty_line", "first_screen", 0, "VERSION _MAIN"},
                      WriteFaultCase{"first_banner_upper_rule", "first_screen", 4, "VERSION _MAIN"},
                      WriteFaultCase{"blank_line_under_the_banner", "first_screen", -1, "VERSION _MAIN"},
                      WriteFaultCase{"notice_first_line", "notice", 0, "DISCLAIM VERSION _MAIN"},
                      WriteFaultCase{"notice_empty_line_above_waiting", "notice", -3, "DISCLAIM VERSION _MAIN"},
                      WriteFaultCase{"notice_waiting_line", "notice", -2, "DISCLAIM VERSION _MAIN"},
                      WriteFaultCase{"notice_last_blank_line", "notice", -1, "DISCLAIM VERSION _MAIN"},
                      WriteFaultCase{"second_banner_first_empty_line", "second_screen", 0, "VERSION _MAIN"},
                      WriteFaultCase{"second_banner_lower_rule", "second_screen", -1, "VERSION _MAIN"}),
    case_name<WriteFaultCase>);
// clang-format on

struct LaunchCase {
    const char* name;  // the cause
    platform::Launch launch;
    const char* message;
};

void PrintTo(const LaunchCase& c, std::ostream* os) { *os << c.name; }

class RefusedLaunch : public EarlyEnd, public ::testing::WithParamInterface<LaunchCase> {};

TEST_P(RefusedLaunch, EndsBeforeAnythingIsWritten) {
    fake().launch = GetParam().launch;
    EXPECT_EQ(run(), 4);
    EXPECT_TRUE(fake().writes.empty()) << "no CR LF from a console never written to";
    const std::vector<std::string> lines = logical_lines(fake().diagnostics);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_TRUE(lines[0].starts_with(GetParam().message + std::string{" in VERSION at line "})) << lines[0];
}

using platform::LaunchFault;

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Causes, RefusedLaunch,
    ::testing::Values(
        LaunchCase{"no_memory", {LaunchFault::no_memory, 2, "C:\\COMMAND.COM"},
                   "Not enough memory to start the command interpreter \"C:\\COMMAND.COM\": error 2"},
        LaunchCase{"not_found", {LaunchFault::not_found, 2, "C:\\COMMAND.COM"},
                   "Command interpreter \"C:\\COMMAND.COM\" not found or access denied: error 2"},
        LaunchCase{"too_many_files", {LaunchFault::too_many_files, 2, "C:\\COMMAND.COM"},
                   "Too many open files to start the command interpreter \"C:\\COMMAND.COM\": error 2"},
        LaunchCase{"other", {LaunchFault::other, 2, "C:\\COMMAND.COM"},
                   "Cannot start the command interpreter \"C:\\COMMAND.COM\": error 2"},
        // A name holding line breaks or other control characters must not
        // break the diagnostic's lines: they are shown as escapes.
        LaunchCase{"control_characters_in_the_name", {LaunchFault::not_found, 2, "/bin/c\r\nm\td\x1b\x7f"},
                   "Command interpreter \"/bin/c\\r\\nm\\td\\x1b\\x7f\" not found or access denied: error 2"},
        // Nor what a terminal obeys instead of showing: C1 controls, bytes
        // that are not UTF-8, the controls that reorder text. Other
        // characters, in any script, are shown as they are, blanks too.
        LaunchCase{"c1_controls_in_the_name", {LaunchFault::not_found, 2, "/bin/\u009b2J\u009d0;x\u0085"},
                   "Command interpreter \"/bin/\\u009b2J\\u009d0;x\\u0085\" not found or access denied: error 2"},
        LaunchCase{"bytes_that_are_not_utf8_in_the_name",
                   {LaunchFault::not_found, 2, "/bin/\x9b" "2J\xc0\xaf\xed\xa0\x80\xf4\x90\x80\x80\xe2\x80"},
                   "Command interpreter \"/bin/\\x9b2J\\xc0\\xaf\\xed\\xa0\\x80\\xf4\\x90\\x80\\x80\\xe2\\x80\" "
                   "not found or access denied: error 2"},
        // Bytes 0xF8 to 0xFF never begin a character (no longer forms than
        // four bytes), also before what would continue one.
        LaunchCase{"lead_bytes_f8_to_ff_in_the_name",
                   {LaunchFault::not_found, 2, "/bin/\xf8\x88\x80\x80\x80 \xf9\x80\x80\x80 \xfa\x80\x80\x80"
                                               " \xfb\xbf\xbf\xbf \xfc\x84\x80\x80\x80\x80 \xfd\xbf \xfe \xff"},
                   "Command interpreter \"/bin/\\xf8\\x88\\x80\\x80\\x80 \\xf9\\x80\\x80\\x80 \\xfa\\x80\\x80\\x80"
                   " \\xfb\\xbf\\xbf\\xbf \\xfc\\x84\\x80\\x80\\x80\\x80 \\xfd\\xbf \\xfe \\xff\" "
                   "not found or access denied: error 2"},
        // All of Unicode's Bidi_Control, each between neighbours that are
        // shown as they are.
        LaunchCase{"bidi_controls_in_the_name",
                   {LaunchFault::not_found, 2, "/bin/\u061b\u061c\u061d \u200d\u200e\u200f\u2010 "
                                               "\u202a\u202b\u202c\u202d\u202e\u202f \u2065\u2066\u2067\u2068\u2069\u206a"},
                   "Command interpreter \"/bin/\u061b\\u061c\u061d \u200d\\u200e\\u200f\u2010 "
                   "\\u202a\\u202b\\u202c\\u202d\\u202e\u202f \u2065\\u2066\\u2067\\u2068\\u2069\u206a\" "
                   "not found or access denied: error 2"},
        // The line and paragraph separators too, between neighbours shown as
        // they are.
        LaunchCase{"line_and_paragraph_separators_in_the_name",
                   {LaunchFault::not_found, 2, "/bin/\u2027\u2028\u2029\u202f"},
                   "Command interpreter \"/bin/\u2027\\u2028\\u2029\u202f\" not found or access denied: error 2"},
        // Refused as the program's own file: said so, without an error code.
        LaunchCase{"interpreter_is_this_program", {LaunchFault::this_program, 0, "/usr/bin/rdisclm"},
                   "Command interpreter \"/usr/bin/rdisclm\" is this program itself, which would start itself "
                   "without end"},
        LaunchCase{"other_characters_and_blanks_as_they_are", {LaunchFault::not_found, 2, "/opt/Z\u00fcrich/my \u4e2d cmd"},
                   "Command interpreter \"/opt/Z\u00fcrich/my \u4e2d cmd\" not found or access denied: error 2"},
        LaunchCase{"variable_not_set", {LaunchFault::not_found, 203, "", "ComSpec"},
                   "Command interpreter not found: the environment variable ComSpec is not set"}),
    case_name<LaunchCase>);
// clang-format on

// The interpreter's name at the bounds of what is shown as it is: where a
// UTF-8 sequence of each length begins to be valid and stops being so, the
// controls on either side, and a sequence cut short by a byte that begins
// another.
struct NameCase {
    const char* name;
    std::string interpreter;
    std::string shown;
};

void PrintTo(const NameCase& c, std::ostream* os) { *os << c.name; }

class InterpreterName : public EarlyEnd, public ::testing::WithParamInterface<NameCase> {};

TEST_P(InterpreterName, IsShownInTheDiagnostic) {
    fake().launch = {LaunchFault::not_found, 2, GetParam().interpreter};
    EXPECT_EQ(run(), 4);
    const std::vector<std::string> lines = logical_lines(fake().diagnostics);
    ASSERT_FALSE(lines.empty());
    const std::string message = "Command interpreter \"" + GetParam().shown + "\" not found or access denied: error 2";
    EXPECT_TRUE(lines[0].starts_with(message + " in VERSION at line ")) << lines[0];
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Bounds, InterpreterName,
    ::testing::Values(
        NameCase{"last_ascii_control_and_the_blank_after_it", "a\x1f b", "a\\x1f b"},
        NameCase{"last_ascii_character_before_delete", "a~b", "a~b"},
        NameCase{"first_c1_control_is_the_first_two_byte_character", "a\xc2\x80z", "a\\u0080z"},
        NameCase{"last_c1_control_and_the_character_after_it", "a\xc2\x9f\xc2\xa0z", "a\\u009f\u00a0z"},
        // 0x40 above the C1 controls: the same last byte, a lead byte one apart.
        NameCase{"letters_with_the_last_byte_of_a_c1_control", "a\u00c0\u00dfz", "a\u00c0\u00dfz"},
        NameCase{"overlong_two_byte_form_of_the_last_ascii_character", "a\xc1\xbfz", "a\\xc1\\xbfz"},
        NameCase{"last_two_byte_character", "a\xdf\xbfz", "a\u07ffz"},
        NameCase{"first_three_byte_character_and_an_overlong_one_before_it",
                 "a\xe0\xa0\x80 \xe0\x9f\xbfz", "a\u0800 \\xe0\\x9f\\xbfz"},
        NameCase{"character_before_the_surrogates", "a\xed\x9f\xbfz", "a\ud7ffz"},
        NameCase{"last_surrogate_and_the_character_after_it", "a\xed\xbf\xbf\xee\x80\x80z",
                 "a\\xed\\xbf\\xbf\ue000z"},
        NameCase{"first_four_byte_character_and_an_overlong_one_before_it",
                 "a\xf0\x90\x80\x80 \xf0\x8f\xbf\xbfz", "a\U00010000 \\xf0\\x8f\\xbf\\xbfz"},
        NameCase{"last_character_of_unicode", "a\xf4\x8f\xbf\xbfz", "a\U0010ffffz"},
        NameCase{"four_byte_characters_of_each_lead_byte",
                 "a\xf1\x80\x80\x80 \xf2\x80\x80\x80 \xf3\xa0\x80\x81z", "a\U00040000 \U00080000 \U000e0001z"},
        NameCase{"lead_byte_f8_before_what_would_be_a_four_byte_character", "a\xf8\x90\x80\x80z",
                 "a\\xf8\\x90\\x80\\x80z"},
        NameCase{"character_before_the_isolates", "a\u2065\u2066z", "a\u2065\\u2066z"},
        NameCase{"lead_byte_where_a_continuation_belongs", "a\xc3\xc3\xa9z", "a\\xc3\u00e9z"},
        NameCase{"lead_bytes_at_the_end_of_the_name", "a\xc3\xc3", "a\\xc3\\xc3"},
        NameCase{"sequence_cut_short_at_the_end_of_the_name", "a\xf0\x90\x80", "a\\xf0\\x90\\x80"}),
    case_name<NameCase>);
// clang-format on

TEST_F(EarlyEnd, SetUpThatFailsIsReportedAsSuch) {
    fake().setup = {"the keyboard interrupt", 22};
    EXPECT_EQ(run(), 4);
    EXPECT_TRUE(fake().writes.empty());
    EXPECT_TRUE(fake().commands.empty()) << "nothing runs after a failed set-up";
    const std::vector<std::string> lines = logical_lines(fake().diagnostics);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].starts_with("Cannot set up the keyboard interrupt: error 22 in _MAIN at line ")) << lines[0];
}

struct PauseFaultCase {
    const char* name;
    platform::ErrorCode clock_error, wait_error;
    const char* message;
};

void PrintTo(const PauseFaultCase& c, std::ostream* os) { *os << c.name; }

class PauseFault : public EarlyEnd, public ::testing::WithParamInterface<PauseFaultCase> {};

TEST_P(PauseFault, EndsTheRunWithStatus4AfterTheNotice) {
    fake().clock = {0, pause_hundredths() / 2};  // half of the pause still to wait
    fake().clock_error = GetParam().clock_error;
    fake().wait_error = GetParam().wait_error;
    EXPECT_EQ(run(), 4);
    EXPECT_EQ(fake().writes, up_to_the_pause() + screen().part("close"))
        << "banner, blank line, notice, then the close";
    EXPECT_LE(fake().waited.size(), 1u) << "a refused wait is not tried again";
    EXPECT_EQ(fake().commands.size(), 1u);
    const std::vector<std::string> lines = logical_lines(fake().diagnostics);
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_TRUE(lines[0].starts_with(GetParam().message + std::string{" in DISCLAIM at line "})) << lines[0];
    EXPECT_TRUE(lines[1].starts_with("Called by VERSION at line ")) << lines[1];
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Pause, PauseFault,
    ::testing::Values(PauseFaultCase{"clock_cannot_be_read", 75, 0, "Cannot read the clock: error 75"},
                      PauseFaultCase{"wait_refused", 0, 22, "Cannot wait for the clock: error 22"}),
    case_name<PauseFaultCase>);
// clang-format on

TEST_F(EarlyEnd, InterruptDuringThePauseClosesTheConsoleWithStatus1) {
    fake().clock = {0, pause_hundredths() / 2, pause_hundredths() - 1};  // the pause would wait twice
    fake().interrupt_at_wait = 1;
    EXPECT_EQ(run(), 1);
    EXPECT_EQ(fake().writes, up_to_the_pause() + screen().part("close"))
        << "banner, blank line, notice, then the close";
    EXPECT_EQ(fake().commands.size(), 1u);
    EXPECT_TRUE(fake().diagnostics.empty());
}

// Ctrl-C while a record is handed over: that record is the last of its
// statement, and the close's line end follows it; one that cuts the hand-over
// short (the output took nothing) leaves only the line end. (An interrupt in
// the close itself: tests/unit/writer_test.cpp, as a run that gets that far ends
// the notice for the rest of the process.)
struct InterruptedWriteCase {
    const char* name;   // the hand-over during which Ctrl-C comes
    const char* part;   // its part of the run (tests/expected/normal_run.txt)
    std::size_t index;  // its place in the part, from 0
    bool cut_short;     // the output took nothing of it

    std::size_t write() const { return screen().first_of(part) + index; }
};

void PrintTo(const InterruptedWriteCase& c, std::ostream* os) { *os << "hand-over " << c.write() << ", " << c.name; }

class InterruptedWrite : public EarlyEnd, public ::testing::WithParamInterface<InterruptedWriteCase> {};

TEST_P(InterruptedWrite, EndsTheStatementThereThenClosesTheConsole) {
    const InterruptedWriteCase& c = GetParam();
    fake().interrupt_at_write = c.write();
    if (c.cut_short) {
        fake().refuse_write = c.write();
        fake().refusal = 4;  // EINTR
    }
    EXPECT_EQ(run(), 1);

    screens::Writes expected = screen().all();
    expected.resize(c.write());
    if (c.cut_short) expected.back().clear();
    expected.push_back("\r\n");
    EXPECT_EQ(fake().writes, expected);
    EXPECT_TRUE(fake().diagnostics.empty());
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Writes, InterruptedWrite,
    ::testing::Values(InterruptedWriteCase{"first_banner_first_empty_line", "first_screen", 0, false},
                      InterruptedWriteCase{"first_banner_upper_rule", "first_screen", 4, false},
                      InterruptedWriteCase{"first_banner_title_cut_short", "first_screen", 5, true},
                      InterruptedWriteCase{"notice_last_line_of_text", "notice", 16, false},
                      InterruptedWriteCase{"notice_empty_line_above_waiting", "notice", 17, false},
                      InterruptedWriteCase{"second_banner_first_empty_line", "second_screen", 0, false},
                      InterruptedWriteCase{"second_banner_title", "second_screen", 5, false}),
    case_name<InterruptedWriteCase>);
// clang-format on

TEST_F(EarlyEnd, InterruptDuringTheFirstClearingWritesNothing) {
    fake().interrupted = true;
    EXPECT_EQ(run(), 1);
    EXPECT_TRUE(fake().writes.empty());
    EXPECT_EQ(fake().commands.size(), 1u);
}

}  // namespace
