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
// call's count. An entry the shim cannot read is noted ("refused SHIM_FAIL")
// and ends the program at once.
//
// Here too the calls whose only part in the tests is to fail: the
// non-blocking fcntl of the wake-up pipe, and posix_spawnattr_init.
#include <array>
#include <cerrno>
#include <charconv>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include <fcntl.h>
#include <spawn.h>

#include "shim.h"

namespace shim {
namespace {

struct Entry {
    std::array<char, 64> text{};  // as given
    size_t call_size = 0;         // the call's name, at the start of text
    int count = 0;                // the n-th call (0: every one)
    int once = 0;                 // every one once this signal has come (0: always)
    Failure outcome{};
};

int errno_named(std::string_view name) {
    for (int e = 1; e < 200; ++e) {
        const char* known = strerrorname_np(e);
        if (known != nullptr && name == known) return e;
    }
    return 0;
}

// A number, all of text (0 where it is none).
long whole(std::string_view text) {
    long value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    return error == std::errc{} && end == text.data() + text.size() ? value : 0;
}

[[noreturn]] void refuse(std::string_view entry, const char* why) {
    note("refused SHIM_FAIL %.*s: %s\n", static_cast<int>(entry.size()), entry.data(), why);
    std::abort();
}

Entry read_entry(std::string_view text) {
    Entry entry;
    if (text.size() >= entry.text.size()) refuse(text, "too long");
    std::memcpy(entry.text.data(), text.data(), text.size());
    const std::string_view kept{entry.text.data(), text.size()};
    const size_t first = kept.find(':');
    const size_t second = first == std::string_view::npos ? first : kept.find(':', first + 1);
    if (second == std::string_view::npos) refuse(kept, "not call:when:outcome");
    entry.call_size = first;
    const std::string_view when = kept.substr(first + 1, second - first - 1);
    const std::string_view outcome = kept.substr(second + 1);
    if (when.substr(0, 6) == "after-") {
        entry.once = signal_named(when.substr(6));
        if (entry.once == 0) refuse(kept, "no such signal");
    } else if (when != "*") {
        entry.count = static_cast<int>(whole(when));
        if (entry.count <= 0) refuse(kept, "no such time");
    }
    const bool made = outcome.substr(0, 3) == "ok+";
    const std::string_view named = made ? outcome.substr(3) : outcome;
    if (const int error = errno_named(named); error != 0) {
        entry.outcome = {error, -1, made};
    } else if (!made && (named == "0" || whole(named) != 0)) {
        entry.outcome = {0, whole(named), false};
    } else {
        refuse(kept, "no such errno or number");
    }
    return entry;
}

struct Entries {
    std::array<Entry, 8> list{};
    size_t size = 0;
};

const Entries& entries() {
    static const Entries read = [] {
        Entries all;
        const char* value = setting("SHIM_FAIL");
        const std::string_view text = value != nullptr ? value : "";
        for (size_t at = text.find_first_not_of(' '); at != std::string_view::npos;
             at = text.find_first_not_of(' ', at)) {
            const size_t end = std::min(text.find(' ', at), text.size());
            if (all.size == all.list.size()) refuse(text.substr(at), "too many entries");
            all.list.at(all.size++) = read_entry(text.substr(at, end - at));
            at = end;
        }
        return all;
    }();
    return read;
}

}  // namespace

std::optional<Failure> failure(const char* call, int n) {
    const Entries& all = entries();
    for (size_t i = 0; i < all.size; ++i) {
        const Entry& entry = all.list.at(i);
        if (std::string_view(entry.text.data(), entry.call_size) != call || (entry.count != 0 && entry.count != n) ||
            (entry.once != 0 && !has_come(entry.once)))
            continue;
        note("inject SHIM_FAIL %s %d\n", entry.text.data(), n);
        return entry.outcome;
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
