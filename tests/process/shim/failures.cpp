// A call that fails, said the same way for every call the shim sees:
//
//   SHIM_FAIL="call:when:outcome ..."  each entry a failure of its own, e.g.
//              "write:3:EINTR pselect:*:ENOMEM write:5:0 nonblock:*:ok+EINVAL"
//     call     write (to standard output), pselect, posix_spawn,
//              posix_spawnattr_init, waitpid, timer_create, nonblock (an fcntl
//              that makes a descriptor non-blocking: F_SETFL with O_NONBLOCK),
//              realtime (a reading of the time of day), monotonic (of real
//              time, from the first reading of the time of day on: the
//              pause's timer), proc (a look at a path under /proc: stat,
//              lstat, open, readlink; the shim's own look at the program's
//              file excepted)
//     when     n: the call's n-th time; *: every time; after-SIGxxx: every time
//              once that signal has reached the program's handler
//     outcome  an errno's name: the call fails with it, not made (posix_spawn
//              and posix_spawnattr_init return it, as they do); a number: the
//              call returns it instead, not made (write:5:0, a write that
//              takes nothing); ok+ERRNO: the call is made, and where it
//              succeeds it leaves errno set so, as a successful call may
//
// Noted "inject SHIM_FAIL <entry> <n>" each time an entry is made, n the
// call's count; an entry the shim cannot read ends the program ("refused").
//
// Here too the calls whose only part in the tests is to fail: the
// non-blocking fcntl of the wake-up pipe, and posix_spawnattr_init.
#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <string_view>

#include <fcntl.h>
#include <spawn.h>

#include "shim.h"

namespace shim {
namespace {

int errno_named(std::string_view name) {
    for (int e = 1; e < 200; ++e) {
        const char* known = strerrorname_np(e);
        if (known != nullptr && name == known) return e;
    }
    return 0;
}

bool due(std::string_view when, int n) {
    if (when == "*" || whole(when) == n) return true;
    return when.substr(0, 6) == "after-" && has_come(signal_named(when.substr(6)));
}

Failure outcome_of(const Entry& entry) {
    std::string_view outcome = entry.fields[2];
    const bool made = outcome.substr(0, 3) == "ok+";
    if (made) outcome.remove_prefix(3);
    if (const int error = errno_named(outcome); error != 0) return {error, -1, made};
    if (!made && whole(outcome) >= 0) return {0, whole(outcome), false};
    refuse("SHIM_FAIL", entry, "no such errno or number");
}

}  // namespace

std::optional<Failure> failure(const char* call, int n) {
    for (const Entry& entry : entries("SHIM_FAIL")) {
        if (entry.size != 3) refuse("SHIM_FAIL", entry, "not call:when:outcome");
        if (entry.fields[0] != call || !due(entry.fields[1], n)) continue;
        const Failure made = outcome_of(entry);
        note("inject SHIM_FAIL %s %d\n", entry.text, n);
        return made;
    }
    return std::nullopt;
}

long failed(const Failure& f) {
    if (f.error != 0) errno = f.error;
    return f.value;
}

}  // namespace shim

extern "C" int posix_spawnattr_init(posix_spawnattr_t* attributes) {
    static auto* const real = shim::next<int(posix_spawnattr_t*)>("posix_spawnattr_init");
    static int calls = 0;
    if (const auto f = shim::failure("posix_spawnattr_init", ++calls)) return f->error;
    return real(attributes);
}

// An fcntl that makes a descriptor non-blocking, refused or made with errno
// left set (SHIM_FAIL nonblock); every other fcntl passed on to real, the C
// library's own under the name the program called. Its third argument, where
// there is one, is an int, a long or a pointer, each passed on alike; where
// there is none, what is passed is not read.
namespace {
int shimmed_fcntl(int (*real)(int, int, ...), int fd, int command, std::va_list arguments) {
    static int calls = 0;
    const long argument = va_arg(arguments, long);
    const bool nonblock = command == F_SETFL && (argument & O_NONBLOCK) != 0;
    const auto f = nonblock ? shim::failure("nonblock", ++calls) : std::nullopt;
    if (f && !f->made) return static_cast<int>(shim::failed(*f));
    const int result = real(fd, command, argument);
    if (f && result == 0) errno = f->error;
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

#define SHIM_FCNTL(function, symbol)                                      \
    int function(int fd, int command, ...) {                              \
        static auto* const real = shim::next<int(int, int, ...)>(symbol); \
        std::va_list arguments;                                           \
        va_start(arguments, command);                                     \
        const int result = shimmed_fcntl(real, fd, command, arguments);   \
        va_end(arguments);                                                \
        return result;                                                    \
    }
SHIM_FCNTL(shim_fcntl, "fcntl")
SHIM_FCNTL(shim_fcntl64, "fcntl64")
SHIM_FCNTL(shim_fcntl_time64, "__fcntl_time64")
