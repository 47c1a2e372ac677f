// The preload shim the process tests load into the program (LD_PRELOAD), to
// make the faults and moments no test could make from outside. Each of its
// files is one concern, with its switches (environment variables) in its head
// comment; with none set, the shim only passes calls on and notes them:
//
//   notes.cpp        the log that rows read (SHIM_LOG)
//   failures.cpp     a call that fails (SHIM_FAIL)
//   signals.cpp      a signal at a moment of a call (SHIM_RAISE, SHIM_PSELECT)
//   clock.cpp        the fast clock and the made-up time of day (SHIM_FAST_CLOCK,
//                    SHIM_CLOCK_*)
//   slow_output.cpp  outputs that take little or take their time, and the
//                    write guard they meet (SHIM_WRITE_*, SHIM_SLOW_WRITES, ...)
//   interpreter.cpp  the interpreter's start and wait, and the program's own
//                    file (SHIM_WAITPID_DELAY_MS, SHIM_SPAWN_SELF, ...)
//
// Each fault a switch asks for is noted as it is made ("inject <switch> ..."),
// so that a row can tell the fault it asked for happened.
#ifndef RDISCLM_TESTS_PROCESS_SHIM_SHIM_H
#define RDISCLM_TESTS_PROCESS_SHIM_SHIM_H

#include <array>
#include <csignal>
#include <ctime>
#include <optional>
#include <span>
#include <string_view>

#include <dlfcn.h>
#include <sys/select.h>
#include <sys/types.h>

namespace shim {

// The next definition of name past the shim's own: the C library's.
template <class Function>
Function* next(const char* name) {
    return reinterpret_cast<Function*>(dlsym(RTLD_NEXT, name));
}

// notes.cpp: a switch's value (nullptr where unset), read past the shim's own
// getenv; and a line of the log.
const char* setting(const char* name);
long number(const char* name, long otherwise = 0);
double decimal(const char* name, double otherwise);
__attribute__((format(printf, 1, 2))) void note(const char* format, ...);

// An entry of a switch made of them (SHIM_FAIL, SHIM_RAISE: entries apart by
// blanks, fields apart by colons), read as the shim loads.
struct Entry {
    const char* text;                        // as given
    std::array<std::string_view, 5> fields;  // of text
    size_t size;                             // how many fields
};
std::span<const Entry> entries(const char* name);
// An entry the shim cannot read: noted ("refused <switch> <entry>: why"), and
// the program ended at once.
[[noreturn]] void refuse(const char* name, const Entry& entry, const char* why);
long whole(std::string_view text);  // a number that is all of text; -1 where none is

// clock.cpp: seconds as a double and back; real time (CLOCK_MONOTONIC, as it
// is); the program's own, ahead by the sleeps the fast clock skipped.
double seconds(const timespec& t);
timespec timespec_of(double t);
double real_time();
double program_time();

// failures.cpp: the failure SHIM_FAIL asks of the n-th call of call (noted as
// made), if any.
struct Failure {
    int error;   // the errno it fails with, or leaves set (0: none)
    long value;  // what the call returns instead (-1 with an errno)
    bool made;   // the call is made all the same, errno left set where it succeeds
};
std::optional<Failure> failure(const char* call, int n);
// Where a failure replaces the call: what the call returns, errno set.
long failed(const Failure& f);

// signals.cpp: SHIM_RAISE's signals just before and just after the n-th call
// of call, and during it (for as long as the object lives); a signal's name.
void raise_before(const char* call, int n);
void raise_after(const char* call, int n);
class RaiseDuring {
public:
    RaiseDuring(const char* call, int n);
    ~RaiseDuring();
    RaiseDuring(const RaiseDuring&) = delete;
    RaiseDuring& operator=(const RaiseDuring&) = delete;

private:
    const char* entry_ = nullptr;  // the entry of SHIM_RAISE it makes
    int signal_ = 0;
    timer_t timer_{};
    double sent_ = 0;
};
// How far into the n-th sleep of pselect SHIM_RAISE sends its signal (in
// seconds; none: nullopt), and that signal sent there, as the fast clock skips
// the sleep up to it.
std::optional<double> raise_into_sleep(int n);
void raise_in_sleep(int n);
int signal_named(std::string_view name);  // 0: none
// pselect as the system makes it, or in three calls (SHIM_PSELECT=split), with
// SHIM_RAISE's signal before it, in the gap after the mask is set.
int pselect_made(int count, fd_set* readable, fd_set* writable, fd_set* exceptional, const timespec* timeout,
                 const sigset_t* mask, int n, bool raise_before_it);

// What has reached the program's handlers so far: every signal but SIGCHLD,
// SIGALRM (the write guard's), and whether a signal has at all; the signal
// SHIM_RAISE sends in the write under way (0: none), when it is due (real
// time) and whether it came.
extern volatile std::sig_atomic_t deliveries;
extern volatile std::sig_atomic_t guard_firings;
bool has_come(int signal);
extern volatile std::sig_atomic_t raising;
extern double raise_due;
extern volatile std::sig_atomic_t raised;
// Blocks as a write to a full pipe does, until a signal reaches a handler set
// up not to restart calls; that signal.
int block_until_a_signal();

// Every signal held back for as long as it lives; `before` is the mask to let
// them in again in a wait.
class AllHeldBack {
public:
    AllHeldBack();
    ~AllHeldBack();
    AllHeldBack(const AllHeldBack&) = delete;
    AllHeldBack& operator=(const AllHeldBack&) = delete;

    sigset_t before{};
};

// slow_output.cpp: the write guard as the program last set it: seconds to its
// first firing (0: disarmed), the real time just before it was set (so that the
// time from there to its firing is never shorter than the guard, whatever the
// delays), and how many signals had reached the program's handlers by then.
extern double guard_first;
extern double guard_set_at;
extern std::sig_atomic_t deliveries_at_guard;
extern std::optional<timer_t> guard_timer;

}  // namespace shim

#endif
