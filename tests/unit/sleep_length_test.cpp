// How long one sleep of a pause lasts, in the units of either system's clock:
// nanoseconds on POSIX, milliseconds on Windows.
#include <ostream>

#include <gtest/gtest.h>

#include "named_cases.h"
#include "sleep_length.h"

namespace {

constexpr long long NS = 1'000'000'000;  // a second in nanoseconds
constexpr long long MS = 1'000;          // and in milliseconds

struct SleepCase {
    const char* name;
    long long second;  // the unit: this many make a second
    std::uint16_t hundredths;
    long long past_second;  // into the second of the last reading
    bool stood_still;
    long long sleep;
};

void PrintTo(const SleepCase& c, std::ostream* os) {
    *os << c.hundredths << " hundredths from " << c.past_second << " of " << c.second << " into the second"
        << (c.stood_still ? ", the clock stood still" : "");
}

class SleepLength : public ::testing::TestWithParam<SleepCase> {};

TEST_P(SleepLength, Is) {
    const SleepCase& c = GetParam();
    EXPECT_EQ(sleep_length(c.hundredths, c.past_second, c.second, c.stood_still), c.sleep);
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Pause, SleepLength,
    ::testing::Values(
        SleepCase{"ns_on_a_hundredth", NS, 5, 250'000'000, false, 50'000'000},
        // The reading fell 3.7 ms into its hundredth: the hundredths are
        // counted from where that hundredth began.
        SleepCase{"ns_counted_from_the_start_of_the_hundredth", NS, 5, 253'700'000, false, 46'300'000},
        SleepCase{"ms_counted_from_the_start_of_the_hundredth", MS, 5, 253, false, 47},
        SleepCase{"ns_no_further_than_the_next_whole_second", NS, 1000, 250'000'000, false, 750'000'000},
        SleepCase{"ms_no_further_than_the_next_whole_second", MS, 1000, 996, false, 4},
        SleepCase{"ns_a_hundredth_ending_on_the_whole_second", NS, 1, 999'999'999, false, 1},
        // A clock that stood still tells nothing of where the next second
        // is: the whole hundredths, up to a second.
        SleepCase{"ns_stood_still_the_hundredths_wanted", NS, 30, 990'000'000, true, 300'000'000},
        SleepCase{"ms_stood_still_the_hundredths_wanted", MS, 30, 990, true, 300},
        SleepCase{"ns_stood_still_at_most_a_second", NS, 65535, 0, true, NS},
        SleepCase{"ms_stood_still_at_most_a_second", MS, 1000, 996, true, MS},
        // Never nothing, which would make the pause a busy loop.
        SleepCase{"ns_never_nothing", NS, 0, 250'000'000, false, 1},
        SleepCase{"ms_never_nothing", MS, 0, 250, false, 1},
        SleepCase{"ms_never_nothing_when_stood_still", MS, 0, 0, true, 1}),
    case_name<SleepCase>);
// clang-format on

}  // namespace
