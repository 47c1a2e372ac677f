// Outputs that take little or take their time, and the write guard they meet
// (the timer the program makes to send SIGALRM, or its interval timer):
//
//   SHIM_WRITE_MAX=n          a write to standard output takes at most n bytes
//   SHIM_SLOW_WRITES=ms[:k]   every write to standard output takes ms
//                             milliseconds first, until k (or all) of them got
//                             through, and gives up with EINTR when a signal
//                             comes meanwhile, as a slow device that honours
//                             signals does; under the write guard timed from
//                             the setting of the guard, which cuts it short if
//                             due first (noted with "slept" or "interrupted",
//                             the seconds it took, the guard it began under and
//                             the seconds since that was set)
//   SHIM_WRITE_BLOCKS=n       the n-th write to standard output blocks as one to
//                             a full pipe does, taking nothing, until a signal
//                             reaches a handler not set up to restart calls
//                             (SA_RESTART); it then fails with EINTR (noted
//                             with that signal)
//   SHIM_WRITE_AFTER_GUARD=n  the n-th write to standard output begins only once
//                             the write guard has fired after it was called,
//                             two seconds at most: a write that begins too late
//                             for the first firing
//   SHIM_FILL_PIPE=n          just before the n-th write to standard output
//                             (after whatever look the program made), a writer
//                             of the shim's fills the pipe standard output is
//                             to the brim with NUL bytes through a file
//                             description of its own, as another writer on a
//                             shared pipe may (noted with the bytes it filled)
//   SHIM_GUARD_SCALE=f        the write guard fires after f times the time the
//                             program set it to for a write (noted as set; not
//                             the one an interrupt sets, nor one out of
//                             range), and slow writes meet it so: guards that
//                             grow for minutes in real time, in a moment
//
// A write that fails or takes nothing is SHIM_FAIL's (write), a timer that
// cannot be made too (timer_create); a signal in a write SHIM_RAISE's.
#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <poll.h>
#include <sys/time.h>
#include <unistd.h>

#include "shim.h"

namespace shim {

double guard_first = 0;
double guard_set_at = 0;
std::sig_atomic_t deliveries_at_guard = 0;
std::optional<timer_t> guard_timer;

namespace {
// How much sooner SHIM_GUARD_SCALE makes the guard last set fire: its firing
// is guard_first times that.
double guard_scale = 1;

auto* const real_write = next<ssize_t(int, const void*, size_t)>("write");

// The guard's SIGALRM, pending once SHIM_RAISE's signal has ended a try
// (the machine ran the program too late for either): dropped if the guard is
// still the one set at set_at, as the try would have been over before it was
// due.
void drop_a_late_guard(double set_at) {
    sigset_t pending;
    if (sigpending(&pending) != 0) std::abort();
    if (guard_set_at != set_at || sigismember(&pending, SIGALRM) != 1) return;
    sigset_t alarm;
    (void)sigemptyset(&alarm);
    (void)sigaddset(&alarm, SIGALRM);
    constexpr timespec no_time{0, 0};
    (void)sigtimedwait(&alarm, nullptr, &no_time);
    note("dropped a late guard\n");
}

// A try of a slow write: ms milliseconds of real time; false when a signal
// cut it short. Under the guard, a try is timed from the setting of the
// guard, not from when the write got going, and what is due first ends it
// however late the machine gets round to any of them: SHIM_RAISE's signal
// (the guard held back meanwhile), the guard (its signal, or any other since
// it was set), or the try's end. What ends each try is the program's doing,
// never the load's.
bool slow(long ms) {
    const double entered = real_time();
    const double guard = guard_first;
    const double set_at = guard_set_at;
    const double end = (guard != 0 ? set_at : entered) + static_cast<double>(ms) / 1000;
    const double guard_due = guard != 0 ? set_at + guard * guard_scale : end;
    const bool raise_first = raising != 0 && raise_due < std::min(guard_due, end);
    bool slept = false;
    if (raise_first || guard_due < end) {
        const AllHeldBack held;
        sigset_t let_in = held.before;
        if (raise_first) (void)sigaddset(&let_in, SIGALRM);
        const bool come = raise_first ? raised != 0 : deliveries != deliveries_at_guard;
        const timespec left = timespec_of(std::max(end - real_time(), 0.0));
        slept = !come && ppoll(nullptr, 0, &left, &let_in) == 0;
        if (raise_first) drop_a_late_guard(set_at);
    } else {
        // Its end comes first, also where a signal due later (a guard sped up
        // to fire just after it) came too by the time the machine runs the
        // program again: a sleep whose end has passed is not cut short, as a
        // ppoll that finds a signal pending would be.
        const timespec until = timespec_of(end);
        slept = clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr) == 0;
    }
    const double now = real_time();
    note("inject SHIM_SLOW_WRITES %ld %s %.6f %.6f %.6f\n", ms, slept ? "slept" : "interrupted", now - entered, guard,
         guard != 0 ? now - set_at : 0.0);
    return slept;
}

// SHIM_WRITE_AFTER_GUARD: the n-th write waits until the guard has fired.
void after_the_guard(int n) {
    if (n != number("SHIM_WRITE_AFTER_GUARD", -1)) return;
    const std::sig_atomic_t before = guard_firings;
    const double began = real_time();
    while (guard_firings == before && real_time() < began + 2) {
        const timespec step{0, 1'000'000};
        (void)nanosleep(&step, nullptr);  // cut short by the guard itself
    }
    if (guard_firings != before) note("inject SHIM_WRITE_AFTER_GUARD %d %.6f\n", n, real_time() - began);
}

// SHIM_FILL_PIPE: before the n-th write, standard output's pipe filled to
// the brim, whole pages first, then byte by byte into what room is left.
void fill_the_pipe(int n) {
    if (n != number("SHIM_FILL_PIPE", -1)) return;
    static auto* const real_open = next<int(const char*, int, ...)>("open");
    const int other = real_open("/proc/self/fd/1", O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (other < 0) std::abort();
    static const std::array<char, 4096> nothing{};
    size_t filled = 0;
    for (const size_t chunk : {nothing.size(), size_t{1}})
        for (ssize_t put = 0; (put = real_write(other, nothing.data(), chunk)) > 0;) filled += static_cast<size_t>(put);
    if (errno != EAGAIN || close(other) != 0) std::abort();
    note("inject SHIM_FILL_PIPE %d %zu\n", n, filled);
}

// SHIM_SLOW_WRITES: the milliseconds each try of the next write takes, once
// got_through slow writes have (0: none).
long slow_ms(int got_through) {
    const char* value = setting("SHIM_SLOW_WRITES");
    char* count = nullptr;  // after the milliseconds: ":k", or nothing
    const long ms = value != nullptr ? std::strtol(value, &count, 10) : 0;
    return ms > 0 && (*count != ':' || got_through < std::atoi(count + 1)) ? ms : 0;
}
}  // namespace

}  // namespace shim

extern "C" ssize_t write(int fd, const void* bytes, size_t size) {
    using namespace shim;
    if (fd != STDOUT_FILENO) return real_write(fd, bytes, size);
    static int count = 0;
    const int n = ++count;
    note("writing %zu\n", size);
    raise_before("write", n);
    after_the_guard(n);
    fill_the_pipe(n);
    ssize_t done = -1;
    int error = EINTR;
    std::optional<RaiseDuring> during{std::in_place, "write", n};
    static int slow_done = 0;  // slow writes that got through
    const long slow_for = slow_ms(slow_done);
    if (const auto f = failure("write", n)) {
        done = failed(*f);
        error = errno;
    } else if (n == number("SHIM_WRITE_BLOCKS", -1)) {
        note("inject SHIM_WRITE_BLOCKS %d ended by %d\n", n, block_until_a_signal());
    } else if (slow_for == 0 || slow(slow_for)) {
        if (slow_for != 0) ++slow_done;
        const long most = number("SHIM_WRITE_MAX");
        const bool cut = most > 0 && size > static_cast<size_t>(most);
        if (cut) note("inject SHIM_WRITE_MAX %ld\n", most);
        done = real_write(fd, bytes, cut ? static_cast<size_t>(most) : size);
        error = errno;
    }
    during.reset();
    note("write %zu %zd\n", size, done);
    raise_after("write", n);
    errno = error;
    return done;
}

extern "C" int timer_create(clockid_t clock, sigevent* event, timer_t* timer) {
    using namespace shim;
    static auto* const real = next<int(clockid_t, sigevent*, timer_t*)>("timer_create");
    static int calls = 0;
    if (const auto f = failure("timer_create", ++calls)) {
        note("timer_create -1\n");
        return static_cast<int>(failed(*f));
    }
    const int result = real(clock, event, timer);
    note("timer_create %d\n", result);
    if (result == 0 && event != nullptr && event->sigev_notify == SIGEV_SIGNAL && event->sigev_signo == SIGALRM)
        guard_timer = *timer;
    return result;
}

extern "C" int timer_settime(timer_t timer, int flags, const itimerspec* value, itimerspec* old) {
    using namespace shim;
    static auto* const real = next<int(timer_t, int, const itimerspec*, itimerspec*)>("timer_settime");
    if (!guard_timer || timer != *guard_timer || value == nullptr) return real(timer, flags, value, old);
    static int settings = 0;
    const int n = ++settings;
    // Noted as the time from now to the first firing, also where it is set
    // as a moment (TIMER_ABSTIME): one already past fires at once.
    double first = seconds(value->it_value);
    if ((flags & TIMER_ABSTIME) != 0 && first != 0) first = std::max(first - real_time(), 0.0);
    // Only a guard for a write is scaled: the one an interrupt sets, again
    // and again, keeps its own time; so does a value out of range, which the
    // system refuses as it would unscaled.
    const double scale = decimal("SHIM_GUARD_SCALE", 1.0);
    const bool in_range = value->it_value.tv_nsec >= 0 && value->it_value.tv_nsec < 1'000'000'000;
    const bool scaled = scale != 1.0 && in_range && seconds(value->it_value) != 0 && seconds(value->it_interval) == 0;
    guard_first = first;
    guard_scale = scaled ? scale : 1.0;
    guard_set_at = real_time();
    deliveries_at_guard = deliveries;
    static itimerspec last{};
    if (seconds(value->it_value) != 0 && (seconds(value->it_value) != seconds(last.it_value) ||
                                          seconds(value->it_interval) != seconds(last.it_interval))) {
        note("guard %.6f %.6f\n", first, seconds(value->it_interval));
        last = *value;
    }
    if (scaled) note("inject SHIM_GUARD_SCALE %g\n", scale);
    const itimerspec shorter{{0, 0}, timespec_of(std::max(seconds(value->it_value) * scale, 1e-6))};
    const int result = real(timer, flags, scaled ? &shorter : value, old);
    const int error = errno;
    raise_after("timer_settime", n);
    errno = error;
    return result;
}

// The real-time interval timer counts as the guard too, while it is armed:
// what a slow write is timed by.
extern "C" int setitimer(int which, const itimerval* value, itimerval* old) {
    using namespace shim;
    static auto* const real = next<int(int, const itimerval*, itimerval*)>("setitimer");
    if (which == ITIMER_REAL && value != nullptr) {
        const auto seconds_of = [](const timeval& t) {
            return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) * 1e-6;
        };
        guard_first = seconds_of(value->it_value);
        guard_scale = 1;
        guard_set_at = real_time();
        deliveries_at_guard = deliveries;
        if (guard_first != 0) note("itimer %.6f %.6f\n", guard_first, seconds_of(value->it_interval));
    }
    return real(which, value, old);
}
