// measure FD PROGRAM [ARGUMENT...]: starts PROGRAM, waits for it, and writes
// on FD what the system counted for it once it was reaped, as one line:
//
//     started_s user_s system_s peak_kib start_peak_kib wait_status
//
// the start on CLOCK_MONOTONIC; the CPU and the peak resident memory of the
// program and of the children it reaped; and the peak of the process that
// became the program, just before it did.
//
// bench/bench.py starts the programs it measures through this one, because
// the system charges a program with the peak of the image it replaced: one
// started straight from Python is charged Python's. Here the program is a
// fork of this small, statically linked launcher, which holds only the pages
// it wrote (its code is mapped again on demand), so that the peak it brings
// in is far below any program's; bench.py checks that it is.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace {

double seconds(const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; }

// What stands for the failure is the status; a message that cannot be
// written changes nothing of it.
int fail(const char* what, int error) {
    (void)std::fprintf(stderr, "measure: %s: %s\n", what, std::strerror(error));
    return 2;
}

// The peak resident memory of this process so far, as the system will
// charge it to the program that replaces it; -1 where it cannot be read.
long peak_kib() {
    const int fd = open("/proc/self/status", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    char text[4096] = {};
    const ssize_t got = read(fd, text, sizeof text - 1);
    (void)close(fd);  // read only
    if (got <= 0) return -1;
    const char* const line = std::strstr(text, "VmHWM:");
    return line != nullptr ? std::strtol(line + 6, nullptr, 10) : -1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        (void)std::fprintf(stderr, "usage: measure FD PROGRAM [ARGUMENT...]\n");  // as in fail()
        return 2;
    }
    const int report_fd = std::atoi(argv[1]);
    FILE* const report = fdopen(report_fd, "w");
    if (report == nullptr) return fail("the report's file descriptor", errno);
    // A pipe, closed on exec, that brings back the peak the program starts
    // with (or why it did not start).
    int start_pipe[2];
    if (pipe2(start_pipe, O_CLOEXEC) != 0) return fail("pipe2", errno);

    timespec started{};
    (void)clock_gettime(CLOCK_MONOTONIC, &started);  // the monotonic clock always exists
    const pid_t child = fork();
    if (child < 0) return fail("fork", errno);
    if (child == 0) {
        long message[2] = {peak_kib(), 0};  // the peak before exec; the exec's error
        (void)close(report_fd);             // the program's own descriptors are what bench.py gave it
        (void)execv(argv[2], argv + 2);     // returns only on a failure
        message[1] = errno;
        // Without the message the launcher still sees the child fail (126).
        _exit(write(start_pipe[1], message, sizeof message) == sizeof message ? 127 : 126);
    }
    (void)close(start_pipe[1]);  // the child holds its copy
    long message[2] = {0, 0};
    ssize_t got = 0;
    do {
        got = read(start_pipe[0], message, sizeof message);
    } while (got < 0 && errno == EINTR);

    int status = 0;
    rusage usage{};
    while (wait4(child, &status, 0, &usage) < 0) {
        if (errno != EINTR) return fail("wait4", errno);
    }
    if (got > 0) return fail(argv[2], static_cast<int>(message[1]));
    const double start = static_cast<double>(started.tv_sec) + static_cast<double>(started.tv_nsec) / 1e9;
    if (std::fprintf(report, "%.9f %.6f %.6f %ld %ld %d\n", start, seconds(usage.ru_utime), seconds(usage.ru_stime),
                     usage.ru_maxrss, message[0], status) < 0 ||
        std::fclose(report) != 0)
        return fail("the report", errno);
    return 0;
}
