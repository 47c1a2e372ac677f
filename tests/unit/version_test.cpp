// A whole first call of VERSION clears FIRST for the rest of the process, so
// these cases live in a test program of their own, in the order a run has.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fake_platform.h"
#include "routines.h"
#include "runtime.h"
#include "screens.h"

namespace {

using namespace screens;

TEST(Version, FirstCallShowsTheNoticeOnceThenLaterCallsOnlyTheBanner) {
    fake::Platform& fake = fake::reset();
    VERSION();
    const Screen& run = screen();
    EXPECT_EQ(fake.writes, run.part("first_screen") + run.part("notice") + run.part("second_screen"));
    EXPECT_EQ(fake.commands, (std::vector<std::string>{"CLS", "CLS"}));
    EXPECT_GE(fake.readings, 2u);

    // A later call clears the screen once and writes banner and blank line only.
    fake::reset();
    VERSION();
    EXPECT_EQ(fake.writes, run.part("first_screen"));
    EXPECT_EQ(fake.commands, std::vector<std::string>{"CLS"});
    EXPECT_EQ(fake.readings, 0u);

    // The main program then ends with status 0 after the final line end.
    fake::reset();
    fake::reset_console();
    EXPECT_EQ(fake::run_program(), 0);
    EXPECT_EQ(fake.writes, run.part("first_screen") + run.part("close"));
    EXPECT_TRUE(fake.diagnostics.empty());

    // A console that refuses the final line end fails in the main program,
    // reporting the last record written.
    const Writes& later = run.part("first_screen");
    fake::reset().refuse_write = later.size() + 1;
    fake::reset_console();
    EXPECT_EQ(fake::run_program(), 4);
    const std::vector<std::string> lines = logical_lines(fake.diagnostics);
    ASSERT_EQ(lines.size(), 1u) << fake.diagnostics;
    EXPECT_TRUE(lines[0].starts_with(
        "Cannot write to the console: error 28, File=STDOUT, Unit=*, Record=" + std::to_string(later.size()) +
        ", Position=" + std::to_string(position(later.back())) + " in _MAIN at line "))
        << lines[0];

    // Ctrl-C as the final line end is handed over ends the run with status
    // 1, not 0: the line end is out, or, cut short, tried once more.
    for (const bool cut_short : {false, true}) {
        SCOPED_TRACE(cut_short ? "cut short" : "out");
        fake::reset().interrupt_at_write = later.size() + 1;
        if (cut_short) {
            fake.refuse_write = later.size() + 1;
            fake.refusal = 4;  // EINTR
        }
        fake::reset_console();
        EXPECT_EQ(fake::run_program(), 1);
        const Writes refused{""};
        EXPECT_EQ(fake.writes, later + (cut_short ? refused + run.part("close") : run.part("close")));
        EXPECT_TRUE(fake.diagnostics.empty());
    }
}

}  // namespace
