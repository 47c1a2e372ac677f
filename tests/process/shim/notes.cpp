// The log rows read, and the switches as the shim reads them. The shim takes
// itself out of LD_PRELOAD as it loads, so that the interpreter the program
// starts runs without it.
//
//   SHIM_LOG=path  notes, one line each (times in seconds, each moment by
//                  real time and by the program's own, which the fast clock
//                  puts ahead by the sleeps it skipped):
//     inject <switch> ...       each time a switch made its fault
//     writing <size>            a write to standard output begins
//     write <size> <result>     and ends
//     clock <time of day> <real> <program>  a reading of the time of day
//     clock failed <real>       one that failed
//     pselect <timeout> <result> waited|skipped|refused <lasted>  a pselect
//                               ("-": no timeout; lasted by the program's clock)
//     handler <signal>          the program handles signal
//     signal <signal> <real> <program>  one reaches the program's handler
//     guard <first> <again>     the program arms its write guard otherwise than
//                               the time before: seconds to its first firing,
//                               between the later ones (0: none)
//     itimer <first> <again>    it arms its real-time interval timer
//     timer_create <result>     it makes a timer
//     spawn <argv[0]>           it has started an interpreter
//     exit <real> <program>     it ends
//     full                      the log has reached its bound, and the shim
//                               ends the program there (status 125): one
//                               that loops without end, each turn noted,
//                               must neither fill the disk nor keep its row
//                               waiting until the deadline
#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>

#include "shim.h"

namespace shim {

const char* setting(const char* name) {
    static auto* const real = next<char*(const char*)>("getenv");
    return real(name);
}

long number(const char* name, long otherwise) {
    const char* value = setting(name);
    return value != nullptr && *value != '\0' ? std::strtol(value, nullptr, 10) : otherwise;
}

double decimal(const char* name, double otherwise) {
    const char* value = setting(name);
    return value != nullptr && *value != '\0' ? std::strtod(value, nullptr) : otherwise;
}

void note(const char* format, ...) {
    static auto* const real_write = next<ssize_t(int, const void*, size_t)>("write");
    static auto* const real_open = next<int(const char*, int, ...)>("open");
    // Kept at 100 or above, out of the places the program's own descriptors
    // and the closed standard ones would take.
    static const int log = [] {
        const char* path = setting("SHIM_LOG");
        const int opened = path != nullptr ? real_open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600) : -1;
        const int kept = opened >= 0 ? fcntl(opened, F_DUPFD_CLOEXEC, 100) : -1;
        if (opened >= 0) (void)close(opened);
        return kept;
    }();
    static constexpr size_t bound = size_t{16} << 20;
    static std::atomic<size_t> written{0};
    if (log < 0) return;
    char line[160];
    std::va_list arguments;
    va_start(arguments, format);
    const int n = std::vsnprintf(line, sizeof line, format, arguments);
    va_end(arguments);
    if (n <= 0) return;
    const size_t size = std::min(static_cast<size_t>(n), sizeof line - 1);
    const size_t before = written.fetch_add(size);
    if (before >= bound) return;
    if (before + size >= bound) {
        static constexpr char full[] = "full\n";
        if (real_write(log, full, sizeof full - 1) < 0) std::abort();
        _exit(125);
    }
    if (real_write(log, line, size) < 0) std::abort();
}

long whole(std::string_view text) {
    long value = -1;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    return error == std::errc{} && end == text.data() + text.size() && value >= 0 ? value : -1;
}

namespace {
// The entries of one switch, kept where they were read.
struct Entries {
    const char* name;
    std::array<char, 512> text{};
    std::array<Entry, 8> list{};
    size_t size = 0;
};
std::array<Entries, 2> switches{{{"SHIM_FAIL"}, {"SHIM_RAISE"}}};

void read(Entries& read) {
    const char* value = setting(read.name);
    if (value == nullptr) return;
    std::strncpy(read.text.data(), value, read.text.size() - 1);
    for (char* at = read.text.data(); *at != '\0' && read.size < read.list.size();) {
        const size_t length = std::strcspn(at, " ");
        if (length == 0) {
            ++at;
            continue;
        }
        Entry& entry = read.list.at(read.size++);
        entry = {at, {}, 0};
        for (std::string_view rest{at, length}; entry.size < entry.fields.size();) {
            const size_t colon = std::min(rest.find(':'), rest.size());
            entry.fields.at(entry.size++) = rest.substr(0, colon);
            if (colon == rest.size()) break;
            rest.remove_prefix(colon + 1);
        }
        at += length;
        if (*at != '\0') *at++ = '\0';
    }
}

__attribute__((constructor)) void leave_the_children_alone() {
    for (Entries& each : switches) read(each);
    unsetenv("LD_PRELOAD");
}

__attribute__((destructor)) void note_the_end() { note("exit %.6f %.6f\n", real_time(), program_time()); }
}  // namespace

std::span<const Entry> entries(const char* name) {
    for (const Entries& each : switches)
        if (std::strcmp(each.name, name) == 0) return {each.list.data(), each.size};
    return {};
}

void refuse(const char* name, const Entry& entry, const char* why) {
    note("refused %s %s: %s\n", name, entry.text, why);
    std::abort();
}

}  // namespace shim
