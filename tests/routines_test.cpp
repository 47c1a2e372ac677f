// DISCLAIM against the fake platform: what reaches the console and how long
// the pause holds.
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fake_platform.h"
#include "named_cases.h"
#include "routines.h"
#include "runtime.h"
#include "screens.h"

namespace {

using namespace screens;

using Routines = fake::ConsoleTest;

TEST_F(Routines, NoticeIsWrittenRecordByRecordLetterForLetter) {
    DISCLAIM();
    EXPECT_EQ(fake().writes, screen().part("notice"));
    ASSERT_GT(fake().writes.size(), 1u);
    EXPECT_EQ(fake().writes[1].find("LEGAL NOTICE"), 2u + 33u) << "centred: 33 blanks before it";
}

struct PauseCase {
    const char* name;
    std::vector<std::uint32_t> clock;   // time of day
    std::vector<std::uint32_t> timer;   // real time
    std::size_t readings;               // the pause ends at this reading of the clock
    std::vector<std::uint16_t> waited;  // hundredths still missing at each wait
};

void PrintTo(const PauseCase& c, std::ostream* os) { *os << c.name; }

class Pause : public Routines, public ::testing::WithParamInterface<PauseCase> {};

TEST_P(Pause, EndsAtTheFirstReading1000OnOrBeforeTheStartOr1000OfRealTimeLater) {
    fake().clock = GetParam().clock;
    fake().timer = GetParam().timer;
    DISCLAIM();
    EXPECT_EQ(fake().readings, GetParam().readings);
    EXPECT_EQ(fake().timer_readings, GetParam().readings) << "real time read with every reading of the clock";
    EXPECT_EQ(fake().waited, GetParam().waited) << "one wait between two readings, never past the end";
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Clock, Pause,
    ::testing::Values(
        // real time runs with the clock; the clock's reading ends the pause
        PauseCase{"plain", {100, 100, 600, 1099, 1100, 1101}, {50, 50, 550, 1049, 1050}, 5, {1000, 500, 1}},
        PauseCase{"low_16_bits_wrap", {65000, 65500, 65999, 66000, 66001}, {}, 4, {500, 1}},
        PauseCase{"midnight", {8639500, 8639900, 0, 1}, {}, 3, {600}},
        PauseCase{"last_hundredth_before_midnight", {8639999, 0, 1}, {}, 2, {}},
        // a step forward or back, a change of summer time, a long stop: at once
        PauseCase{"clock_steps_forward_400_s", {0, 300, 40300}, {0, 300, 600}, 3, {700}},
        PauseCase{"clock_steps_forward_half_an_hour", {100, 400, 180400}, {}, 3, {700}},
        PauseCase{"clock_set_back_200_s", {30000, 30300, 10300}, {}, 3, {700}},
        PauseCase{"clock_set_back_a_hundredth_before_the_start", {30000, 30000, 29999}, {}, 3, {1000}},
        // a clock that stands still: real time ends the pause, a hundredth
        // past the 1000 it may have truncated away
        PauseCase{"clock_stands_still", {500, 500, 500, 500, 500, 500, 500},
                  {0, 0, 300, 600, 900, 1000, 1001}, 7, {1000, 701, 401, 101, 1}},
        PauseCase{"clock_stands_still_as_the_timer_wraps", {500, 500, 500},
                  {0xffffff00u, 0xffffff00u, 745}, 3, {1000}}),
    case_name<PauseCase>);
// clang-format on

}  // namespace
