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
    EXPECT_EQ(fake().writes, notice_writes());
    ASSERT_EQ(fake().writes.size(), 20u);
    EXPECT_EQ(fake().writes[1].find("LEGAL NOTICE"), 2u + 33u) << "centred: 33 blanks before it";
}

struct PauseCase {
    const char* name;
    std::vector<std::uint32_t> clock;
    std::size_t readings;               // the pause ends at this reading
    std::vector<std::uint16_t> waited;  // hundredths still missing at each wait
};

void PrintTo(const PauseCase& c, std::ostream* os) { *os << c.name; }

class Pause : public Routines, public ::testing::WithParamInterface<PauseCase> {};

TEST_P(Pause, EndsAtTheFirstReadingThatReaches1000) {
    fake().clock = GetParam().clock;
    DISCLAIM();
    EXPECT_EQ(fake().readings, GetParam().readings);
    EXPECT_EQ(fake().waited, GetParam().waited) << "one wait between two readings";
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Clock, Pause,
    ::testing::Values(
        PauseCase{"plain", {100, 100, 600, 1099, 1100, 1101}, 5, {1000, 500, 1}},
        PauseCase{"low_16_bits_wrap", {65000, 65500, 65999, 66000, 66001}, 4, {500, 1}},
        PauseCase{"midnight", {8639500, 8639900, 0, 1}, 3, {600}},
        PauseCase{"last_hundredth_before_midnight", {8639999, 0, 1}, 2, {}},
        // a jump of 2^15 + 1000 or more reads as negative, and the wait goes on
        PauseCase{"jump_too_far_reads_as_before", {0, 33768, 67536}, 3, {32768}}),
    case_name<PauseCase>);
// clang-format on

}  // namespace
