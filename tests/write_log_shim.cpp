// Loaded with LD_PRELOAD by the process tests: notes the size of every
// write(2) to standard output, as "pid size" lines in the file named by
// WRITE_LOG, and passes the write on unchanged.
#include <cstdio>
#include <cstdlib>

#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

extern "C" ssize_t write(int fd, const void* bytes, size_t size) {
    using Write = ssize_t (*)(int, const void*, size_t);
    static const Write real = reinterpret_cast<Write>(dlsym(RTLD_NEXT, "write"));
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
