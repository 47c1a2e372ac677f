// DISCLAIM against the fake platform: what reaches the console and how long
// the pause holds.
#include <cstdint>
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

TEST_P(Pause, EndsAtTheFirstReadingAPauseOnOrBeforeTheStartOrMoreThanAPauseOfRealTimeLater) {
    fake().clock = GetParam().clock;
    fake().timer = GetParam().timer;
    DISCLAIM();
    EXPECT_EQ(fake().readings, GetParam().readings);
    EXPECT_EQ(fake().timer_readings, GetParam().readings) << "real time read with every reading of the clock";
    EXPECT_EQ(fake().waited, GetParam().waited) << "one wait between two readings, never past the end";
}

// The rows, each made of the pause's length P (hundredths, as announced)
// where it follows from it: a reading part of the way into the pause, the
// waits that make up the rest. A row's own clock values (the wrap of the low
// 16 bits, midnight, a step of 400 s) stay as they are.
std::vector<PauseCase> pause_cases() {
    const std::uint32_t P = pause_hundredths();
    const auto in = [P](std::uint32_t tenths) { return P * tenths / 10; };  // tenths of the pause
    const auto rest = [](std::uint32_t hundredths) { return static_cast<std::uint16_t>(hundredths); };
    constexpr std::uint32_t low_16_bits = 0x10000;
    constexpr std::uint32_t midnight = DAY_HUNDREDTHS;
    constexpr std::uint32_t stands = 500;
    // clang-format off
    return {
        // real time runs with the clock; the clock's reading ends the pause
        PauseCase{"plain", {100, 100, 100 + in(5), 100 + P - 1, 100 + P, 100 + P + 1},
                  {50, 50, 50 + in(5), 50 + P - 1, 50 + P}, 5, {rest(P), rest(P - in(5)), 1}},
        // the low 16 bits wrap between the reading half way and the one a
        // hundredth before the end
        PauseCase{"low_16_bits_wrap", {low_16_bits - P * 3 / 4, low_16_bits - P / 4, low_16_bits + P / 4 - 1,
                                       low_16_bits + P / 4, low_16_bits + P / 4 + 1},
                  {}, 4, {rest(P / 2), 1}},
        PauseCase{"midnight", {midnight - in(5), midnight - in(1), 0, 1}, {}, 3, {rest(P - in(4))}},
        PauseCase{"last_hundredth_before_midnight", {midnight - 1, 0, 1}, {}, 2, {}},
        // a step forward or back, a change of summer time, a long stop: at once
        PauseCase{"clock_steps_forward_400_s", {0, in(3), in(3) + 40000}, {0, in(3), in(6)}, 3, {rest(P - in(3))}},
        PauseCase{"clock_steps_forward_half_an_hour", {100, 100 + in(3), 100 + in(3) + 180000}, {}, 3,
                  {rest(P - in(3))}},
        PauseCase{"clock_set_back_200_s", {30000, 30000 + in(3), 30000 + in(3) - 20000}, {}, 3, {rest(P - in(3))}},
        PauseCase{"clock_set_back_a_hundredth_before_the_start", {30000, 30000, 29999}, {}, 3, {rest(P)}},
        // a clock that stands still: real time ends the pause, a hundredth
        // past the pause it may have truncated away
        PauseCase{"clock_stands_still", {stands, stands, stands, stands, stands, stands, stands},
                  {0, 0, in(3), in(6), in(9), P, P + 1}, 7,
                  {rest(P), rest(P + 1 - in(3)), rest(P + 1 - in(6)), rest(P + 1 - in(9)), 1}},
        // the timer wraps a fifth of the way into a pause the clock ends
        // (after 497 days of the system's uptime)
        PauseCase{"timer_wraps_in_the_pause", {100, 100, 100 + in(5), 100 + P},
                  {0 - in(2), 0 - in(2), in(3), P - in(2)}, 4, {rest(P), rest(P - in(5))}},
        // real time from a quarter of the pause before the timer wraps
        PauseCase{"clock_stands_still_as_the_timer_wraps", {stands, stands, stands},
                  {0 - P / 4, 0 - P / 4, P + 1 - P / 4}, 3, {rest(P)}},
    };
    // clang-format on
}

INSTANTIATE_TEST_SUITE_P(Clock, Pause, ::testing::ValuesIn(pause_cases()), case_name<PauseCase>);

}  // namespace
