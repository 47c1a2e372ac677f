// The real platform's clock and sleep, on the real clocks: what the pause
// leans on. Bounds from above are loose, for a loaded machine; the bounds
// that matter are from below, which no load can break. And, on POSIX, the
// longest command the interpreter is given.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "platform.h"

namespace {

using namespace std::chrono_literals;

std::uint32_t clock_now() {
    std::uint32_t reading = 0;
    EXPECT_EQ(platform::read_clock(reading), 0u);
    return reading;
}

std::uint32_t timer_now() {
    std::uint32_t reading = 0;
    EXPECT_EQ(platform::read_timer(reading), 0u);
    return reading;
}

constexpr std::uint32_t DAY = 8'640'000;  // hundredths

// Hundredths from a to b on the clock, across midnight too.
std::uint32_t since(std::uint32_t a, std::uint32_t b) { return (b + DAY - a) % DAY; }

TEST(Clock, ReadsTheLocalTimeOfDayInHundredths) {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
#ifdef _WIN32
    ASSERT_EQ(localtime_s(&local, &now), 0);
#else
    ASSERT_NE(localtime_r(&now, &local), nullptr);
#endif
    const auto expected = static_cast<std::uint32_t>((local.tm_hour * 60 + local.tm_min) * 60 + local.tm_sec) * 100;
    const std::uint32_t reading = clock_now();
    EXPECT_LT(std::min(since(expected, reading), since(reading, expected)), 200u) << reading << " " << expected;
}

// Whole hundredths of a span of the steady clock.
long long hundredths(std::chrono::steady_clock::duration span) {
    return std::chrono::duration_cast<std::chrono::duration<long long, std::centi>>(span).count();
}

// The timer counts what the steady clock counts over the same span: no
// less than it counted inside the two readings, no more than around them,
// to three hundredths (one for each reading's rounding, and a tick of a
// timer that moves in 1/64 s), however long a busy machine held the test.
TEST(Timer, RunsWithRealTime) {
    using Clock = std::chrono::steady_clock;
    const Clock::time_point outer_begin = Clock::now();
    const std::uint32_t before = timer_now();
    const Clock::time_point inner_begin = Clock::now();
    std::this_thread::sleep_for(100ms);
    const Clock::time_point inner_end = Clock::now();
    const std::uint32_t elapsed = timer_now() - before;
    const Clock::time_point outer_end = Clock::now();
    EXPECT_GE(elapsed, 9u);
    EXPECT_GE(elapsed + 3, hundredths(inner_end - inner_begin));
    EXPECT_LE(elapsed, hundredths(outer_end - outer_begin) + 3);
}

// Set up as the program sets itself up, with its wake-ups and signals, once
// for every suite that needs it.
class Started : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        static const char* const fault = platform::start().what;
        ASSERT_EQ(fault, nullptr);
    }
};

class Sleep : public Started {};

// Reads the clock until its hundredths past the second are in [from, to);
// a clock whose hundredths do not get there within ten seconds fails (a
// busy machine that holds the test back for a while now and then can make
// it miss the window a few times running). A window is five hundredths
// wide: a clock that moves in 1/64 s (as wine's may), read every other step
// by a busy test, can step over two hundredths at the same place in every
// second.
::testing::AssertionResult reading_between(std::uint32_t from, std::uint32_t to, std::uint32_t& reading) {
    const auto give_up = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < give_up) {
        reading = clock_now();
        if (reading % 100 >= from && reading % 100 < to) return ::testing::AssertionSuccess();
        std::this_thread::sleep_for(1ms);
    }
    return ::testing::AssertionFailure() << "in ten seconds the clock's hundredths never came to " << from << " to "
                                         << to << "; the last reading was " << reading;
}

// How far past its end a sleep took, in hundredths: measure's figure, of
// a try that keeps below most or the least of three (measure checks that
// the sleep did not end early, which no delay can make it do). A busy
// machine can run the test late after any one sleep, and seldom three
// times running; a sleep too long is too long every time.
template <class Measure>
std::uint32_t least_overshoot(std::uint32_t most, Measure measure) {
    std::uint32_t least = measure();
    for (int tries = 1; tries < 3 && least >= most; ++tries) least = std::min(least, measure());
    return least;
}

// The sleep counts from the last reading: had it counted from the earlier
// one, late in its second, it would have ended at the next whole second,
// far too soon.
TEST_F(Sleep, EndsAsTheHundredthsBeginCountedFromTheLastReading) {
    const std::uint32_t overshoot = least_overshoot(25, [] {
        std::uint32_t last = 0;
        if (!reading_between(90, 95, last) || !reading_between(30, 35, last)) {
            ADD_FAILURE() << "the clock's hundredths never came to the place the test sleeps from";
            return 0u;
        }
        EXPECT_EQ(platform::wait_hundredths(20), 0u);
        const std::uint32_t slept = since(last, clock_now());
        EXPECT_GE(slept, 20u);
        return slept > 20 ? slept - 20 : 0;
    });
    EXPECT_LT(overshoot, 25u);
}

// A long wait ends at the next whole second, where a clock that jumps
// (midnight, summer time) jumps.
TEST_F(Sleep, EndsNoLaterThanTheNextWholeSecond) {
    const std::uint32_t overshoot = least_overshoot(30, [] {
        const std::uint32_t last = clock_now();
        EXPECT_EQ(platform::wait_hundredths(1000), 0u);
        const std::uint32_t slept = since(last, clock_now());
        const std::uint32_t to_next_second = 100 - last % 100;
        EXPECT_GE(slept, to_next_second);
        return slept > to_next_second ? slept - to_next_second : 0;
    });
    EXPECT_LT(overshoot, 30u);
}

#ifndef _WIN32
class Interpreter : public Started {};

// A command as long as the interpreter's command line allows (77 characters
// after "/c ") is run; one character more is refused before anything starts,
// in the system's terms.
TEST_F(Interpreter, TakesACommandAsLongAsTheLimitAndNoLonger) {
    ASSERT_EQ(setenv("COMSPEC", "/bin/true", 1), 0);
    const platform::Launch longest = platform::run_interpreter(std::string(77, 'x'));
    EXPECT_EQ(longest.fault, platform::LaunchFault::none) << longest.error;
    const platform::Launch longer = platform::run_interpreter(std::string(78, 'x'));
    EXPECT_EQ(longer.fault, platform::LaunchFault::other);
    EXPECT_EQ(longer.error, static_cast<platform::ErrorCode>(E2BIG));
    EXPECT_EQ(longer.interpreter, "/bin/true");
}
#endif

}  // namespace
