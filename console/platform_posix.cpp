// The platform on POSIX systems: standard output and error through write(2),
// the command interpreter through posix_spawn, the time of day from the
// real-time clock in local time, and SIGINT as the keyboard interrupt.
#include "platform.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include <spawn.h>
#include <sys/select.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace platform {
namespace {

constexpr std::size_t COMMAND_LIMIT = 77;   // characters after "/c "
constexpr long HUNDREDTH_NS = 10'000'000;

volatile std::sig_atomic_t interrupted = 0;
long last_reading_ns = 0;  // nanoseconds past the second of the last read_clock()

extern "C" void note_interrupt(int) { interrupted = 1; }

ErrorCode write_all(int fd, const char* bytes, std::size_t size) {
    while (size > 0) {
        const ssize_t done = ::write(fd, bytes, size);
        if (done < 0 && errno == EINTR) continue;
        if (done < 0) return static_cast<ErrorCode>(errno);
        if (done == 0) return EIO;  // a sink that takes nothing would never end
        bytes += done;
        size -= static_cast<std::size_t>(done);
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

}  // namespace

void start() {
    // A keyboard interrupt only raises a flag: every wait and every statement
    // looks at it, and the run ends from there in ordinary code. Without
    // SA_RESTART a sleep or wait under way returns at once. An interrupt that
    // was ignored when the program started (a background job) stays ignored.
    struct sigaction old{};
    sigaction(SIGINT, nullptr, &old);
    if (old.sa_handler != SIG_IGN) {
        struct sigaction action{};
        action.sa_handler = note_interrupt;
        sigemptyset(&action.sa_mask);
        sigaction(SIGINT, &action, nullptr);
    }
    std::signal(SIGPIPE, SIG_IGN);
    std::signal(SIGXFSZ, SIG_IGN);
}

ErrorCode write_stdout(std::span<const char> bytes) {
    return write_all(STDOUT_FILENO, bytes.data(), bytes.size());
}

ErrorCode write_stderr(std::string_view bytes) {
    return write_all(STDERR_FILENO, bytes.data(), bytes.size());
}

Launch run_interpreter(std::string_view command) {
    // This system names no interpreter in COMSPEC and has no "CLS": without
    // COMSPEC the shell runs its own screen-clearing command instead.
    const char* const comspec = std::getenv("COMSPEC");
    const std::string text{comspec == nullptr && command == "CLS" ? "clear" : command};
    const char* const interpreter = comspec != nullptr ? comspec : "/bin/sh";
    const std::array<const char*, 4> argv = {interpreter, comspec != nullptr ? "/c" : "-c",
                                             text.c_str(), nullptr};

    if (command.size() > COMMAND_LIMIT) return failed(LaunchFault::other, E2BIG, interpreter);
    if (*interpreter == '\0') return failed(LaunchFault::not_found, ENOENT, interpreter);

    // The signals this program ignores are the interpreter's to handle.
    posix_spawnattr_t attributes;
    if (const int error = posix_spawnattr_init(&attributes); error != 0)
        return failed(classify(error), error, interpreter);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    sigaddset(&defaults, SIGXFSZ);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);

    pid_t child = 0;
    const int error = posix_spawn(&child, interpreter, nullptr, &attributes,
                                  const_cast<char* const*>(argv.data()), environ);
    posix_spawnattr_destroy(&attributes);
    if (error != 0) return failed(classify(error), error, interpreter);

    int status = 0;
    while (waitpid(child, &status, 0) < 0) {
        if (errno != EINTR) return failed(LaunchFault::other, errno, interpreter);
        if (interrupted) break;  // the run ends; the interpreter is left to finish
    }
    return {};
}

std::uint32_t read_clock() {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    std::tm local{};
    localtime_r(&now.tv_sec, &local);
    last_reading_ns = now.tv_nsec;
    const auto seconds = static_cast<std::uint32_t>((local.tm_hour * 60 + local.tm_min) * 60 + local.tm_sec);
    return seconds * 100 + static_cast<std::uint32_t>(now.tv_nsec / HUNDREDTH_NS);
}

void wait_hundredths(std::uint16_t hundredths) {
    constexpr long long SECOND_NS = 1'000'000'000;
    const long long hundredth_begun = last_reading_ns - last_reading_ns % HUNDREDTH_NS;
    const long long until = std::min(hundredth_begun + hundredths * static_cast<long long>(HUNDREDTH_NS), SECOND_NS);
    const timespec rest{0, static_cast<long>(until - last_reading_ns)};

    // An interrupt cuts the sleep short. SIGINT is held back from the look
    // at the flag until pselect lets it in again, so one that comes just
    // before the sleep begins is not left waiting for the sleep to end.
    sigset_t interrupt{};
    sigemptyset(&interrupt);
    sigaddset(&interrupt, SIGINT);
    sigset_t before{};
    sigprocmask(SIG_BLOCK, &interrupt, &before);
    if (!interrupted) pselect(0, nullptr, nullptr, nullptr, &rest, &before);
    sigprocmask(SIG_SETMASK, &before, nullptr);
}

bool interrupt_pending() { return interrupted != 0; }

std::string error_text(ErrorCode code) { return std::strerror(static_cast<int>(code)); }

void exit_process(int status) { std::exit(status); }

}  // namespace platform
