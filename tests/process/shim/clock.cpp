// The clocks the program reads and the sleeps it takes:
//
//   SHIM_FAST_CLOCK=1  the program's sleeps take no real time: a pselect with
//                      a timeout that nothing ends at once returns at once, and
//                      both clocks the program reads (CLOCK_REALTIME and
//                      CLOCK_MONOTONIC) move on by the timeout, so that the
//                      program sees what it would have after the sleep (noted
//                      with the seconds skipped, and all skipped so far)
//   SHIM_CLOCK_*       the time of day (CLOCK_REALTIME) is made up, from its
//                      first reading on; real time never is:
//     START=t          the first reading is t seconds since 1970 (default: the
//                      real one)
//     RATE=r           it runs at r times real time (0: stands still)
//     TICK=s           it moves in steps of s seconds (a coarse clock)
//     STEP=at:by       at seconds of real time after the first reading it is
//                      set by `by` seconds (negative: back)
//     DAYS=n           every reading is n whole days later (after all of the
//                      above): years past what struct tm holds, which a
//                      double's seconds cannot reach
//
// A reading that fails, or a pselect refused, is SHIM_FAIL's (realtime,
// monotonic, pselect); a signal in a sleep SHIM_RAISE's.
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <utility>

#include <sys/select.h>

#include "shim.h"

namespace shim {
namespace {
auto* const real_clock_gettime = next<int(clockid_t, timespec*)>("clock_gettime");

// The time the program's sleeps skipped, in seconds: its clocks are that far
// ahead of the real ones.
double skipped = 0;

bool fast() { return setting("SHIM_FAST_CLOCK") != nullptr; }

// Whether the program has read the time of day: the pause's timer is read
// from then on.
bool time_of_day_read = false;
}  // namespace

double seconds(const timespec& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9; }

timespec timespec_of(double t) {
    const double whole = std::floor(t);
    return {static_cast<time_t>(whole), std::lround((t - whole) * 1e9) % 1'000'000'000};
}

double real_time() {
    timespec now{};
    (void)real_clock_gettime(CLOCK_MONOTONIC, &now);
    return seconds(now);
}

double program_time() { return real_time() + skipped; }

namespace {
// The time of day made up from a real reading, at real time elapsed.
timespec made_up(const timespec& real, const timespec& elapsed) {
    const double program = seconds(elapsed) + skipped;  // the program's own monotonic time
    static const double first = program;
    static const double start = decimal("SHIM_CLOCK_START", seconds(real));
    const double since = program - first;
    if (setting("SHIM_CLOCK_START") != nullptr && since == 0) note("inject SHIM_CLOCK_START %.6f\n", start);
    const double rate = decimal("SHIM_CLOCK_RATE", 1.0);
    double made = start + rate * since;
    if (rate != 1.0 && since > 0) note("inject SHIM_CLOCK_RATE %g %.6f\n", rate, since);
    if (const char* step = setting("SHIM_CLOCK_STEP"); step != nullptr) {
        char* rest = nullptr;
        const double at = std::strtod(step, &rest);
        if (since >= at && *rest == ':') {
            const double by = std::strtod(rest + 1, nullptr);
            made += by;
            note("inject SHIM_CLOCK_STEP %g %.6f\n", by, since);
        }
    }
    if (const double tick = decimal("SHIM_CLOCK_TICK", 0.0); tick > 0) {
        const double ticked = std::floor(made / tick) * tick;
        if (ticked != made) note("inject SHIM_CLOCK_TICK %g %.6f\n", tick, made - ticked);
        made = ticked;
    }
    timespec now = timespec_of(made);
    if (const long days = number("SHIM_CLOCK_DAYS"); days != 0) {
        now.tv_sec += static_cast<time_t>(days) * 86'400;
        note("inject SHIM_CLOCK_DAYS %ld\n", days);
    }
    return now;
}
}  // namespace

}  // namespace shim

extern "C" int clock_gettime(clockid_t clock, timespec* now) {
    using namespace shim;
    static int monotonic_readings = 0;
    if (clock == CLOCK_MONOTONIC && time_of_day_read) {
        if (const auto f = failure("monotonic", ++monotonic_readings)) return static_cast<int>(failed(*f));
    }
    if (clock == CLOCK_MONOTONIC && fast()) {
        if (real_clock_gettime(clock, now) != 0) return -1;
        *now = timespec_of(seconds(*now) + skipped);
        return 0;
    }
    if (clock != CLOCK_REALTIME) return real_clock_gettime(clock, now);
    static int readings = 0;
    timespec real{};
    timespec elapsed{};
    if (real_clock_gettime(CLOCK_REALTIME, &real) != 0 || real_clock_gettime(CLOCK_MONOTONIC, &elapsed) != 0) return -1;
    time_of_day_read = true;
    if (const auto f = failure("realtime", ++readings)) {
        note("clock failed %.6f\n", seconds(elapsed));
        return static_cast<int>(failed(*f));
    }
    *now = made_up(real, elapsed);
    note("clock %lld.%09ld %.6f %.6f\n", static_cast<long long>(now->tv_sec), now->tv_nsec, seconds(elapsed),
         seconds(elapsed) + skipped);
    return 0;
}

extern "C" int pselect(int count, fd_set* readable, fd_set* writable, fd_set* exceptional, const timespec* timeout,
                       const sigset_t* mask) {
    using namespace shim;
    static int calls = 0;
    const int n = ++calls;
    // Noted as it ends: its timeout ("-" for none) and result, and whether
    // it slept for real or its sleep was skipped.
    char span[32] = "-";
    if (timeout != nullptr) (void)std::snprintf(span, sizeof span, "%.6f", seconds(*timeout));
    if (const auto f = failure("pselect", n)) {
        note("pselect %s -1 refused\n", span);
        return static_cast<int>(failed(*f));
    }
    bool first = true;
    const auto wait = [&](const timespec* until) {
        return pselect_made(count, readable, writable, exceptional, until, mask, n, std::exchange(first, false));
    };
    int ready = 0;
    const double began = program_time();
    // A timeout the system refuses (nanoseconds out of range) is left to the
    // system to refuse, as it would without the fast clock.
    const bool valid =
        timeout != nullptr && timeout->tv_sec >= 0 && timeout->tv_nsec >= 0 && timeout->tv_nsec < 1'000'000'000;
    const bool skip = fast() && valid && (timeout->tv_sec != 0 || timeout->tv_nsec != 0);
    if (skip) {
        // A sleep: what ends it at once (a signal let in, a wake-up already
        // there) ends it as it would; otherwise it is over at once, the
        // clocks moved on by it, or by the part of it before the signal
        // SHIM_RAISE sends.
        const fd_set given[] = {readable != nullptr ? *readable : fd_set{}, writable != nullptr ? *writable : fd_set{},
                                exceptional != nullptr ? *exceptional : fd_set{}};
        constexpr timespec no_time{0, 0};
        ready = wait(&no_time);
        if (ready == 0) {
            const double length = seconds(*timeout);
            const double into = std::min(raise_into_sleep(n).value_or(length), length);
            skipped += into;
            note("inject SHIM_FAST_CLOCK %.6f %.6f\n", into, skipped);
            if (into < length) {
                fd_set* const sets[] = {readable, writable, exceptional};
                for (size_t i = 0; i < 3; ++i)
                    if (sets[i] != nullptr) *sets[i] = given[i];
                raise_in_sleep(n);
                ready = wait(&no_time);
            }
        }
    } else {
        const RaiseDuring during{"pselect", n};
        ready = wait(timeout);
    }
    const int error = errno;
    note("pselect %s %d %s %.6f\n", span, ready, skip ? "skipped" : "waited", program_time() - began);
    raise_after("pselect", n);
    errno = error;
    return ready;
}
