// Loaded with LD_PRELOAD into the program by the process tests, to make the
// faults and timings that no test could make from outside. Every switch is
// an environment variable; with none set, the shim only passes calls on. It
// takes itself out of LD_PRELOAD as it loads, so that the interpreter the
// program starts runs without it.
//
//   SHIM_LOG=path              notes, one line each: "writing <size>" as a
//                              write to standard output begins and "write
//                              <size> <result>" as it ends, "clock
//                              <time of day> <real time> <program time>" for
//                              every reading of the time of day (the reading
//                              it gave, or "failed", CLOCK_MONOTONIC at that
//                              moment, and the program's own CLOCK_MONOTONIC,
//                              ahead by the sleeps SHIM_CLOCK_SKIP skipped;
//                              all in seconds), "pselect <timeout> <result>
//                              waited|skipped|refused" for every pselect
//                              (with the seconds it lasted by the program's
//                              clock, but where refused);
//                              and "inject <variable> ..." each time one of
//                              the switches below made its fault, so that a
//                              test can tell that the fault it asked for
//                              was made; "handler <signal>" for each signal
//                              the program handles and "signal <signal>
//                              <real time> <program time>" each time one
//                              reaches its handler; "exit <real time>
//                              <program time>" as it ends. A raised signal is
//                              noted with both times too; "guard <first>
//                              <again>" each time the program arms its write
//                              guard (the timer it made to send SIGALRM)
//                              otherwise than the time before: seconds to its
//                              first firing and between the later ones (0:
//                              none), once for a run of writes under the same
//                              guard, so that the notes stay short; "itimer
//                              <first> <again>" each time the program arms
//                              its real-time interval timer (setitimer),
//                              which sends SIGALRM too; "spawn <argv[0]>"
//                              for each interpreter it starts
//   SHIM_WRITE_MAX=n           a write to standard output takes at most n bytes
//   SHIM_WRITE_ZERO=n          the n-th write to standard output takes nothing
//                              and says so with 0
//   SHIM_WRITE_EINTR=n         the n-th write to standard output fails with
//                              EINTR, as if a signal had come
//   SHIM_WRITE_BLOCKS=n        the n-th write to standard output blocks as
//                              one to a full pipe does, taking nothing: until
//                              a signal reaches a handler that was not set
//                              up to restart calls (SA_RESTART); it then
//                              fails with EINTR, noted with that signal
//   SHIM_GUARD_SCALE=f         the write guard fires after f times the time
//                              the program set it to for a write (noted as
//                              set; not the one an interrupt sets, nor one
//                              out of range), and slow writes meet it so:
//                              guards that grow for minutes in real time,
//                              in a moment
//   SHIM_WRITE_AFTER_GUARD=n   the n-th write to standard output begins only
//                              once the write guard has fired (SIGALRM came)
//                              after it was called, two seconds at most: a
//                              write that begins too late for the first firing
//   SHIM_SLOW_WRITES=ms[:k]    every write to standard output takes ms
//                              milliseconds first, until k (or all) of them
//                              got through, and gives up with EINTR when a
//                              signal comes meanwhile, as a slow device that
//                              honours signals does; under the write guard
//                              timed from the setting of the guard, which
//                              cuts it short if due first (noted with the
//                              seconds each try took, the guard it began
//                              under and the seconds since that was set)
//   SHIM_RAISE_BEFORE=call:n   SIGINT just before the n-th call, and
//   SHIM_RAISE_AFTER=call:n    just after it; call is one of write (to
//                              standard output), pselect, posix_spawn,
//                              waitpid, timer_settime (of the write guard),
//                              or getenv (of COMSPEC: where each clearing
//                              begins); and, after only, reap: the n-th
//                              waitpid that returns an ended child
//   SHIM_RAISE_DURING=call:n:ms  the signal comes ms milliseconds into the
//                              n-th write or pselect, sent by a timer as one
//                              from outside comes: handled at once where it
//                              is let in, left pending where it is held back;
//                              in a write under the guard, timed from the
//                              setting of the guard
//   SHIM_RAISE_SIGNAL=n        the signal those raise instead of SIGINT
//                              (SIGSTOP: the program stops itself there)
//   SHIM_PSELECT=split         pselect made of three calls, as some systems
//                              make it: the mask set, select, the mask back;
//                              SHIM_RAISE_BEFORE=pselect then raises SIGINT in
//                              the gap after the mask is set
//   SHIM_PSELECT_ERRNO=e       every pselect is refused with errno e
//   SHIM_PSELECT_ERRNO_ONCE_INTERRUPTED=e  every pselect once SIGINT has
//                              reached the program's handler is refused with
//                              errno e
//   SHIM_NONBLOCK_ERRNO=e      every fcntl that would make a descriptor
//                              non-blocking (F_SETFL with O_NONBLOCK) fails
//                              with errno e, changing nothing
//   SHIM_NONBLOCK_LEAVES_ERRNO=e  every such fcntl does it and succeeds, but
//                              leaves errno e, as a successful call may
//   SHIM_SPAWN_ERRNO=e         posix_spawn fails with errno e, starting nothing
//   SHIM_SPAWNATTR_ERRNO=e     posix_spawnattr_init fails with errno e (ENOMEM:
//                              no memory for the attributes of a start)
//   SHIM_SPAWN_SELF=refuse     a posix_spawn of the program's own file fails
//                              with EPERM: the net under a test of a program
//                              that must not start itself, which would
//                              otherwise start itself without end (the
//                              shim's own look at /proc/self/exe, which
//                              SHIM_PROC_ERRNO leaves alone)
//   SHIM_PROC_ERRNO=e          every look of the program's at a path under
//                              /proc (stat, lstat, open, readlink) fails with
//                              errno e, as where /proc is empty or absent, or
//                              another pid namespace's, as in a mount
//                              namespace entered with nsenter -m (ENOENT), or
//                              refused (EACCES)
//   SHIM_INODE_OF_SELF=path    a stat of path by the program reports the
//                              inode number of the program's own file, on a
//                              device that is not the program's: another
//                              file that shares only that number
//   SHIM_FILL_PIPE=n           just before the n-th write to standard output
//                              (after whatever look the program made), a
//                              writer of its own fills the pipe that standard
//                              output is to the brim with NUL bytes, as
//                              another writer on a shared pipe may, through
//                              a file description of its own, so that the
//                              program's stays as it is (noted with the
//                              bytes it filled)
//   SHIM_TIMER_ERRNO=e         every timer_create of the program fails with
//                              errno e (EAGAIN: no queued signal left to the
//                              user; ENOSYS: no POSIX timers); "timer_create
//                              <result>" is noted for each one it tries
//   SHIM_WAITPID_DELAY_MS=ms   a waitpid that found its child still running
//                              returns only once the child has ended (at
//                              most ms milliseconds later), so that it ends
//                              between that look and the wait after it
//   SHIM_WAITPID_ERRNO=e       every waitpid is refused with errno e (the
//                              child is left to end unwaited for)
//   SHIM_CLOCK_*               the time of day (CLOCK_REALTIME) is made up,
//                              from its first reading on; real time
//                              (CLOCK_MONOTONIC) never is:
//     SHIM_CLOCK_START=t       the first reading is t seconds since 1970
//                              (default: the real one)
//     SHIM_CLOCK_RATE=r        it runs at r times real time (0: stands still)
//     SHIM_CLOCK_TICK=s        it moves in steps of s seconds (a coarse clock)
//     SHIM_CLOCK_STEP=at:by    at seconds of real time after the first
//                              reading it is set by `by` seconds (negative:
//                              back)
//     SHIM_CLOCK_FAIL=e        every reading fails with errno e; e:real,
//                              every reading of real time instead, from the
//                              first reading of the time of day on (the
//                              pause's timer)
//     SHIM_CLOCK_DAYS=n        every reading is n whole days later (after
//                              all of the above): years past what struct tm
//                              holds, which a double's seconds cannot reach
//   SHIM_CLOCK_SKIP=1          the program's sleeps take no real time: a
//                              pselect with a timeout that nothing ends at
//                              once returns at once, and both clocks the
//                              program reads (CLOCK_REALTIME and
//                              CLOCK_MONOTONIC) move on by the timeout, so
//                              that the program sees what it would have
//                              after the sleep; a SHIM_RAISE_DURING in such a
//                              sleep comes that far into it
#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <optional>
#include <utility>

#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/select.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

template <class Function>
Function* next(const char* name) {
    return reinterpret_cast<Function*>(dlsym(RTLD_NEXT, name));
}

const char* setting(const char* name) {
    static auto* const real = next<char*(const char*)>("getenv");
    return real(name);
}

long number(const char* name, long otherwise = 0) {
    const char* value = setting(name);
    return value != nullptr && *value != '\0' ? std::strtol(value, nullptr, 10) : otherwise;
}

double decimal(const char* name, double otherwise) {
    const char* value = setting(name);
    return value != nullptr && *value != '\0' ? std::strtod(value, nullptr) : otherwise;
}

auto* const real_write = next<ssize_t(int, const void*, size_t)>("write");
auto* const real_open = next<int(const char*, int, ...)>("open");
// The C library's stat, past the shim's own.
auto* const real_stat = next<int(const char*, struct stat*)>("stat");
auto* const real_clock_gettime = next<int(clockid_t, timespec*)>("clock_gettime");
auto* const real_timer_create = next<int(clockid_t, sigevent*, timer_t*)>("timer_create");

__attribute__((constructor)) void leave_the_children_alone() { unsetenv("LD_PRELOAD"); }

__attribute__((format(printf, 1, 2))) void note(const char* format, ...) {
    // Kept at 100 or above, out of the places the program's own descriptors
    // and the closed standard ones would take.
    static const int log = [] {
        const char* path = setting("SHIM_LOG");
        const int opened = path != nullptr ? open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600) : -1;
        const int kept = opened >= 0 ? fcntl(opened, F_DUPFD_CLOEXEC, 100) : -1;
        if (opened >= 0) (void)close(opened);
        return kept;
    }();
    if (log < 0) return;
    char line[128];
    std::va_list arguments;
    va_start(arguments, format);
    const int n = std::vsnprintf(line, sizeof line, format, arguments);
    va_end(arguments);
    if (n > 0 && real_write(log, line, std::min(static_cast<size_t>(n), sizeof line - 1)) < 0) std::abort();
}

double seconds(const timespec& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9; }

double real_time() {
    timespec now{};
    (void)real_clock_gettime(CLOCK_MONOTONIC, &now);
    return seconds(now);
}

// The time the program's sleeps skipped (SHIM_CLOCK_SKIP), in seconds: its
// clocks are that far ahead of the real ones.
double skipped = 0;

bool skipping() { return setting("SHIM_CLOCK_SKIP") != nullptr; }

timespec timespec_of(double t) {
    const double whole = std::floor(t);
    return {static_cast<time_t>(whole), std::lround((t - whole) * 1e9) % 1'000'000'000};
}

// SHIM_RAISE_BEFORE or SHIM_RAISE_AFTER names this call and count.
bool raise_at(const char* variable, const char* call, int count) {
    const char* value = setting(variable);
    const size_t length = std::strlen(call);
    if (value == nullptr || std::strncmp(value, call, length) != 0 || value[length] != ':') return false;
    return std::atoi(value + length + 1) == count;
}

int chosen_signal() {
    const int signal = static_cast<int>(number("SHIM_RAISE_SIGNAL", SIGINT));
    if (setting("SHIM_RAISE_SIGNAL") != nullptr) note("inject SHIM_RAISE_SIGNAL %d\n", signal);
    return signal;
}

void raise_chosen(const char* variable, const char* call, int count) {
    note("inject %s %s:%d %.6f %.6f\n", variable, call, count, real_time(), real_time() + skipped);
    raise(chosen_signal());
}

// The write guard as the program last set it: seconds to its first firing
// (0: disarmed), how much sooner SHIM_GUARD_SCALE makes it fire (its firing
// is guard_first times that), the real time just before it was set (so that
// the time from there to its firing is never shorter than the guard, whatever
// the delays), and how many signals had reached the program's handlers by
// then.
double guard_first = 0;
double guard_scale = 1;
double guard_set_at = 0;
volatile std::sig_atomic_t deliveries = 0;  // but SIGCHLD's
std::sig_atomic_t deliveries_at_guard = 0;
// The signal SHIM_RAISE_DURING sends in the write under way (0: none), when
// it is due, by the real monotonic clock, and whether it has come.
volatile std::sig_atomic_t raising = 0;
double raise_due = 0;
volatile std::sig_atomic_t raised = 0;

// SHIM_RAISE_DURING, for as long as the call it names lasts: a timer that
// sends the signal. Noted as made only if the timer ran out within the call.
// In a write under the guard it is timed from the setting of the guard, as
// a slow write is: the two come in the order of their times, however late
// the program gets to its write.
class RaiseDuring {
public:
    RaiseDuring(const char* call, int count) : call_(call), count_(count) {
        if (!raise_at("SHIM_RAISE_DURING", call, count)) return;
        const long ms = std::strtol(std::strrchr(setting("SHIM_RAISE_DURING"), ':') + 1, nullptr, 10);
        signal_ = chosen_signal();
        sigevent event{};
        event.sigev_notify = SIGEV_SIGNAL;
        event.sigev_signo = signal_;
        const bool from_guard = std::strcmp(call, "write") == 0 && guard_first != 0;
        sent_ = (from_guard ? guard_set_at : real_time()) + static_cast<double>(ms) / 1000;
        const itimerspec when{{0, 0}, from_guard ? timespec_of(sent_) : timespec{ms / 1000, ms % 1000 * 1'000'000}};
        if (std::strcmp(call, "write") == 0) {
            raised = 0;
            raise_due = sent_;
            raising = signal_;
        }
        if (real_timer_create(CLOCK_MONOTONIC, &event, &timer_) != 0 ||
            timer_settime(timer_, from_guard ? TIMER_ABSTIME : 0, &when, nullptr) != 0)
            std::abort();
        armed_ = true;
    }
    // A signal the timer sent that is still held back would go with the
    // timer (on some kernels even once it seems pending): such a timer is
    // left, so that the signal stays pending as one from outside would.
    ~RaiseDuring() {
        if (!armed_) return;
        raising = 0;
        itimerspec left{};
        sigset_t pending;
        if (timer_gettime(timer_, &left) != 0 || sigpending(&pending) != 0) std::abort();
        const bool sent = left.it_value.tv_sec == 0 && left.it_value.tv_nsec == 0;
        if (!(sent && sigismember(&pending, signal_) == 1) && timer_delete(timer_) != 0) std::abort();
        if (sent) note("inject SHIM_RAISE_DURING %s:%d %.6f %.6f\n", call_, count_, sent_, sent_ + skipped);
    }
    RaiseDuring(const RaiseDuring&) = delete;
    RaiseDuring& operator=(const RaiseDuring&) = delete;

private:
    const char* call_;
    int count_;
    bool armed_ = false;
    int signal_ = 0;
    timer_t timer_{};
    double sent_ = 0;
};

// What has reached the program's handlers so far, for the switches that wait
// for a signal or come into force with one.
volatile std::sig_atomic_t guard_firings = 0;   // SIGALRM
volatile std::sig_atomic_t interrupt_seen = 0;  // SIGINT

void count_delivery(int signal) {
    if (signal != SIGCHLD) deliveries = deliveries + 1;
    if (signal == raising) raised = 1;
    if (signal == SIGALRM) guard_firings = guard_firings + 1;
    if (signal == SIGINT) interrupt_seen = 1;
}

// The program's handlers, by signal, and the flags each was set up with;
// each is called through delivered(), which notes the signal's coming first.
std::array<void (*)(int), NSIG> handlers{};
std::array<int, NSIG> handler_flags{};

// While a write blocks (SHIM_WRITE_BLOCKS): the first signal that came to a
// handler that does not restart calls, which ends it.
volatile std::sig_atomic_t blocking = 0;
volatile std::sig_atomic_t ended_by = 0;

extern "C" void delivered(int signal) {
    const int saved = errno;
    note("signal %d %.6f %.6f\n", signal, real_time(), real_time() + skipped);
    if (blocking != 0 && ended_by == 0 && (handler_flags.at(static_cast<size_t>(signal)) & SA_RESTART) == 0)
        ended_by = signal;
    count_delivery(signal);
    errno = saved;
    handlers.at(static_cast<size_t>(signal))(signal);
}

// Every signal held back for as long as it lives; `before` is the mask to
// let them in again in a wait.
class AllHeldBack {
public:
    AllHeldBack() {
        sigset_t all;
        (void)sigfillset(&all);
        if (sigprocmask(SIG_BLOCK, &all, &before) != 0) std::abort();
    }
    ~AllHeldBack() {
        if (sigprocmask(SIG_SETMASK, &before, nullptr) != 0) std::abort();
    }
    AllHeldBack(const AllHeldBack&) = delete;
    AllHeldBack& operator=(const AllHeldBack&) = delete;

    sigset_t before{};
};

// Blocks as a write to a full pipe does, until a signal ends it; that signal.
int block_until_a_signal() {
    const AllHeldBack held;
    ended_by = 0;
    blocking = 1;
    while (ended_by == 0) (void)sigsuspend(&held.before);
    blocking = 0;
    return ended_by;
}

void before(const char* call, int count) {
    if (raise_at("SHIM_RAISE_BEFORE", call, count)) raise_chosen("SHIM_RAISE_BEFORE", call, count);
}

void after(const char* call, int count) {
    if (raise_at("SHIM_RAISE_AFTER", call, count)) raise_chosen("SHIM_RAISE_AFTER", call, count);
}

__attribute__((destructor)) void note_the_end() { note("exit %.6f %.6f\n", real_time(), real_time() + skipped); }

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

// SHIM_PSELECT_ERRNO_ONCE_INTERRUPTED: the errno a pselect is refused with
// now, or 0.
int refused_once_interrupted() {
    const long error = number("SHIM_PSELECT_ERRNO_ONCE_INTERRUPTED");
    if (error == 0 || interrupt_seen == 0) return 0;
    note("inject SHIM_PSELECT_ERRNO_ONCE_INTERRUPTED %ld\n", error);
    return static_cast<int>(error);
}

// SHIM_CLOCK_DAYS: a reading of the time of day, whole days later.
void later_by_days(timespec& now) {
    const long days = number("SHIM_CLOCK_DAYS");
    if (days == 0) return;
    now.tv_sec += static_cast<time_t>(days) * 86'400;
    note("inject SHIM_CLOCK_DAYS %ld\n", days);
}

// "spawn <argv[0]>", each byte that is not a printable ASCII character other
// than a blank as \xHH, so that the notes stay one line of words.
void note_argv0(const char* name) {
    char shown[100] = "";
    size_t used = 0;
    for (const char* c = name; *c != '\0' && used + 5 < sizeof shown; ++c) {
        const auto byte = static_cast<unsigned char>(*c);
        used += static_cast<size_t>(byte > 0x20 && byte < 0x7f
                                        ? std::snprintf(shown + used, sizeof shown - used, "%c", byte)
                                        : std::snprintf(shown + used, sizeof shown - used, "\\x%02x", byte));
    }
    note("spawn %s\n", shown);
}

// The program's write guard, once it has made it: its timer that sends SIGALRM.
std::optional<timer_t> guard_timer;

// Sleeps ms milliseconds of real time; false when a signal cut it short.
// Under the guard, a try is timed from the setting of the guard, not from
// when the write got going, and a guard due before the try's end cuts it
// short however late the machine gets round to either: what ends each try
// is the program's doing, never the load's. Noted with the guard the try
// began under and, as it ends, the time since that guard was set.
bool slow(long ms) {
    const double entered = real_time();
    const double guard = guard_first;
    const double fires_after = guard * guard_scale;
    const double end = (guard != 0 ? guard_set_at : entered) + static_cast<double>(ms) / 1000;
    const double guard_due = guard != 0 ? guard_set_at + fires_after : end;
    bool slept = false;
    if (raising != 0 && raise_due < std::min(guard_due, end)) {
        // SHIM_RAISE_DURING's signal ends it, the guard held back meanwhile.
        // A guard that fired too (the machine ran the program too late for
        // either) is dropped if it is still the one the write began under:
        // that write would have been over before it was due.
        const AllHeldBack held;
        sigset_t but_the_guard = held.before;
        (void)sigaddset(&but_the_guard, SIGALRM);
        const double set_at = guard_set_at;
        if (raised == 0) {
            const timespec left = timespec_of(std::max(end - real_time(), 0.0));
            slept = ppoll(nullptr, 0, &left, &but_the_guard) == 0;
        }
        sigset_t pending;
        if (sigpending(&pending) != 0) std::abort();
        if (guard_set_at == set_at && sigismember(&pending, SIGALRM) == 1) {
            sigset_t alarm;
            (void)sigemptyset(&alarm);
            (void)sigaddset(&alarm, SIGALRM);
            constexpr timespec no_time{0, 0};
            (void)sigtimedwait(&alarm, nullptr, &no_time);
            note("inject SHIM_RAISE_DURING guard dropped\n");
        }
    } else if (guard != 0 && fires_after < static_cast<double>(ms) / 1000) {
        // The first signal since the guard was set ends it, also where the
        // end has passed by the time the program is run again.
        const AllHeldBack held;
        if (deliveries == deliveries_at_guard) {
            const timespec left = timespec_of(std::max(end - real_time(), 0.0));
            slept = ppoll(nullptr, 0, &left, &held.before) == 0;
        }
    } else {
        // Its end comes first, also where a signal due later came too by the
        // time the program is run again.
        const timespec until = timespec_of(end);
        slept = clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr) == 0;
    }
    const double now = real_time();
    note("inject SHIM_SLOW_WRITES %ld %s %.6f %.6f %.6f\n", ms, slept ? "slept" : "interrupted", now - entered, guard,
         guard != 0 ? now - guard_set_at : 0.0);
    return slept;
}

// The program's own file, as the shim sees it, past SHIM_PROC_ERRNO; false
// where it cannot be looked at.
bool own_file(struct stat& own) { return real_stat("/proc/self/exe", &own) == 0; }

// SHIM_PROC_ERRNO: the errno a look of the program's at path fails with
// now, or 0.
int refused_under_proc(const char* path) {
    const long error = number("SHIM_PROC_ERRNO");
    if (error == 0 || path == nullptr || std::strncmp(path, "/proc/", 6) != 0) return 0;
    note("inject SHIM_PROC_ERRNO %ld %.60s\n", error, path);
    return static_cast<int>(error);
}

// SHIM_FILL_PIPE: before the n-th write, standard output's pipe filled to
// the brim, whole pages first, then byte by byte into what room is left.
void fill_the_pipe(int n) {
    if (n != number("SHIM_FILL_PIPE", -1)) return;
    const int other = real_open("/proc/self/fd/1", O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (other < 0) std::abort();
    static const std::array<char, 4096> nothing{};
    size_t filled = 0;
    for (const size_t chunk : {nothing.size(), size_t{1}})
        for (ssize_t put = 0; (put = real_write(other, nothing.data(), chunk)) > 0;) filled += static_cast<size_t>(put);
    if (errno != EAGAIN || close(other) != 0) std::abort();
    note("inject SHIM_FILL_PIPE %d %zu\n", n, filled);
}

// SHIM_RAISE_AFTER=waitpid: after the n-th waitpid, which gave ended.
pid_t after_waitpid(int n, pid_t ended) {
    const int error = errno;
    after("waitpid", n);
    errno = error;
    return ended;
}

}  // namespace

extern "C" int sigaction(int signal, const struct sigaction* action, struct sigaction* old) {
    static auto* const real = next<int(int, const struct sigaction*, struct sigaction*)>("sigaction");
    const bool handled = action != nullptr && (action->sa_flags & SA_SIGINFO) == 0 && action->sa_handler != SIG_DFL &&
                         action->sa_handler != SIG_IGN && signal > 0 && signal < NSIG;
    struct sigaction wrapped = {};
    if (handled) {
        wrapped = *action;
        wrapped.sa_handler = delivered;
        handlers.at(static_cast<size_t>(signal)) = action->sa_handler;
        handler_flags.at(static_cast<size_t>(signal)) = action->sa_flags;
        note("handler %d\n", signal);
    }
    const int result = real(signal, handled ? &wrapped : action, old);
    if (result == 0 && old != nullptr && old->sa_handler == delivered)
        old->sa_handler = handlers.at(static_cast<size_t>(signal));
    return result;
}

extern "C" ssize_t write(int fd, const void* bytes, size_t size) {
    if (fd != STDOUT_FILENO) return real_write(fd, bytes, size);
    static int count = 0;
    const int n = ++count;
    note("writing %zu\n", size);
    before("write", n);
    after_the_guard(n);
    fill_the_pipe(n);
    ssize_t done = 0;
    int error = 0;
    std::optional<RaiseDuring> during{std::in_place, "write", n};
    static int slow_done = 0;  // slow writes that got through
    const char* const slow_setting = setting("SHIM_SLOW_WRITES");
    char* slow_count = nullptr;  // after the milliseconds: ":k", or nothing
    const long slow_ms = slow_setting != nullptr ? std::strtol(slow_setting, &slow_count, 10) : 0;
    const bool slow_now = slow_ms > 0 && (*slow_count != ':' || slow_done < std::atoi(slow_count + 1));
    if (n == number("SHIM_WRITE_ZERO", -1)) {
        note("inject SHIM_WRITE_ZERO %d\n", n);
        done = 0;
    } else if (n == number("SHIM_WRITE_BLOCKS", -1)) {
        note("inject SHIM_WRITE_BLOCKS %d ended by %d\n", n, block_until_a_signal());
        done = -1, error = EINTR;
    } else if (n == number("SHIM_WRITE_EINTR", -1)) {
        note("inject SHIM_WRITE_EINTR %d\n", n);
        done = -1, error = EINTR;
    } else if (slow_now && !slow(slow_ms)) {
        done = -1, error = EINTR;
    } else {
        if (slow_now) ++slow_done;
        const long most = number("SHIM_WRITE_MAX");
        const bool cut = most > 0 && size > static_cast<size_t>(most);
        if (cut) note("inject SHIM_WRITE_MAX %ld\n", most);
        done = real_write(fd, bytes, cut ? static_cast<size_t>(most) : size);
        error = errno;
    }
    during.reset();
    note("write %zu %zd\n", size, done);
    after("write", n);
    errno = error;
    return done;
}

namespace {
// SHIM_CLOCK_FAIL=e:real: real time is what fails, once the time of day has
// been read.
bool real_time_fails() {
    const char* value = setting("SHIM_CLOCK_FAIL");
    return value != nullptr && std::strstr(value, ":real") != nullptr;
}
bool time_of_day_read = false;
}  // namespace

extern "C" int clock_gettime(clockid_t clock, timespec* now) {
    if (clock == CLOCK_MONOTONIC && time_of_day_read && real_time_fails()) {
        note("inject SHIM_CLOCK_FAIL %ld:real\n", number("SHIM_CLOCK_FAIL"));
        errno = static_cast<int>(number("SHIM_CLOCK_FAIL"));
        return -1;
    }
    if (clock == CLOCK_MONOTONIC && skipping()) {
        if (real_clock_gettime(clock, now) != 0) return -1;
        *now = timespec_of(seconds(*now) + skipped);
        return 0;
    }
    if (clock != CLOCK_REALTIME) return real_clock_gettime(clock, now);
    timespec real{};
    timespec elapsed{};
    if (real_clock_gettime(CLOCK_REALTIME, &real) != 0 || real_clock_gettime(CLOCK_MONOTONIC, &elapsed) != 0) return -1;
    time_of_day_read = true;
    if (const long error = number("SHIM_CLOCK_FAIL"); error != 0 && !real_time_fails()) {
        note("clock failed %.6f\n", seconds(elapsed));
        note("inject SHIM_CLOCK_FAIL %ld\n", error);
        errno = static_cast<int>(error);
        return -1;
    }
    const double program = seconds(elapsed) + skipped;  // the program's own monotonic time
    static const double first = program;
    static const double start = decimal("SHIM_CLOCK_START", seconds(real));
    const double since = program - first;
    if (setting("SHIM_CLOCK_START") != nullptr && since == 0) note("inject SHIM_CLOCK_START %.6f\n", start);
    const double rate = decimal("SHIM_CLOCK_RATE", 1.0);
    double made_up = start + rate * since;
    if (rate != 1.0 && since > 0) note("inject SHIM_CLOCK_RATE %g %.6f\n", rate, since);
    if (const char* step = setting("SHIM_CLOCK_STEP"); step != nullptr) {
        char* rest = nullptr;
        const double at = std::strtod(step, &rest);
        if (since >= at && *rest == ':') {
            const double by = std::strtod(rest + 1, nullptr);
            made_up += by;
            note("inject SHIM_CLOCK_STEP %g %.6f\n", by, since);
        }
    }
    if (const double tick = decimal("SHIM_CLOCK_TICK", 0.0); tick > 0) {
        const double ticked = std::floor(made_up / tick) * tick;
        if (ticked != made_up) note("inject SHIM_CLOCK_TICK %g %.6f\n", tick, made_up - ticked);
        made_up = ticked;
    }
    *now = timespec_of(made_up);
    later_by_days(*now);
    note("clock %lld.%09ld %.6f %.6f\n", static_cast<long long>(now->tv_sec), now->tv_nsec, seconds(elapsed), program);
    return 0;
}

extern "C" int pselect(int count, fd_set* readable, fd_set* writable, fd_set* failed, const timespec* timeout,
                       const sigset_t* mask) {
    static auto* const real = next<int(int, fd_set*, fd_set*, fd_set*, const timespec*, const sigset_t*)>("pselect");
    static int calls = 0;
    const int n = ++calls;
    // Noted as it ends: its timeout ("-" for none) and result, and whether
    // it slept for real or its sleep was skipped.
    char span[32] = "-";
    if (timeout != nullptr) (void)std::snprintf(span, sizeof span, "%.6f", seconds(*timeout));
    if (const long error = number("SHIM_PSELECT_ERRNO"); error != 0) {
        note("pselect %s -1 refused\n", span);
        note("inject SHIM_PSELECT_ERRNO %ld\n", error);
        errno = static_cast<int>(error);
        return -1;
    }
    if (const int error = refused_once_interrupted(); error != 0) {
        note("pselect %s -1 refused\n", span);
        errno = error;
        return -1;
    }
    const char* mode = setting("SHIM_PSELECT");
    const bool split = mode != nullptr && std::strcmp(mode, "split") == 0;
    if (split) note("inject SHIM_PSELECT split\n");
    bool first = true;
    // One wait as the system makes it, or in three calls (the mask set,
    // select, the mask back), with SHIM_RAISE_BEFORE at its start: in the
    // gap after the mask is set, where the handler runs before select starts.
    const auto wait = [&](const timespec* span) {
        const bool raise_here = std::exchange(first, false);
        if (!split) {
            if (raise_here) before("pselect", n);
            return real(count, readable, writable, failed, span, mask);
        }
        sigset_t old;
        if (mask != nullptr && sigprocmask(SIG_SETMASK, mask, &old) != 0) std::abort();
        if (raise_here) before("pselect", n);
        timeval select_span{};
        if (span != nullptr) select_span = {span->tv_sec, static_cast<suseconds_t>(span->tv_nsec / 1000)};
        const int ready = select(count, readable, writable, failed, span != nullptr ? &select_span : nullptr);
        const int error = errno;
        if (mask != nullptr && sigprocmask(SIG_SETMASK, &old, nullptr) != 0) std::abort();
        errno = error;
        return ready;
    };
    int ready = 0;
    const double began = real_time() + skipped;
    // A timeout the system refuses (nanoseconds out of range) is left to the
    // system to refuse, as it would without the fast clock.
    const bool valid =
        timeout != nullptr && timeout->tv_sec >= 0 && timeout->tv_nsec >= 0 && timeout->tv_nsec < 1'000'000'000;
    const bool skip = skipping() && valid && (timeout->tv_sec != 0 || timeout->tv_nsec != 0);
    if (skip) {
        // A sleep: what ends it at once (a signal let in, a wake-up already
        // there) ends it as it would; otherwise it is over at once, the
        // clocks moved on by it, or by the part of it before the signal
        // SHIM_RAISE_DURING sends.
        const fd_set given[] = {readable != nullptr ? *readable : fd_set{}, writable != nullptr ? *writable : fd_set{},
                                failed != nullptr ? *failed : fd_set{}};
        constexpr timespec no_time{0, 0};
        ready = wait(&no_time);
        if (ready == 0) {
            const double span = seconds(*timeout);
            const char* during = setting("SHIM_RAISE_DURING");
            const double into =
                raise_at("SHIM_RAISE_DURING", "pselect", n)
                    ? static_cast<double>(std::strtol(std::strrchr(during, ':') + 1, nullptr, 10)) / 1000
                    : span;
            skipped += std::min(into, span);
            note("inject SHIM_CLOCK_SKIP %.6f %.6f\n", std::min(into, span), skipped);
            if (into < span) {
                note("inject SHIM_RAISE_DURING pselect:%d %.6f %.6f\n", n, real_time(), real_time() + skipped);
                fd_set* const sets[] = {readable, writable, failed};
                for (size_t i = 0; i < 3; ++i)
                    if (sets[i] != nullptr) *sets[i] = given[i];
                raise(chosen_signal());
                ready = wait(&no_time);
            }
        }
    } else {
        const RaiseDuring during{"pselect", n};
        ready = wait(timeout);
    }
    const int error = errno;
    note("pselect %s %d %s %.6f\n", span, ready, skip ? "skipped" : "waited", real_time() + skipped - began);
    after("pselect", n);
    errno = error;
    return ready;
}

extern "C" char* getenv(const char* name) {
    static auto* const real = next<char*(const char*)>("getenv");
    static int lookups = 0;
    const bool comspec = std::strcmp(name, "COMSPEC") == 0;
    const int n = comspec ? ++lookups : 0;
    if (comspec) before("getenv", n);
    char* value = real(name);
    if (comspec) after("getenv", n);
    return value;
}

extern "C" int posix_spawn(pid_t* pid, const char* path, const posix_spawn_file_actions_t* actions,
                           const posix_spawnattr_t* attributes, char* const argv[], char* const envp[]) {
    static auto* const real = next<int(pid_t*, const char*, const posix_spawn_file_actions_t*, const posix_spawnattr_t*,
                                       char* const*, char* const*)>("posix_spawn");
    static int calls = 0;
    const int n = ++calls;
    before("posix_spawn", n);
    note_argv0(argv != nullptr && argv[0] != nullptr ? argv[0] : "-");
    long error = number("SHIM_SPAWN_ERRNO");
    if (error != 0) note("inject SHIM_SPAWN_ERRNO %ld\n", error);
    struct stat named = {};
    struct stat own = {};
    const char* self = setting("SHIM_SPAWN_SELF");
    if (error == 0 && self != nullptr && std::strcmp(self, "refuse") == 0 && real_stat(path, &named) == 0 &&
        own_file(own) && named.st_dev == own.st_dev && named.st_ino == own.st_ino) {
        note("inject SHIM_SPAWN_SELF refuse\n");
        error = EPERM;
    }
    const int result = error != 0 ? static_cast<int>(error) : real(pid, path, actions, attributes, argv, envp);
    after("posix_spawn", n);
    return result;
}

extern "C" int posix_spawnattr_init(posix_spawnattr_t* attributes) {
    static auto* const real = next<int(posix_spawnattr_t*)>("posix_spawnattr_init");
    if (const long error = number("SHIM_SPAWNATTR_ERRNO"); error != 0) {
        note("inject SHIM_SPAWNATTR_ERRNO %ld\n", error);
        return static_cast<int>(error);
    }
    return real(attributes);
}

extern "C" pid_t waitpid(pid_t pid, int* status, int options) {
    static auto* const real = next<pid_t(pid_t, int*, int)>("waitpid");
    static int calls = 0;
    const int n = ++calls;
    if (const long error = number("SHIM_WAITPID_ERRNO"); error != 0) {
        note("inject SHIM_WAITPID_ERRNO %ld\n", error);
        errno = static_cast<int>(error);
        return -1;
    }
    const pid_t ended = real(pid, status, options);
    static int reaped = 0;
    if (ended > 0) after("reap", ++reaped);
    const long ms = number("SHIM_WAITPID_DELAY_MS");
    if (ended != 0 || ms <= 0 || pid <= 0) return after_waitpid(n, ended);
    // The child is looked at (not reaped) every 10 ms: the fault is made once
    // it has ended after the look the program made.
    for (long waited = 0; waited < ms; waited += 10) {
        siginfo_t info{};
        if (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid) {
            note("inject SHIM_WAITPID_DELAY_MS %ld: ended %ld ms after the look\n", ms, waited);
            break;
        }
        const timespec step{0, 10'000'000};
        (void)nanosleep(&step, nullptr);  // cut short by a signal: the next look comes sooner
    }
    return after_waitpid(n, ended);
}

extern "C" int timer_settime(timer_t timer, int flags, const itimerspec* value, itimerspec* old) {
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
    after("timer_settime", n);
    errno = error;
    return result;
}

// The real-time interval timer counts as the guard too, while it is armed:
// what a slow write is timed by.
extern "C" int setitimer(int which, const itimerval* value, itimerval* old) {
    static auto* const real = next<int(int, const itimerval*, itimerval*)>("setitimer");
    if (which == ITIMER_REAL && value != nullptr) {
        const auto seconds_of = [](const timeval& t) {
            return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) * 1e-6;
        };
        guard_first = seconds_of(value->it_value);
        guard_set_at = real_time();
        deliveries_at_guard = deliveries;
        if (guard_first != 0) note("itimer %.6f %.6f\n", guard_first, seconds_of(value->it_interval));
    }
    return real(which, value, old);
}

extern "C" int timer_create(clockid_t clock, sigevent* event, timer_t* timer) {
    if (const long error = number("SHIM_TIMER_ERRNO"); error != 0) {
        note("inject SHIM_TIMER_ERRNO %ld\n", error);
        note("timer_create -1\n");
        errno = static_cast<int>(error);
        return -1;
    }
    const int result = real_timer_create(clock, event, timer);
    note("timer_create %d\n", result);
    if (result == 0 && event != nullptr && event->sigev_notify == SIGEV_SIGNAL && event->sigev_signo == SIGALRM)
        guard_timer = *timer;
    return result;
}

// F_SETFL with O_NONBLOCK refused (SHIM_NONBLOCK_ERRNO), or made with errno
// left set (SHIM_NONBLOCK_LEAVES_ERRNO); every other fcntl passed on to real,
// the C library's own under the name the program called. Its third argument,
// where there is one, is an int, a long or a pointer, each passed on alike;
// where there is none, what is passed is not read.
namespace {
int shimmed_fcntl(int (*real)(int, int, ...), int fd, int command, std::va_list arguments) {
    const long argument = va_arg(arguments, long);
    const bool nonblock = command == F_SETFL && (argument & O_NONBLOCK) != 0;
    if (const long error = number("SHIM_NONBLOCK_ERRNO"); nonblock && error != 0) {
        note("inject SHIM_NONBLOCK_ERRNO %ld\n", error);
        errno = static_cast<int>(error);
        return -1;
    }
    const int result = real(fd, command, argument);
    if (const long left = number("SHIM_NONBLOCK_LEAVES_ERRNO"); nonblock && result == 0 && left != 0) {
        note("inject SHIM_NONBLOCK_LEAVES_ERRNO %ld\n", left);
        errno = static_cast<int>(left);
    }
    return result;
}
}  // namespace

// The names a program's fcntl may reach the C library by: its own, where
// files are large fcntl64, and on a 32-bit system with a 64-bit time_t
// __fcntl_time64, which the headers put in its place. Each is given by its
// symbol, whatever name the headers here give it.
extern "C" int shim_fcntl(int fd, int command, ...) __asm__("fcntl");
extern "C" int shim_fcntl64(int fd, int command, ...) __asm__("fcntl64");
extern "C" int shim_fcntl_time64(int fd, int command, ...) __asm__("__fcntl_time64");

int shim_fcntl(int fd, int command, ...) {
    static auto* const real = next<int(int, int, ...)>("fcntl");
    std::va_list arguments;
    va_start(arguments, command);
    const int result = shimmed_fcntl(real, fd, command, arguments);
    va_end(arguments);
    return result;
}

int shim_fcntl64(int fd, int command, ...) {
    static auto* const real = next<int(int, int, ...)>("fcntl64");
    std::va_list arguments;
    va_start(arguments, command);
    const int result = shimmed_fcntl(real, fd, command, arguments);
    va_end(arguments);
    return result;
}

int shim_fcntl_time64(int fd, int command, ...) {
    static auto* const real = next<int(int, int, ...)>("__fcntl_time64");
    std::va_list arguments;
    va_start(arguments, command);
    const int result = shimmed_fcntl(real, fd, command, arguments);
    va_end(arguments);
    return result;
}

// SHIM_PROC_ERRNO and SHIM_INODE_OF_SELF: the looks at a path the program may
// make at its own file, each by its symbols, as the fcntl ones above.
namespace {
int shimmed_stat(int (*real)(const char*, struct stat*), const char* path, struct stat* status) {
    if (const int error = refused_under_proc(path); error != 0) {
        errno = error;
        return -1;
    }
    const int result = real(path, status);
    const char* same = setting("SHIM_INODE_OF_SELF");
    struct stat own = {};
    if (result == 0 && same != nullptr && std::strcmp(path, same) == 0 && own_file(own)) {
        status->st_ino = own.st_ino;
        if (status->st_dev == own.st_dev) status->st_dev = ~own.st_dev;
        note("inject SHIM_INODE_OF_SELF %lu\n", static_cast<unsigned long>(own.st_ino));
    }
    return result;
}
}  // namespace

extern "C" int shim_stat(const char* path, struct stat* status) __asm__("stat");
extern "C" int shim_stat64(const char* path, struct stat* status) __asm__("stat64");
extern "C" int shim_stat_time64(const char* path, struct stat* status) __asm__("__stat64_time64");
extern "C" int shim_lstat(const char* path, struct stat* status) __asm__("lstat");
extern "C" int shim_lstat64(const char* path, struct stat* status) __asm__("lstat64");
extern "C" int shim_lstat_time64(const char* path, struct stat* status) __asm__("__lstat64_time64");
extern "C" int shim_open(const char* path, int flags, ...) __asm__("open");
extern "C" int shim_open64(const char* path, int flags, ...) __asm__("open64");

int shim_stat(const char* path, struct stat* status) { return shimmed_stat(real_stat, path, status); }

int shim_stat64(const char* path, struct stat* status) {
    static auto* const real = next<int(const char*, struct stat*)>("stat64");
    return shimmed_stat(real, path, status);
}

int shim_stat_time64(const char* path, struct stat* status) {
    static auto* const real = next<int(const char*, struct stat*)>("__stat64_time64");
    return shimmed_stat(real, path, status);
}

int shim_lstat(const char* path, struct stat* status) {
    static auto* const real = next<int(const char*, struct stat*)>("lstat");
    return shimmed_stat(real, path, status);
}

int shim_lstat64(const char* path, struct stat* status) {
    static auto* const real = next<int(const char*, struct stat*)>("lstat64");
    return shimmed_stat(real, path, status);
}

int shim_lstat_time64(const char* path, struct stat* status) {
    static auto* const real = next<int(const char*, struct stat*)>("__lstat64_time64");
    return shimmed_stat(real, path, status);
}

namespace {
// An open's mode, where its flags say it has one.
int opened(int (*real)(const char*, int, ...), const char* path, int flags, std::va_list arguments) {
    if (const int error = refused_under_proc(path); error != 0) {
        errno = error;
        return -1;
    }
    const bool with_mode = (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE;
    return with_mode ? real(path, flags, va_arg(arguments, int)) : real(path, flags);
}
}  // namespace

int shim_open(const char* path, int flags, ...) {
    std::va_list arguments;
    va_start(arguments, flags);
    const int result = opened(real_open, path, flags, arguments);
    va_end(arguments);
    return result;
}

int shim_open64(const char* path, int flags, ...) {
    static auto* const real = next<int(const char*, int, ...)>("open64");
    std::va_list arguments;
    va_start(arguments, flags);
    const int result = opened(real, path, flags, arguments);
    va_end(arguments);
    return result;
}

extern "C" ssize_t readlink(const char* path, char* target, size_t size) {
    static auto* const real = next<ssize_t(const char*, char*, size_t)>("readlink");
    if (const int error = refused_under_proc(path); error != 0) {
        errno = error;
        return -1;
    }
    return real(path, target, size);
}
