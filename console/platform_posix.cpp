// The platform on POSIX systems: standard output and error through write(2),
// the command interpreter through posix_spawn, the time of day from the
// real-time clock in local time, real time from the monotonic clock, and
// SIGINT as the keyboard interrupt.
//
// Signals. The SIGINT handler only raises a flag; every wait and every write
// looks at it, and every call that may wait hands it back in its result
// (reported()), so that the run ends from there in ordinary code. Every wait
// that must end on an interrupt is made with SIGINT held back from the look
// at the flag until the wait itself lets it in (pselect, sigsuspend), so no
// interrupt can slip in between the two. Not every system makes pselect one
// step: where it lets the signal in before it starts to wait, the handler
// has already run when the wait begins. So the handler also writes a byte to
// a pipe of the program's own that every pselect waits on as well. Three
// more signals only wake a wait: SIGCHLD (the interpreter ended), SIGCONT
// (the program was continued after a stop, so the clock is read at once; it
// writes to the pipe too) and SIGALRM (a write has been blocked for a while:
// time to look at the flag again). An interrupt that comes once a write's
// guard is armed, just before the write begins, would be seen only when the
// guard fires: so the handler then makes the guard fire at once (before a
// write without the guard, it sets an alarm; see note_interrupt).
//
// The guard is a POSIX timer, which holds one of the user's queued signals
// (RLIMIT_SIGPENDING) for as long as it exists, and some kernels have none.
// So it is made only once an output needs it: one found full, or one whose
// write took longer than a guard. Until then a write begins only when a look
// without waiting has found the output taking more, so it does not block
// and an interrupt just before it is seen as soon as it returns. Where the
// guard cannot be made, every write waits first (as a wait does, interrupt
// and all) until the output takes more. The last tries after an interrupt
// have a guard of their own, which always exists (write_last()).
#include "platform.h"
#include "sleep_length.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <initializer_list>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/auxv.h>
#include <sys/resource.h>
#include <sys/select.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace platform {
namespace {

constexpr long long SECOND_NS = 1'000'000'000;
constexpr long long HUNDREDTH_NS = 10'000'000;
// How long one write may block before the program looks at the interrupt
// flag again: the bound on how late a Ctrl-C can be seen by a write that
// began just after it came. An output whose every write takes longer (a
// slow network file system or serial line that gives up on a signal) would
// be cut short forever: each time the guard cuts a write short on an output
// that is ready for more, the guard doubles, up to the last value here. An
// interrupt still ends such a write at once, since the output honours it.
constexpr long long WRITE_GUARD_NS = 100'000'000;
constexpr long long WRITE_GUARD_LIMIT_NS = WRITE_GUARD_NS << 7;  // 12.8 s
// How soon, and then how often, the guard fires once an interrupt has cut it
// short: again and again, since the first may come before the write begins.
constexpr long long CUT_SHORT_NS = 1'000'000;
constexpr long long CUT_SHORT_AGAIN_NS = 10'000'000;

// What the handlers and the code they interrupt share. The interrupt flag is
// set once and never cleared: the run is ending.
volatile std::sig_atomic_t interrupted = 0;
volatile std::sig_atomic_t guard_fired = 0;  // SIGALRM came since a guard was armed
// The write under way, or about to begin, as the interrupt's handler is to
// end it: by making its guard fire, or by an alarm where it has none.
enum WriteUnderWay : std::uint8_t { no_write, guarded_write, unguarded_write };  // held in a sig_atomic_t
volatile std::sig_atomic_t write_under_way = no_write;
// The pipe the handlers write to, so that a wait sees them whatever the
// system's pselect does: read end, write end.
std::array<int, 2> wake_pipe = {-1, -1};

// The guard of blocked writes: a one-shot SIGALRM from a POSIX timer, made
// by the first write that needs it (guard_ready()), and from then on armed
// for every write.
struct WriteGuard {
    // needed: the output was found full, or slow, and the next write makes it.
    enum class State : std::uint8_t { unneeded, needed, made, cannot_be_made };
    State state = State::unneeded;
    timer_t timer{};
    long long length_ns = WRITE_GUARD_NS;  // how long it gives a write
};
WriteGuard guard;

// The signals handled here that the program was started with ignored: the
// interpreter gets them ignored again.
sigset_t ignored_at_start{};

// The last reading of read_clock(). A clock that did not move across a sleep
// stands still (or ticks coarsely) and cannot be trusted to reach the next
// whole second.
struct Reading {
    std::time_t seconds = 0;
    long nanoseconds = 0;
};
Reading last_reading{};
bool slept = false;        // since the last reading
bool stood_still = false;  // across the sleep before the last reading

void wake_waits() {
    const int saved = errno;
    // A full pipe already holds a wake-up; nothing else can go wrong that a
    // signal handler could do anything about.
    if (::write(wake_pipe[1], "", 1) < 0) {
    }
    errno = saved;
}

constexpr timespec timespec_of(long long nanoseconds) {
    return {static_cast<std::time_t>(nanoseconds / SECOND_NS), static_cast<long>(nanoseconds % SECOND_NS)};
}

extern "C" void note_interrupt(int) {
    const int saved = errno;
    interrupted = 1;
    // The guard is a timer made by timer_create so that this handler may set
    // it: timer_settime is on POSIX's list of calls that are safe in a signal
    // handler (setitimer is not, and alarm counts whole seconds). It cannot
    // fail on a timer that exists, with these values.
    if (write_under_way == guarded_write) {
        const itimerspec now_and_again{timespec_of(CUT_SHORT_AGAIN_NS), timespec_of(CUT_SHORT_NS)};
        (void)timer_settime(guard.timer, 0, &now_and_again, nullptr);
    } else if (write_under_way == unguarded_write) {
        // A write without the guard begins only once the output takes more,
        // and so does not block; unless another writer on a shared pipe
        // filled it in between. An interrupt just before such a write would
        // then be seen only once the reader reads: alarm, which is on that
        // list, ends it within a second, and again every second
        // (note_guard_fired) should the first come before the write begins.
        (void)alarm(1);
    }
    wake_waits();
    errno = saved;
}
extern "C" void wake_on_continue(int) { wake_waits(); }
extern "C" void note_guard_fired(int) {
    guard_fired = 1;
    if (write_under_way == unguarded_write && interrupted != 0) (void)alarm(1);  // cannot fail
}
// SIGCHLD's handler does nothing: that one runs at all ends the sigsuspend
// that waits for the interpreter.
extern "C" void interpreter_ended(int) {}

sigset_t signal_set(std::initializer_list<int> numbers) {
    sigset_t set;
    (void)sigemptyset(&set);  // cannot fail, nor sigaddset with these valid numbers
    for (const int number : numbers) (void)sigaddset(&set, number);
    return set;
}

// Holds back the given signals for as long as it lives; `before` is the mask
// to let them in again, atomically, in a wait. sigprocmask fails only on an
// invalid `how`, which these never are.
class SignalsHeldBack {
public:
    explicit SignalsHeldBack(std::initializer_list<int> numbers) {
        const sigset_t held = signal_set(numbers);
        (void)sigprocmask(SIG_BLOCK, &held, &before);
    }
    ~SignalsHeldBack() { (void)sigprocmask(SIG_SETMASK, &before, nullptr); }
    SignalsHeldBack(const SignalsHeldBack&) = delete;
    SignalsHeldBack& operator=(const SignalsHeldBack&) = delete;

    sigset_t before;
};

// What a call that may wait hands back (platform.h: an Outcome or a Launch),
// with whether an interrupt had come by the time it returned, also one that
// was held back until its signals were let in again.
template <class Result>
Result reported(Result result) {
    result.interrupted = interrupted != 0;
    return result;
}

// Whether the next write has the guard: it is made the first time a write
// needs it, and where the system cannot make it (EAGAIN: no queued signal
// left to the user; ENOSYS: no POSIX timers) that is not asked again.
bool guard_ready() {
    if (guard.state == WriteGuard::State::needed) {
        sigevent guard_signal{};
        guard_signal.sigev_notify = SIGEV_SIGNAL;
        guard_signal.sigev_signo = SIGALRM;
        guard.state = timer_create(CLOCK_MONOTONIC, &guard_signal, &guard.timer) == 0
                          ? WriteGuard::State::made
                          : WriteGuard::State::cannot_be_made;
    }
    return guard.state == WriteGuard::State::made;
}

// Sets the guard to fire once, nanoseconds from now (0: never).
// timer_settime fails only on values out of range, which these, below a
// minute and split into seconds and nanoseconds, are not.
void set_guard(long long nanoseconds) {
    guard_fired = 0;
    const itimerspec timer{{0, 0}, timespec_of(nanoseconds)};
    (void)timer_settime(guard.timer, 0, &timer, nullptr);
}

// A write begins: under the guard, armed here, or without it. The handler of
// an interrupt ends the write only from here on, and only until end_write(),
// so that it never races the setting of the guard.
void begin_write(bool with_guard) {
    if (with_guard) set_guard(guard.length_ns);
    write_under_way = with_guard ? guarded_write : unguarded_write;
}

// The write has returned: the guard disarmed, and the alarm that an
// interrupt set for a write without it taken back. Returns whether an
// interrupt has come, looked at once the handler has let go of the write.
bool end_write(bool with_guard) {
    write_under_way = no_write;
    if (with_guard) set_guard(0);
    const bool interrupt_came = interrupted != 0;
    if (!with_guard && interrupt_came) (void)alarm(0);
    return interrupt_came;
}

// Empties the wake-up pipe after a wait it ended. The read end is
// non-blocking, so this ends at EAGAIN; there is nothing else it could say.
void drain_wake_pipe() {
    std::array<char, 64> bytes{};
    while (::read(wake_pipe[0], bytes.data(), bytes.size()) > 0) {
    }
}

// pselect on fd for writing (or on nothing, with fd -1) and on the wake-up
// pipe, with SIGINT let in by `mask`. Returns its result; a wake-up that came
// through the pipe reads as -1 with EINTR, as the signal itself would.
int pselect_with_wake_ups(int fd, const timespec* timeout, const sigset_t& mask) {
    fd_set readable;
    fd_set writable;
    FD_ZERO(&readable);
    FD_ZERO(&writable);
    const bool piped = wake_pipe[0] >= 0;  // once start() has made it
    if (piped) FD_SET(wake_pipe[0], &readable);
    if (fd >= 0) FD_SET(fd, &writable);
    const int ready =
        pselect(std::max(fd, wake_pipe[0]) + 1, &readable, fd >= 0 ? &writable : nullptr, nullptr, timeout, &mask);
    if (ready < 0 && errno == EINTR && piped) {
        // The signal itself ended the wait: its byte in the pipe is old news,
        // and left there it would end the next wait at once.
        drain_wake_pipe();
        errno = EINTR;
    }
    if (ready > 0 && piped && FD_ISSET(wake_pipe[0], &readable)) {
        drain_wake_pipe();
        if (fd < 0 || !FD_ISSET(fd, &writable)) {
            errno = EINTR;
            return -1;
        }
        return 1;
    }
    return ready;
}

// Waits with SIGINT let in, unless an interrupt has come: until fd takes
// more (whatever other signals come meanwhile), or, with fd -1, for timeout
// or until any handled signal or wake-up comes. Returns 0, EINTR for an
// interrupt, or the reason the system refused the wait.
ErrorCode wait_unless_interrupted(int fd, const timespec* timeout) {
    const SignalsHeldBack interrupt{SIGINT};
    while (interrupted == 0) {
        const int ready = pselect_with_wake_ups(fd, timeout, interrupt.before);
        if (ready < 0 && errno != EINTR) return static_cast<ErrorCode>(errno);
        if (ready > 0 || fd < 0) return 0;
    }
    return EINTR;
}

// Whether fd takes more bytes now: the look through the waits' own pselect,
// waiting for nothing, which also empties the wake-up pipe. It is made where
// a signal may just have come: after a write cut short, and in the last
// tries. An fd that select cannot look at is said to take more, so that the
// write itself tells what is wrong with it.
bool select_finds_room(int fd) {
    constexpr timespec no_time{0, 0};
    const SignalsHeldBack interrupt{SIGINT};
    while (true) {
        const int ready = pselect_with_wake_ups(fd, &no_time, interrupt.before);
        if (ready >= 0 || errno != EINTR) return ready != 0;
    }
}

// The same look by one poll, without the signal mask and the wake-up pipe,
// for an output not yet found full: the look before every write of a run
// that needs no guard. An interrupt that comes meanwhile is seen after the
// write, which does not block on an output that takes more. An fd that poll
// cannot look at is said to take more, as above.
bool poll_finds_room(int fd) {
    pollfd look{fd, POLLOUT, 0};
    return poll(&look, 1, 0) != 0;
}

long long monotonic_ns() {
    timespec now{};
    (void)clock_gettime(CLOCK_MONOTONIC, &now);  // cannot fail: the clock exists, now is valid
    return static_cast<long long>(now.tv_sec) * SECOND_NS + now.tv_nsec;
}

// The guard of a last try (write_last()), for as long as it lives: SIGALRM
// after a guard's time and every CUT_SHORT_AGAIN_NS after that, from the
// process's real-time interval timer. Not the POSIX timer of the other
// writes, which may not exist (no queued signal left to the user, a kernel
// without POSIX timers) and is made only where an output needs it: the
// interval timer holds no queued signal and is there on every kernel, so
// every last try has its guard, also on an output that never needed one
// before and that another writer on a shared pipe fills between the look
// and the write. It fires again and again, since one firing may come before
// the write begins (a busy machine), and the write after it would block
// unguarded. Only this code sets it, never a signal handler (setitimer is
// not one of the calls a handler may make), and the program has no other
// use for it. setitimer fails only on values out of range, which these are
// not.
class LastTryGuard {
public:
    LastTryGuard() {
        guard_fired = 0;
        const itimerval again_and_again{timeval_of(CUT_SHORT_AGAIN_NS), timeval_of(WRITE_GUARD_NS)};
        (void)setitimer(ITIMER_REAL, &again_and_again, nullptr);
    }
    ~LastTryGuard() {
        const itimerval off{};
        (void)setitimer(ITIMER_REAL, &off, nullptr);
    }
    LastTryGuard(const LastTryGuard&) = delete;
    LastTryGuard& operator=(const LastTryGuard&) = delete;

private:
    static constexpr timeval timeval_of(long long nanoseconds) {
        return {static_cast<std::time_t>(nanoseconds / SECOND_NS),
                static_cast<suseconds_t>(nanoseconds % SECOND_NS / 1000)};
    }
};

// After an interrupt the run is ending: what the output takes within a
// guard's time goes out, and the rest is dropped, never waited for. Each
// write begins only once a look without waiting has found the output taking
// more, and none begins once the guard has fired; a write that blocks all
// the same is cut short by the guard. Returns 0 once all of bytes went out,
// or why not.
ErrorCode write_last(int fd, const char* bytes, std::size_t size) {
    const LastTryGuard guarded;
    while (size > 0) {
        if (guard_fired != 0) return EINTR;
        if (!select_finds_room(fd)) return EAGAIN;
        const ssize_t done = ::write(fd, bytes, size);
        if (done <= 0) return done == 0 ? EIO : static_cast<ErrorCode>(errno);
        bytes += done;
        size -= static_cast<std::size_t>(done);
    }
    return 0;
}

// Before an interrupt: all of bytes, however long the output takes. Returns
// 0 once they went out, EINTR once an interrupt has come (what the output
// had not taken by then is dropped), or the reason the output refused them.
ErrorCode write_whole(int fd, const char* bytes, std::size_t size) {
    using enum WriteGuard::State;
    while (size > 0) {
        if (guard.state == unneeded && !poll_finds_room(fd)) guard.state = needed;
        const bool with_guard = guard_ready();
        // Without the guard it needs, a write begins only once the output takes more.
        if (guard.state == cannot_be_made)
            if (const ErrorCode reason = wait_unless_interrupted(fd, nullptr); reason != 0) return reason;
        begin_write(with_guard);
        // An interrupt from here on cuts the guard short (or sets an alarm);
        // one before, this sees.
        if (interrupted != 0) {
            (void)end_write(with_guard);
            return EINTR;
        }
        const bool timed = guard.state == unneeded;
        const long long began = timed ? monotonic_ns() : 0;
        const ssize_t done = ::write(fd, bytes, size);
        const int error = errno;
        const bool cut_short = guard_fired != 0;
        const bool interrupt_came = end_write(with_guard);
        // A write that took longer than a guard: the output is slow, and its
        // next writes need the guard.
        if (timed && monotonic_ns() - began > WRITE_GUARD_NS) guard.state = needed;
        if (done > 0) {
            bytes += done;
            size -= static_cast<std::size_t>(done);
            continue;
        }
        if (done == 0) return EIO;  // a sink that takes nothing would never end
        if (error != EINTR && error != EAGAIN && error != EWOULDBLOCK) return static_cast<ErrorCode>(error);
        if (interrupt_came) return EINTR;
        // The output took nothing. Cut short by the guard while it is ready
        // for more, it is slow rather than full: give it longer.
        if (cut_short && select_finds_room(fd)) {
            guard.length_ns = std::min(guard.length_ns * 2, WRITE_GUARD_LIMIT_NS);
            continue;
        }
        // Blocked, or non-blocking and full: wait until it takes more,
        // without spinning.
        if (const ErrorCode reason = wait_unless_interrupted(fd, nullptr); reason != 0) return reason;
    }
    return 0;
}

// A hand-over: after an interrupt the run is ending, and it is a last try.
Outcome write_all(int fd, const char* bytes, std::size_t size) {
    return reported(Outcome{interrupted != 0 ? write_last(fd, bytes, size) : write_whole(fd, bytes, size)});
}

// Moves fd to 3 or above, so that a program started with standard output
// or error closed does not find its own pipe there, and makes it
// close-on-exec and non-blocking. Returns 0 or the reason it could not.
int move_above_standard_descriptors(int& fd) {
    const int moved = fcntl(fd, F_DUPFD_CLOEXEC, 3);
    int error = moved < 0 ? errno : 0;
    // Where no descriptor beyond standard error is allowed at all, 3 is out
    // of range, and the system says EINVAL; what it means is EMFILE.
    if (rlimit limit{}; error == EINVAL && getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur <= 3) error = EMFILE;
    (void)close(fd);  // a pipe end just made: closing it cannot fail in a way that matters
    fd = moved;
    if (error != 0) return error;
    if (fd >= FD_SETSIZE) {  // beyond what pselect can wait on: no wait may ever be given it
        (void)close(fd);     // just made, as above
        fd = -1;
        return EMFILE;
    }
    const int flags = fcntl(fd, F_GETFL);
    if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) return errno;
    return 0;
}

LaunchFault classify(int error) {
    switch (error) {
    case ENOMEM:
        return LaunchFault::no_memory;
    case ENOENT:
    case EACCES:
    case ENOTDIR:
    case ELOOP:
    case ENAMETOOLONG:
        return LaunchFault::not_found;
    case EMFILE:
    case ENFILE:
        return LaunchFault::too_many_files;
    default:
        return LaunchFault::other;
    }
}

Launch failed(LaunchFault fault, int error, const char* interpreter) {
    return {fault, static_cast<ErrorCode>(error), interpreter};
}

// This system names no interpreter in COMSPEC and has no "CLS": without
// COMSPEC the shell runs the terminal's own clearing instead, and only on a
// terminal that has a type, so that redirected output stays the records
// alone and a missing TERM says nothing. "-x" keeps the scrollback.
bool clears_a_terminal() {
    const char* const term = std::getenv("TERM");
    return isatty(STDOUT_FILENO) == 1 && term != nullptr && *term != '\0';
}

// A file as the system tells files apart, whatever its name: its device and
// its inode (an inode number alone is only unique on its own device).
struct FileIdentity {
    dev_t device = 0;
    ino_t inode = 0;
    bool known = false;

    bool operator==(const FileIdentity&) const = default;
};

FileIdentity identity_of(const char* path) {
    struct stat status = {};
    if (path == nullptr || stat(path, &status) != 0) return {};
    return {status.st_dev, status.st_ino, true};
}

// This program's own file, as two witnesses tell it, looked at as the
// program starts (own_files_noted()). The kernel's record of the file it
// runs, /proc/self/exe, is there only where /proc is: not in a container or
// chroot without it, nor where it is refused, nor in a mount namespace
// entered without its pid namespace (nsenter -m), whose /proc has no "self"
// for this process. So the path the program was started by, which the
// kernel hands every program (AT_EXECFN, which the static program's C
// library reads too), is looked at as well. That is only a name, good for
// what it named as the program started: relative to the folder the program
// started in, which it never leaves, and through the root it started
// under, it names the file just started, unless that was renamed, removed
// or replaced in the moment since (looked at first thing, the moment is
// short). Where the loader is run by hand (ld.so rdisclm) it is the
// program's name, where /proc/self/exe names the loader. A program started
// through a descriptor (fexecve) has "/dev/fd/N" there, which leads through
// /proc too, to a descriptor that is mostly closed as the program starts:
// without a /proc to look into, such a program, and one whose file went
// in that moment, cannot know its own file. Either witness's file is
// refused, by device and inode, so that a link by any name counts.
std::array<FileIdentity, 2> own_files{};

void own_files_noted() {
    // getauxval gives the name's address as a number (0: no such entry).
    const auto started_as = std::bit_cast<const char*>(getauxval(AT_EXECFN));
    own_files = {identity_of("/proc/self/exe"), identity_of(started_as)};
}

// Whether path names this program's own file (the same file, by any name).
bool is_this_program(const char* path) {
    const FileIdentity named = identity_of(path);
    return named.known && std::ranges::find(own_files, named) != own_files.end();
}

// The interpreter's signals: the dispositions this program ignores are the
// interpreter's to handle, and it gets the signal mask the program runs with.
// What the program was started with ignored and handles for itself (SIGCONT,
// SIGALRM) is ignored again while the interpreter is started, as a handler
// would become the default there; neither is waited for meanwhile.
int spawn(pid_t& child, const char* interpreter, char* const* argv, const sigset_t& mask) {
    posix_spawnattr_t attributes;
    if (const int error = posix_spawnattr_init(&attributes); error != 0) return error;
    const sigset_t defaults = signal_set({SIGPIPE, SIGXFSZ, SIGCHLD});
    int error = posix_spawnattr_setsigdefault(&attributes, &defaults);
    if (error == 0) error = posix_spawnattr_setsigmask(&attributes, &mask);
    if (error == 0) error = posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    struct Kept {
        int signal;
        struct sigaction own;  // the program's handler, meanwhile
    };
    std::array<Kept, 2> kept_ignored = {{{SIGCONT, {}}, {SIGALRM, {}}}};
    struct sigaction ignore = {};
    ignore.sa_handler = SIG_IGN;
    // sigaction cannot fail on these valid signals, which may be caught.
    for (Kept& kept : kept_ignored)
        if (sigismember(&ignored_at_start, kept.signal) == 1) (void)sigaction(kept.signal, &ignore, &kept.own);
    if (error == 0) error = posix_spawn(&child, interpreter, nullptr, &attributes, argv, environ);
    for (const Kept& kept : kept_ignored)
        if (sigismember(&ignored_at_start, kept.signal) == 1) (void)sigaction(kept.signal, &kept.own, nullptr);
    (void)posix_spawnattr_destroy(&attributes);  // fails only on an attribute object never made
    return error;
}

// run_interpreter(), but for the interrupt's part of its result.
Launch interpreter_run(std::string_view command) {
    const char* const comspec = std::getenv("COMSPEC");
    const bool clearing = comspec == nullptr && command == "CLS";
    if (clearing && !clears_a_terminal()) return {};
    const std::string text{clearing ? "clear -x" : command};
    const char* const interpreter = comspec != nullptr ? comspec : "/bin/sh";
    const std::array<const char*, 4> argv = {interpreter, comspec != nullptr ? "/c" : "-c", text.c_str(), nullptr};

    if (command.size() > COMMAND_LIMIT) return failed(LaunchFault::other, E2BIG, interpreter);
    if (*interpreter == '\0') return failed(LaunchFault::not_found, ENOENT, interpreter);
    if (is_this_program(interpreter)) return failed(LaunchFault::this_program, 0, interpreter);

    // Until an interrupt comes, the interpreter is started (once), looked
    // at, and waited for; one that came before it started keeps it from
    // starting. From each look at the flag to the wait after it, SIGINT and
    // SIGCHLD are held back; sigsuspend lets them in, so neither can come
    // unseen in between. Unlike pselect, sigsuspend is one system call
    // everywhere, so this wait needs no wake-up pipe.
    const SignalsHeldBack held{SIGINT, SIGCHLD};
    pid_t child = 0;  // not started
    while (interrupted == 0) {
        if (child == 0) {
            const int error = spawn(child, interpreter, const_cast<char* const*>(argv.data()), held.before);
            if (error != 0) return failed(classify(error), error, interpreter);
        }
        int status = 0;
        const pid_t ended = waitpid(child, &status, WNOHANG);
        if (ended == child) break;
        if (ended < 0 && errno != EINTR) return failed(LaunchFault::other, errno, interpreter);
        (void)sigsuspend(&held.before);  // returns on any handled signal; -1/EINTR is its only result
    }
    return {};  // after an interrupt the interpreter is left to finish
}

}  // namespace

SetupFault start() {
    own_files_noted();  // before the program has opened or made anything
    constexpr const char* WAKE_UP = "the wake-up of waits on an interrupt";
    if (pipe(wake_pipe.data()) != 0) return {WAKE_UP, static_cast<ErrorCode>(errno)};
    for (int& end : wake_pipe)
        if (const int error = move_above_standard_descriptors(end); error != 0)
            return {WAKE_UP, static_cast<ErrorCode>(error)};

    struct sigaction inherited = {};
    if (sigaction(SIGINT, nullptr, &inherited) != 0) return {"the keyboard interrupt", static_cast<ErrorCode>(errno)};
    (void)sigemptyset(&ignored_at_start);  // cannot fail
    for (const int number : {SIGCONT, SIGALRM}) {
        struct sigaction before = {};
        (void)sigaction(number, nullptr, &before);  // cannot fail: a valid signal, and no action to set
        if (before.sa_handler == SIG_IGN) (void)sigaddset(&ignored_at_start, number);
    }

    struct Handling {
        int signal;
        void (*handler)(int);
        int flags;
        const char* what;
    };
    // Without SA_RESTART, an interrupt and the write guard end a system call
    // under way; the other two need not, and so do not.
    const Handling handlings[] = {
        {SIGINT, note_interrupt, 0, "the keyboard interrupt"},
        {SIGCHLD, interpreter_ended, SA_RESTART | SA_NOCLDSTOP, "the wait for the command interpreter"},
        {SIGCONT, wake_on_continue, SA_RESTART, "the wake-up after a stop"},
        {SIGALRM, note_guard_fired, 0, "the guard on blocked writes"},
        {SIGPIPE, SIG_IGN, 0, "the handling of a closed output"},
        {SIGXFSZ, SIG_IGN, 0, "the handling of a file-size limit"},
    };
    for (const Handling& h : handlings) {
        if (h.signal == SIGINT && inherited.sa_handler == SIG_IGN) continue;
        struct sigaction action = {};
        action.sa_handler = h.handler;
        action.sa_flags = h.flags;
        (void)sigemptyset(&action.sa_mask);  // cannot fail
        if (sigaction(h.signal, &action, nullptr) != 0) return {h.what, static_cast<ErrorCode>(errno)};
    }
    // The signals handled here are let in, whatever mask was inherited.
    const sigset_t handled = signal_set({SIGINT, SIGCHLD, SIGCONT, SIGALRM});
    if (sigprocmask(SIG_UNBLOCK, &handled, nullptr) != 0) return {"the signal mask", static_cast<ErrorCode>(errno)};
    return {};
}

Outcome write_stdout(std::span<const char> bytes) { return write_all(STDOUT_FILENO, bytes.data(), bytes.size()); }

Outcome write_stderr(std::string_view bytes) { return write_all(STDERR_FILENO, bytes.data(), bytes.size()); }

Launch run_interpreter(std::string_view command) { return reported(interpreter_run(command)); }

ErrorCode read_clock(std::uint32_t& reading) {
    timespec now{};
    if (clock_gettime(CLOCK_REALTIME, &now) != 0) return static_cast<ErrorCode>(errno);
    std::tm local{};
    std::uint32_t seconds = 0;
    if (localtime_r(&now.tv_sec, &local) != nullptr) {
        seconds = static_cast<std::uint32_t>((local.tm_hour * 60 + local.tm_min) * 60 + local.tm_sec);
    } else {  // a year beyond what tm holds: the time of day in UTC still is one
        seconds = static_cast<std::uint32_t>(now.tv_sec % 86'400);
    }
    stood_still = slept && now.tv_sec == last_reading.seconds && now.tv_nsec == last_reading.nanoseconds;
    slept = false;
    last_reading = {now.tv_sec, now.tv_nsec};
    reading = seconds * 100 + static_cast<std::uint32_t>(now.tv_nsec / HUNDREDTH_NS);
    return 0;
}

ErrorCode read_timer(std::uint32_t& reading) {
    timespec now{};
    if (clock_gettime(CLOCK_MONOTONIC, &now) != 0) return static_cast<ErrorCode>(errno);
    // Modulo 2^32 hundredths, as promised.
    reading = static_cast<std::uint32_t>(static_cast<unsigned long long>(now.tv_sec) * 100 +
                                         static_cast<unsigned long long>(now.tv_nsec / HUNDREDTH_NS));
    return 0;
}

Outcome wait_hundredths(std::uint16_t hundredths) {
    const timespec rest = timespec_of(sleep_length(hundredths, last_reading.nanoseconds, SECOND_NS, stood_still));
    // Any handled signal ends the sleep (an interrupt, a continue after a
    // stop): the caller reads the clock again either way, but after an
    // interrupt, when the run ends.
    slept = true;
    return reported(Outcome{wait_unless_interrupted(-1, &rest)});
}

std::string error_text(ErrorCode code, std::string_view) { return std::strerror(static_cast<int>(code)); }

void exit_process(int status) { std::exit(status); }

}  // namespace platform
