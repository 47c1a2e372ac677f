// The platform on POSIX systems: standard output and error through write(2),
// the command interpreter through posix_spawn, the time of day from the
// real-time clock in local time, and SIGINT as the keyboard interrupt.
//
// Signals. The SIGINT handler only raises a flag; every wait and every
// statement looks at it and the run ends from there in ordinary code. Every
// wait that must end on an interrupt is made with SIGINT held back from the
// look at the flag until the wait itself lets it in (pselect, sigsuspend), so
// no interrupt can slip in between the two. Three more signals only wake a
// wait: SIGCHLD (the interpreter ended), SIGCONT (the program was continued
// after a stop, so the clock is read at once) and SIGALRM (a write has been
// blocked for a while: time to look at the flag again).
#include "platform.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <initializer_list>

#include <spawn.h>
#include <sys/select.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace platform {
namespace {

constexpr long HUNDREDTH_NS = 10'000'000;
// How long one write may block before the program looks at the interrupt
// flag again: the bound on how late a Ctrl-C can be seen by a write that
// began just after it came.
constexpr suseconds_t WRITE_GUARD_US = 100'000;

volatile std::sig_atomic_t interrupted = 0;
long last_reading_ns = 0;  // nanoseconds past the second of the last read_clock()

extern "C" void note_interrupt(int) { interrupted = 1; }
extern "C" void wake(int) {}

sigset_t signal_set(std::initializer_list<int> numbers) {
    sigset_t set;
    (void)sigemptyset(&set);  // cannot fail, nor sigaddset with these valid numbers
    for (const int number : numbers) (void)sigaddset(&set, number);
    return set;
}

// Holds back the given signals for as long as it lives; `before` is the mask
// to let them in again, atomically, in a wait. sigprocmask fails only on an
// invalid `how`, which these never are.
class Held {
public:
    explicit Held(std::initializer_list<int> numbers) {
        const sigset_t held = signal_set(numbers);
        (void)sigprocmask(SIG_BLOCK, &held, &before);
    }
    ~Held() { (void)sigprocmask(SIG_SETMASK, &before, nullptr); }
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;

    sigset_t before;
};

// Arms (or with 0, disarms) the one-shot SIGALRM that cuts a blocked write
// short. setitimer fails only on values out of range, which these are not.
void guard_writes(suseconds_t microseconds) {
    const itimerval timer{{0, 0}, {0, microseconds}};
    (void)setitimer(ITIMER_REAL, &timer, nullptr);
}

enum class Ready : std::uint8_t { yes, no, interrupt };

// Waits until fd takes more bytes, or for a keyboard interrupt; or, with
// `wait` false, only looks. An fd that select cannot wait on is reported
// ready, so that the write itself tells what is wrong with it.
Ready writable(int fd, bool wait) {
    constexpr timespec no_time{0, 0};
    const Held interrupt{SIGINT};
    while (true) {
        if (wait && interrupted != 0) return Ready::interrupt;
        fd_set set;
        FD_ZERO(&set);
        FD_SET(fd, &set);
        const int ready = pselect(fd + 1, nullptr, &set, nullptr, wait ? nullptr : &no_time, &interrupt.before);
        if (ready > 0 || (ready < 0 && errno != EINTR)) return Ready::yes;
        if (ready == 0) return Ready::no;
    }
}

ErrorCode write_all(int fd, const char* bytes, std::size_t size) {
    // After an interrupt the run is ending: one look, one try, no waiting.
    const bool last_try = interrupted != 0;
    while (size > 0) {
        if (last_try && writable(fd, false) != Ready::yes) return EAGAIN;  // dropped
        if (!last_try && interrupted != 0) return EINTR;
        guard_writes(WRITE_GUARD_US);
        const ssize_t done = ::write(fd, bytes, size);
        const int error = errno;
        guard_writes(0);
        if (done > 0) {
            bytes += done;
            size -= static_cast<std::size_t>(done);
            continue;
        }
        if (done == 0) return EIO;  // a sink that takes nothing would never end
        if (last_try || (error != EINTR && error != EAGAIN && error != EWOULDBLOCK))
            return static_cast<ErrorCode>(error);
        // The output took nothing: blocked past the guard, or non-blocking
        // and full. Wait until it takes more, without spinning.
        if (writable(fd, true) == Ready::interrupt) return EINTR;
    }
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

// The interpreter's signals: the dispositions this program ignores are the
// interpreter's to handle, and it gets the signal mask the program runs with.
int spawn(pid_t& child, const char* interpreter, char* const* argv, const sigset_t& mask) {
    posix_spawnattr_t attributes;
    if (const int error = posix_spawnattr_init(&attributes); error != 0) return error;
    const sigset_t defaults = signal_set({SIGPIPE, SIGXFSZ, SIGCHLD});
    int error = posix_spawnattr_setsigdefault(&attributes, &defaults);
    if (error == 0) error = posix_spawnattr_setsigmask(&attributes, &mask);
    if (error == 0) error = posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    if (error == 0) error = posix_spawn(&child, interpreter, nullptr, &attributes, argv, environ);
    (void)posix_spawnattr_destroy(&attributes);  // fails only on an attribute object never made
    return error;
}

}  // namespace

SetupFault start() {
    struct sigaction inherited = {};
    if (sigaction(SIGINT, nullptr, &inherited) != 0) return {"the keyboard interrupt", static_cast<ErrorCode>(errno)};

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
        {SIGCHLD, wake, SA_RESTART | SA_NOCLDSTOP, "the wait for the command interpreter"},
        {SIGCONT, wake, SA_RESTART, "the wake-up after a stop"},
        {SIGALRM, wake, 0, "the guard on blocked writes"},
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

ErrorCode write_stdout(std::span<const char> bytes) { return write_all(STDOUT_FILENO, bytes.data(), bytes.size()); }

ErrorCode write_stderr(std::string_view bytes) { return write_all(STDERR_FILENO, bytes.data(), bytes.size()); }

Launch run_interpreter(std::string_view command) {
    const char* const comspec = std::getenv("COMSPEC");
    const bool clearing = comspec == nullptr && command == "CLS";
    if (clearing && !clears_a_terminal()) return {};
    const std::string text{clearing ? "clear -x" : command};
    const char* const interpreter = comspec != nullptr ? comspec : "/bin/sh";
    const std::array<const char*, 4> argv = {interpreter, comspec != nullptr ? "/c" : "-c", text.c_str(), nullptr};

    if (command.size() > COMMAND_LIMIT) return failed(LaunchFault::other, E2BIG, interpreter);
    if (*interpreter == '\0') return failed(LaunchFault::not_found, ENOENT, interpreter);

    // From the look at the flag to the wait, SIGINT and SIGCHLD are held
    // back; sigsuspend lets them in, so neither can come unseen in between.
    const Held held{SIGINT, SIGCHLD};
    if (interrupted != 0) return {};  // the run ends before the interpreter starts
    pid_t child = 0;
    if (const int error = spawn(child, interpreter, const_cast<char* const*>(argv.data()), held.before); error != 0)
        return failed(classify(error), error, interpreter);

    while (interrupted == 0) {
        int status = 0;
        const pid_t ended = waitpid(child, &status, WNOHANG);
        if (ended == child) break;
        if (ended < 0 && errno != EINTR) return failed(LaunchFault::other, errno, interpreter);
        (void)sigsuspend(&held.before);  // returns on any handled signal; -1/EINTR is its only result
    }
    return {};  // after an interrupt the interpreter is left to finish
}

std::uint32_t read_clock() {
    timespec now{};
    // The real-time clock always exists, and the argument is valid.
    (void)clock_gettime(CLOCK_REALTIME, &now);
    std::tm local{};
    std::uint32_t seconds = 0;
    if (localtime_r(&now.tv_sec, &local) != nullptr) {
        seconds = static_cast<std::uint32_t>((local.tm_hour * 60 + local.tm_min) * 60 + local.tm_sec);
    } else {  // a year beyond what tm holds: the time of day in UTC still is one
        seconds = static_cast<std::uint32_t>(now.tv_sec % 86'400);
    }
    last_reading_ns = now.tv_nsec;
    return seconds * 100 + static_cast<std::uint32_t>(now.tv_nsec / HUNDREDTH_NS);
}

void wait_hundredths(std::uint16_t hundredths) {
    constexpr long long SECOND_NS = 1'000'000'000;
    const long long hundredth_begun = last_reading_ns - last_reading_ns % HUNDREDTH_NS;
    const long long until = std::min(hundredth_begun + hundredths * static_cast<long long>(HUNDREDTH_NS), SECOND_NS);
    const timespec rest{0, static_cast<long>(until - last_reading_ns)};

    // Any handled signal ends the sleep (an interrupt, a continue after a
    // stop): the caller reads the clock again either way, so the result of
    // pselect, 0 or -1 with EINTR, says nothing it needs.
    const Held interrupt{SIGINT};
    if (interrupted == 0) (void)pselect(0, nullptr, nullptr, nullptr, &rest, &interrupt.before);
}

bool interrupt_pending() { return interrupted != 0; }

std::string error_text(ErrorCode code, std::string_view) { return std::strerror(static_cast<int>(code)); }

void exit_process(int status) { std::exit(status); }

}  // namespace platform
