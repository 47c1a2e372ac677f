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
#include "screens.h"

#ifndef _WIN32
#include <array>
#include <csignal>
#include <fstream>
#include <iterator>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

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

using screens::DAY_HUNDREDTHS;

// Hundredths from a to b on the clock, across midnight too.
std::uint32_t since(std::uint32_t a, std::uint32_t b) { return (b + DAY_HUNDREDTHS - a) % DAY_HUNDREDTHS; }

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
        EXPECT_EQ(platform::wait_hundredths(20).error, 0u);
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
        EXPECT_EQ(platform::wait_hundredths(1000).error, 0u);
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

// The end of the program's own pipe (the wake-up of its waits) that is open
// for `mode` (O_RDONLY, O_WRONLY): the one pipe among its descriptors.
int wake_up_pipe_end(int mode) {
    for (int fd = 3; fd < 1024; ++fd) {
        struct stat status = {};
        const int flags = fcntl(fd, F_GETFL);
        if (flags >= 0 && (flags & O_ACCMODE) == mode && fstat(fd, &status) == 0 && S_ISFIFO(status.st_mode)) return fd;
    }
    return -1;
}

class Continue : public Started {};

// A continue after a stop may come between any failed call and the look at
// its errno: its handler leaves errno as it found it, also where the
// wake-up it writes finds the pipe full.
TEST_F(Continue, LeavesErrnoAsItWasAlsoWithTheWakeUpPipeFull) {
    const int reader = wake_up_pipe_end(O_RDONLY);
    const int writer = wake_up_pipe_end(O_WRONLY);
    ASSERT_GE(reader, 3);
    ASSERT_GE(writer, 3);
    std::array<char, 4096> bytes{};
    while (write(writer, bytes.data(), bytes.size()) > 0) {
    }
    ASSERT_EQ(errno, EAGAIN) << "the pipe is full";
    for (const int given : {EDOM, ERANGE}) {
        errno = given;
        ASSERT_EQ(raise(SIGCONT), 0);
        EXPECT_EQ(errno, given);
    }
    while (read(reader, bytes.data(), bytes.size()) > 0) {
    }
}

class Output : public Started {};

// Fills the stack below the caller with set bits, as earlier calls may have
// left it, so that anything read there before it is set shows.
[[gnu::noinline]] void leave_the_stack_dirty() {
    std::array<unsigned char, 65'536> dirt;
    volatile unsigned char* const byte = dirt.data();  // each store made
    for (std::size_t i = 0; i < dirt.size(); ++i) byte[i] = 0xff;
}

// Whether thread `task` of this process sleeps in a select (pselect).
bool waits_in_a_select(pid_t task) {
    std::ifstream wchan("/proc/self/task/" + std::to_string(task) + "/wchan");
    return std::string(std::istreambuf_iterator<char>(wchan), {}) == "do_select";
}

// A write to a full non-blocking output waits in a select until the output
// takes more, and then goes out whole: neither an error nor a spin,
// whatever the stack held before. The reader empties the pipe once the
// writer waits, or after ten seconds in any case.
TEST_F(Output, FullNonBlockingOutputIsWaitedForWhateverTheStackHeld) {
    std::array<int, 2> ends{};
    ASSERT_EQ(pipe(ends.data()), 0);
    ASSERT_EQ(fcntl(ends[1], F_SETFL, O_NONBLOCK), 0);
    std::array<char, 4096> bytes{};
    std::size_t filled = 0;
    for (ssize_t n = 0; (n = write(ends[1], bytes.data(), bytes.size())) > 0;) filled += static_cast<std::size_t>(n);
    const int saved = dup(STDOUT_FILENO);
    ASSERT_EQ(dup2(ends[1], STDOUT_FILENO), STDOUT_FILENO);
    const pid_t writer = getpid();  // the main thread
    bool waited = false;
    std::string got;
    std::thread reader([&] {
        const auto give_up = std::chrono::steady_clock::now() + 10s;
        while (!(waited = waits_in_a_select(writer)) && std::chrono::steady_clock::now() < give_up)
            std::this_thread::sleep_for(1ms);
        for (ssize_t n = 0; got.size() < filled + 5 && (n = read(ends[0], bytes.data(), bytes.size())) > 0;)
            got.append(bytes.data(), static_cast<std::size_t>(n));
    });
    leave_the_stack_dirty();
    const platform::Outcome result = platform::write_stdout(std::span<const char>("hello", 5));
    (void)dup2(saved, STDOUT_FILENO);
    (void)close(ends[1]);
    reader.join();
    (void)close(ends[0]);
    (void)close(saved);
    EXPECT_EQ(result.error, 0u);
    EXPECT_TRUE(waited) << "the write waited in a select";
    EXPECT_EQ(got.substr(filled), "hello");
}

class Interrupted : public Started {};

// Once Ctrl-C has come, the run is ending, and every call that may wait says
// so and waits for nothing: a hand-over is one try, whole where the output
// takes it (also after a guard fired before it) and dropped where the
// output is full; the pause's sleep returns at once, also with its wake-up
// gone from the pipe; the interpreter is not started. Last in the file, as
// the interrupt stays for the rest of the process, as it does in the program.
TEST_F(Interrupted, EveryCallSaysSoAndWaitsForNothing) {
    ASSERT_EQ(raise(SIGALRM), 0);  // as a guard fires
    ASSERT_EQ(raise(SIGINT), 0);
    std::array<int, 2> ends{};
    ASSERT_EQ(pipe(ends.data()), 0);
    const int saved = dup(STDOUT_FILENO);
    ASSERT_EQ(dup2(ends[1], STDOUT_FILENO), STDOUT_FILENO);
    const platform::Outcome taken = platform::write_stdout(std::span<const char>("\r\n", 2));
    std::array<char, 4096> bytes{};
    ASSERT_EQ(fcntl(ends[1], F_SETFL, O_NONBLOCK), 0);
    while (write(ends[1], bytes.data(), bytes.size()) > 0) {
    }
    const platform::Outcome dropped = platform::write_stdout(std::span<const char>("\r\n", 2));
    (void)dup2(saved, STDOUT_FILENO);
    (void)close(saved);
    (void)close(ends[1]);
    std::string got;
    for (ssize_t n = 0; got.size() < 2 && (n = read(ends[0], bytes.data(), bytes.size())) > 0;)
        got.append(bytes.data(), static_cast<std::size_t>(n));
    (void)close(ends[0]);
    EXPECT_EQ(taken.error, 0u);
    EXPECT_TRUE(taken.interrupted);
    EXPECT_EQ(got.substr(0, 2), "\r\n") << "the output that takes more gets it";
    EXPECT_NE(dropped.error, 0u) << "the full output's bytes are dropped";
    EXPECT_TRUE(dropped.interrupted);

    // Without a reading of the clock in this process the sleep would last a
    // second, to the next whole one.
    const auto began = std::chrono::steady_clock::now();
    const platform::Outcome slept = platform::wait_hundredths(1000);
    EXPECT_LT(std::chrono::steady_clock::now() - began, 900ms) << "the sleep waited";
    EXPECT_TRUE(slept.interrupted);

    ASSERT_EQ(setenv("COMSPEC", "/bin/true", 1), 0);
    const platform::Launch launch = platform::run_interpreter("CLS");
    EXPECT_EQ(launch.fault, platform::LaunchFault::none);
    EXPECT_TRUE(launch.interrupted);
    errno = 0;
    EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD) << "an interpreter was started";
}
#endif

}  // namespace
