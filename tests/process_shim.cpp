// Loaded with LD_PRELOAD by the process tests. Notes the size of every
// write(2) to standard output, as "pid size" lines in the file named by
// WRITE_LOG, and passes the write on unchanged. With INTERRUPT_AT_SPAWN set,
// raises SIGINT the moment posix_spawn has started a child: the interrupt
// then comes while the interpreter is being started, which no test could
// otherwise time from outside.
#include <csignal>
#include <cstdio>
#include <cstdlib>

#include <dlfcn.h>
#include <fcntl.h>
#include <spawn.h>
#include <unistd.h>

extern "C" ssize_t write(int fd, const void* bytes, size_t size) {
    using Write = ssize_t (*)(int, const void*, size_t);
    static const auto real = reinterpret_cast<Write>(dlsym(RTLD_NEXT, "write"));
    const ssize_t done = real(fd, bytes, size);
    if (fd == STDOUT_FILENO) {
        static const int log = [] {
            const char* path = std::getenv("WRITE_LOG");
            return path ? open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600) : -1;
        }();
        if (log >= 0) {
            char line[64];
            const int n = std::snprintf(line, sizeof line, "%d %zu\n", static_cast<int>(getpid()), size);
            if (n > 0) real(log, line, static_cast<size_t>(n));
        }
    }
    return done;
}

extern "C" int posix_spawn(pid_t* pid, const char* path, const posix_spawn_file_actions_t* actions,
                           const posix_spawnattr_t* attributes, char* const argv[], char* const envp[]) {
    using Spawn = int (*)(pid_t*, const char*, const posix_spawn_file_actions_t*, const posix_spawnattr_t*,
                          char* const*, char* const*);
    static const auto real = reinterpret_cast<Spawn>(dlsym(RTLD_NEXT, "posix_spawn"));
    const int result = real(pid, path, actions, attributes, argv, envp);
    if (std::getenv("INTERRUPT_AT_SPAWN") != nullptr) raise(SIGINT);
    return result;
}
