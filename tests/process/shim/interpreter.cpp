// The interpreter the program starts and waits for, and the program's looks
// at its own file:
//
//   SHIM_WAITPID_DELAY_MS=ms  a waitpid that found its child still running
//                             returns only once the child has ended (at most
//                             ms milliseconds later), so that it ends between
//                             that look and the wait after it
//   SHIM_SPAWN_SELF=refuse    a posix_spawn of the program's own file fails
//                             with EPERM: the net under a test of a program
//                             that must not start itself, which would
//                             otherwise start itself without end
//   SHIM_INODE_OF_SELF=path   a stat of path by the program reports the inode
//                             number of the program's own file, on a device
//                             that is not the program's: another file that
//                             shares only that number
//
// A start, a wait or a look under /proc that fails is SHIM_FAIL's
// (posix_spawn, waitpid, proc); a signal around them SHIM_RAISE's.
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "shim.h"

namespace shim {
namespace {
// The C library's stat, past the shim's own.
auto* const real_stat = next<int(const char*, struct stat*)>("stat");

// The program's own file, as the shim sees it, past SHIM_FAIL proc; false
// where it cannot be looked at.
bool own_file(struct stat& own) { return real_stat("/proc/self/exe", &own) == 0; }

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

// SHIM_RAISE after waitpid: after the n-th, which gave ended.
pid_t after_waitpid(int n, pid_t ended) {
    const int error = errno;
    raise_after("waitpid", n);
    errno = error;
    return ended;
}

// A look of the program's at path: the errno it fails with now (SHIM_FAIL
// proc), or 0.
int refused_under_proc(const char* path) {
    static int looks = 0;
    if (path == nullptr || std::strncmp(path, "/proc/", 6) != 0) return 0;
    const auto f = failure("proc", ++looks);
    return f ? f->error : 0;
}
}  // namespace
}  // namespace shim

extern "C" char* getenv(const char* name) {
    using namespace shim;
    static auto* const real = next<char*(const char*)>("getenv");
    static int lookups = 0;
    const bool comspec = std::strcmp(name, "COMSPEC") == 0;
    const int n = comspec ? ++lookups : 0;
    if (comspec) raise_before("getenv", n);
    char* value = real(name);
    if (comspec) raise_after("getenv", n);
    return value;
}

extern "C" int posix_spawn(pid_t* pid, const char* path, const posix_spawn_file_actions_t* actions,
                           const posix_spawnattr_t* attributes, char* const argv[], char* const envp[]) {
    using namespace shim;
    static auto* const real = next<int(pid_t*, const char*, const posix_spawn_file_actions_t*, const posix_spawnattr_t*,
                                       char* const*, char* const*)>("posix_spawn");
    static int calls = 0;
    const int n = ++calls;
    raise_before("posix_spawn", n);
    const auto f = failure("posix_spawn", n);
    int error = f ? f->error : 0;
    struct stat named = {};
    struct stat own = {};
    const char* self = setting("SHIM_SPAWN_SELF");
    if (error == 0 && self != nullptr && std::strcmp(self, "refuse") == 0 && real_stat(path, &named) == 0 &&
        own_file(own) && named.st_dev == own.st_dev && named.st_ino == own.st_ino) {
        note("inject SHIM_SPAWN_SELF refuse\n");
        error = EPERM;
    }
    const int result = error != 0 ? error : real(pid, path, actions, attributes, argv, envp);
    if (result == 0) note_argv0(argv[0] != nullptr ? argv[0] : "-");
    raise_after("posix_spawn", n);
    return result;
}

extern "C" pid_t waitpid(pid_t pid, int* status, int options) {
    using namespace shim;
    static auto* const real = next<pid_t(pid_t, int*, int)>("waitpid");
    static int calls = 0;
    const int n = ++calls;
    if (const auto f = failure("waitpid", n)) return static_cast<pid_t>(failed(*f));
    const pid_t ended = real(pid, status, options);
    static int reaped = 0;
    if (ended > 0) raise_after("reap", ++reaped);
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

// The looks at a path the program may make at its own file, each by its
// symbols, whatever names the headers here give them: where files are
// large, and on a 32-bit system with a 64-bit time_t.
namespace {
int shimmed_stat(int (*real)(const char*, struct stat*), const char* path, struct stat* status) {
    using namespace shim;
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

// An open's mode, where its flags say it has one.
int shimmed_open(int (*real)(const char*, int, ...), const char* path, int flags, std::va_list arguments) {
    if (const int error = shim::refused_under_proc(path); error != 0) {
        errno = error;
        return -1;
    }
    const bool with_mode = (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE;
    return with_mode ? real(path, flags, va_arg(arguments, int)) : real(path, flags);
}
}  // namespace

#define SHIM_STAT(function, symbol)                                                   \
    extern "C" int function(const char* path, struct stat* status) __asm__(symbol);   \
    int function(const char* path, struct stat* status) {                             \
        static auto* const real = shim::next<int(const char*, struct stat*)>(symbol); \
        return shimmed_stat(real, path, status);                                      \
    }
SHIM_STAT(shim_stat, "stat")
SHIM_STAT(shim_stat64, "stat64")
SHIM_STAT(shim_stat_time64, "__stat64_time64")
SHIM_STAT(shim_lstat, "lstat")
SHIM_STAT(shim_lstat64, "lstat64")
SHIM_STAT(shim_lstat_time64, "__lstat64_time64")

#define SHIM_OPEN(function, symbol)                                               \
    extern "C" int function(const char* path, int flags, ...) __asm__(symbol);    \
    int function(const char* path, int flags, ...) {                              \
        static auto* const real = shim::next<int(const char*, int, ...)>(symbol); \
        std::va_list arguments;                                                   \
        va_start(arguments, flags);                                               \
        const int result = shimmed_open(real, path, flags, arguments);            \
        va_end(arguments);                                                        \
        return result;                                                            \
    }
SHIM_OPEN(shim_open, "open")
SHIM_OPEN(shim_open64, "open64")

// By its symbol too: a fortified build's headers define readlink themselves.
extern "C" ssize_t shim_readlink(const char* path, char* target, size_t size) __asm__("readlink");
ssize_t shim_readlink(const char* path, char* target, size_t size) {
    static auto* const real = shim::next<ssize_t(const char*, char*, size_t)>("readlink");
    if (const int error = shim::refused_under_proc(path); error != 0) {
        errno = error;
        return -1;
    }
    return real(path, target, size);
}
