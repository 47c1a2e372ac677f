// A signal at a moment of a call, said the same way for every call, and the
// program's handlers as signals reach them:
//
//   SHIM_RAISE="moment:call:n[:delay]:signal ..."  each entry a signal of its
//              own, e.g. "before:pselect:1:SIGINT during:write:2:20ms:SIGCONT"
//     moment   before (just before the call), after (just after it), during
//              (delay milliseconds into it, "20ms", sent by a timer as one
//              from outside comes: handled at once where it is let in, left
//              pending where it is held back; in a write under the guard,
//              timed from the setting of the guard; in a sleep the fast clock
//              skips, that far into the sleep)
//     call     write (to standard output), pselect, posix_spawn, waitpid,
//              timer_settime (of the write guard), getenv (of COMSPEC: where
//              each clearing begins); after only, reap: the n-th waitpid that
//              returns an ended child; during only write and pselect
//     n        the call's n-th time
//     signal   its name (SIGSTOP: the program stops itself there)
//   SHIM_PSELECT=split  pselect made of three calls, as some systems make
//              it: the mask set, select, the mask back; a signal before
//              pselect comes in the gap after the mask is set
//
// Noted "inject SHIM_RAISE <entry> <real> <program>" as each is sent (during:
// once it came within the call); an entry the shim cannot read ends the
// program ("refused").
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <utility>

#include <signal.h>
#include <sys/select.h>

#include "shim.h"

namespace shim {
namespace {

// The entry of SHIM_RAISE for that moment of the n-th call of call, if any.
const Entry* entry_for(std::string_view moment, const char* call, int n) {
    for (const Entry& entry : entries("SHIM_RAISE")) {
        if (entry.size != (entry.fields[0] == "during" ? 5U : 4U))
            refuse("SHIM_RAISE", entry, "not moment:call:n[:delay]:signal");
        if (entry.fields[0] == moment && entry.fields[1] == call && whole(entry.fields[2]) == n) return &entry;
    }
    return nullptr;
}

int signal_of(const Entry& entry) {
    const int signal = signal_named(entry.fields.at(entry.size - 1));
    if (signal == 0) refuse("SHIM_RAISE", entry, "no such signal");
    return signal;
}

// A delay of during, in milliseconds: "20ms".
long delay_of(const Entry& entry) {
    const std::string_view delay = entry.fields[3];
    const long ms =
        delay.size() > 2 && delay.substr(delay.size() - 2) == "ms" ? whole(delay.substr(0, delay.size() - 2)) : -1;
    if (ms < 0) refuse("SHIM_RAISE", entry, "a delay is milliseconds, as 20ms");
    return ms;
}

void send(const Entry* entry) {
    if (entry == nullptr) return;
    const int signal = signal_of(*entry);
    note("inject SHIM_RAISE %s %.6f %.6f\n", entry->text, real_time(), program_time());
    (void)raise(signal);
}

}  // namespace

int signal_named(std::string_view name) {
    if (name.substr(0, 3) != "SIG") return 0;
    for (int signal = 1; signal < NSIG; ++signal) {
        const char* known = sigabbrev_np(signal);
        if (known != nullptr && name.substr(3) == known) return signal;
    }
    return 0;
}

void raise_before(const char* call, int n) { send(entry_for("before", call, n)); }

void raise_after(const char* call, int n) { send(entry_for("after", call, n)); }

volatile std::sig_atomic_t raising = 0;
double raise_due = 0;
volatile std::sig_atomic_t raised = 0;

// Noted as made only if the timer ran out within the call. In a write under
// the guard it is timed from the setting of the guard, as a slow write is:
// the two come in the order of their times, however late the program gets to
// its write.
RaiseDuring::RaiseDuring(const char* call, int n) {
    const Entry* entry = entry_for("during", call, n);
    if (entry == nullptr) return;
    entry_ = entry->text;
    signal_ = signal_of(*entry);
    sigevent event{};
    event.sigev_notify = SIGEV_SIGNAL;
    event.sigev_signo = signal_;
    const long ms = delay_of(*entry);
    const bool write = std::strcmp(call, "write") == 0;
    const bool from_guard = write && guard_first != 0;
    sent_ = (from_guard ? guard_set_at : real_time()) + static_cast<double>(ms) / 1000;
    const itimerspec when{{0, 0}, from_guard ? timespec_of(sent_) : timespec{ms / 1000, ms % 1000 * 1'000'000}};
    if (write) {
        raised = 0;
        raise_due = sent_;
        raising = signal_;
    }
    static auto* const real_timer_create = next<int(clockid_t, sigevent*, timer_t*)>("timer_create");
    if (real_timer_create(CLOCK_MONOTONIC, &event, &timer_) != 0 ||
        timer_settime(timer_, from_guard ? TIMER_ABSTIME : 0, &when, nullptr) != 0)
        std::abort();
}

// A signal the timer sent that is still held back would go with the timer
// (on some kernels even once it seems pending): such a timer is left, so that
// the signal stays pending as one from outside would.
RaiseDuring::~RaiseDuring() {
    if (entry_ == nullptr) return;
    raising = 0;
    itimerspec left{};
    sigset_t pending;
    if (timer_gettime(timer_, &left) != 0 || sigpending(&pending) != 0) std::abort();
    const bool sent = left.it_value.tv_sec == 0 && left.it_value.tv_nsec == 0;
    if (!(sent && sigismember(&pending, signal_) == 1) && timer_delete(timer_) != 0) std::abort();
    if (sent) note("inject SHIM_RAISE %s %.6f %.6f\n", entry_, sent_, sent_ + program_time() - real_time());
}

std::optional<double> raise_into_sleep(int n) {
    const Entry* entry = entry_for("during", "pselect", n);
    if (entry == nullptr) return std::nullopt;
    return static_cast<double>(delay_of(*entry)) / 1000;
}

void raise_in_sleep(int n) { send(entry_for("during", "pselect", n)); }

int pselect_made(int count, fd_set* readable, fd_set* writable, fd_set* exceptional, const timespec* timeout,
                 const sigset_t* mask, int n, bool raise_before_it) {
    static auto* const real = next<int(int, fd_set*, fd_set*, fd_set*, const timespec*, const sigset_t*)>("pselect");
    const char* mode = setting("SHIM_PSELECT");
    if (mode == nullptr || std::strcmp(mode, "split") != 0) {
        if (raise_before_it) raise_before("pselect", n);
        return real(count, readable, writable, exceptional, timeout, mask);
    }
    if (raise_before_it) note("inject SHIM_PSELECT split\n");
    sigset_t old;
    if (mask != nullptr && sigprocmask(SIG_SETMASK, mask, &old) != 0) std::abort();
    if (raise_before_it) raise_before("pselect", n);
    timeval select_timeout{};
    if (timeout != nullptr) select_timeout = {timeout->tv_sec, static_cast<suseconds_t>(timeout->tv_nsec / 1000)};
    const int ready = select(count, readable, writable, exceptional, timeout != nullptr ? &select_timeout : nullptr);
    const int error = errno;
    if (mask != nullptr && sigprocmask(SIG_SETMASK, &old, nullptr) != 0) std::abort();
    errno = error;
    return ready;
}

volatile std::sig_atomic_t deliveries = 0;
volatile std::sig_atomic_t guard_firings = 0;

namespace {
std::array<volatile std::sig_atomic_t, NSIG> come{};

// The program's handlers, by signal, and the flags each was set up with;
// each is called through delivered(), which notes the signal's coming first.
std::array<void (*)(int), NSIG> handlers{};
std::array<int, NSIG> handler_flags{};

// While a write blocks: the first signal that came to a handler that does
// not restart calls, which ends it.
volatile std::sig_atomic_t blocking = 0;
volatile std::sig_atomic_t ended_by = 0;

extern "C" void delivered(int signal) {
    const int saved = errno;
    const auto at = static_cast<size_t>(signal);
    note("signal %d %.6f %.6f\n", signal, real_time(), program_time());
    if (blocking != 0 && ended_by == 0 && (handler_flags.at(at) & SA_RESTART) == 0) ended_by = signal;
    if (signal != SIGCHLD) deliveries = deliveries + 1;
    if (signal == raising) raised = 1;
    if (signal == SIGALRM) guard_firings = guard_firings + 1;
    come.at(at) = 1;
    errno = saved;
    handlers.at(at)(signal);
}
}  // namespace

bool has_come(int signal) { return signal > 0 && signal < NSIG && come.at(static_cast<size_t>(signal)) != 0; }

AllHeldBack::AllHeldBack() {
    sigset_t all;
    (void)sigfillset(&all);
    if (sigprocmask(SIG_BLOCK, &all, &before) != 0) std::abort();
}

AllHeldBack::~AllHeldBack() {
    if (sigprocmask(SIG_SETMASK, &before, nullptr) != 0) std::abort();
}

int block_until_a_signal() {
    const AllHeldBack held;
    ended_by = 0;
    blocking = 1;
    while (ended_by == 0) (void)sigsuspend(&held.before);
    blocking = 0;
    return ended_by;
}

}  // namespace shim

extern "C" int sigaction(int signal, const struct sigaction* action, struct sigaction* old) {
    static auto* const real = shim::next<int(int, const struct sigaction*, struct sigaction*)>("sigaction");
    const bool handled = action != nullptr && (action->sa_flags & SA_SIGINFO) == 0 && action->sa_handler != SIG_DFL &&
                         action->sa_handler != SIG_IGN && signal > 0 && signal < NSIG;
    struct sigaction wrapped = {};
    if (handled) {
        wrapped = *action;
        wrapped.sa_handler = shim::delivered;
        shim::handlers.at(static_cast<size_t>(signal)) = action->sa_handler;
        shim::handler_flags.at(static_cast<size_t>(signal)) = action->sa_flags;
        shim::note("handler %d\n", signal);
    }
    const int result = real(signal, handled ? &wrapped : action, old);
    if (result == 0 && old != nullptr && old->sa_handler == shim::delivered)
        old->sa_handler = shim::handlers.at(static_cast<size_t>(signal));
    return result;
}
