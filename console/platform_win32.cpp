// The platform on Windows: standard output and error through WriteFile on
// their handles (never the C runtime's text mode, which would turn CR LF into
// CR CR LF), the command interpreter through CreateProcessW, the local time
// of day from GetLocalTime, and Ctrl-C and Ctrl-Break through a console
// control handler.
#include "platform.h"
#include "sleep_length.h"

#include <algorithm>
#include <array>
#include <string>

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#ifndef CREATE_WAITABLE_TIMER_HIGH_RESOLUTION
#define CREATE_WAITABLE_TIMER_HIGH_RESOLUTION 0x00000002
#endif

namespace platform {
namespace {

// After a Ctrl-C, how long the control handler leaves the main thread to end
// the run itself before it ends the process with status 1 on its own: long
// enough for the last CR LF to reach a console, short enough that a write
// that nothing can cut short does not hold the run.
constexpr DWORD INTERRUPT_GRACE_MS = 500;
// How long to wait before trying again an output that took nothing (a
// non-blocking pipe that is full).
constexpr DWORD RETRY_MS = 10;

HANDLE standard_output = INVALID_HANDLE_VALUE;
HANDLE standard_error = INVALID_HANDLE_VALUE;
// Set, and left set, by the control handler: every wait of the main thread
// also waits for it, so an interrupt can never slip in between a look at the
// flag and the wait that follows.
HANDLE interrupt_event = nullptr;
HANDLE pause_timer = nullptr;
HANDLE main_thread = nullptr;  // to cut its blocked write short
// The last reading of read_clock(). A clock that did not move across a sleep
// stands still (or ticks coarsely) and cannot be trusted to reach the next
// whole second.
SYSTEMTIME last_reading{};
bool slept = false;        // since the last reading
bool stood_still = false;  // across the sleep before the last reading

// Runs on a thread of its own. It notes the interrupt and cuts short a write
// the main thread may be blocked in; the main thread sees the interrupt at
// its next statement or wait and ends the run itself, so the hand-over of the
// last bytes and the final CR LF never race with a write under way. Should
// the main thread still not have ended the run after the grace (a write that
// the system cannot cancel), the process ends here, with status 1.
BOOL WINAPI note_interrupt(DWORD event) {
    if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT) return FALSE;
    SetEvent(interrupt_event);  // a valid event handle: cannot fail
    // Fails when the main thread has no I/O under way, which is the usual case.
    CancelSynchronousIo(main_thread);
    Sleep(INTERRUPT_GRACE_MS);
    // Should even this fail, the main thread still ends the run when its
    // write returns: there is nothing better to do here.
    TerminateProcess(GetCurrentProcess(), 1);
    return TRUE;
}

// Whether a keyboard interrupt has come: the event is set once, and stays set.
bool interrupt_came() { return WaitForSingleObject(interrupt_event, 0) == WAIT_OBJECT_0; }

// What a call that may wait hands back (platform.h: an Outcome or a Launch),
// with whether an interrupt had come by the time it returned.
template <class Result>
Result reported(Result result) {
    result.interrupted = interrupt_came();
    return result;
}

// All of bytes to handle: 0, or the reason they did not all go out. After an
// interrupt (last_try) the run is ending: one try, no waiting.
ErrorCode write_whole(HANDLE handle, const char* bytes, std::size_t size, bool last_try) {
    while (size > 0) {
        const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(size, 1u << 30));
        DWORD done = 0;
        if (!WriteFile(handle, bytes, chunk, &done, nullptr)) return GetLastError();
        bytes += done;
        size -= done;
        if (done > 0) continue;
        // A non-blocking pipe that is full takes nothing and says so by
        // success: try again shortly, unless an interrupt comes.
        if (last_try) return ERROR_NO_DATA;
        if (WaitForSingleObject(interrupt_event, RETRY_MS) != WAIT_TIMEOUT) return ERROR_OPERATION_ABORTED;
    }
    return 0;
}

Outcome write_all(HANDLE handle, const char* bytes, std::size_t size) {
    return reported(Outcome{write_whole(handle, bytes, size, interrupt_came())});
}

// Waits for handle or for a keyboard interrupt, whichever comes first.
DWORD wait_or_interrupt(HANDLE handle) {
    const HANDLE handles[] = {handle, interrupt_event};
    return WaitForMultipleObjects(2, handles, FALSE, INFINITE);
}

// Closes handle; returns 0 or the reason it could not.
DWORD close(HANDLE handle) { return CloseHandle(handle) ? 0 : GetLastError(); }

LaunchFault classify(DWORD error) {
    switch (error) {
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
        return LaunchFault::no_memory;
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_ACCESS_DENIED:
    case ERROR_INVALID_NAME:
    case ERROR_ENVVAR_NOT_FOUND:
        return LaunchFault::not_found;
    case ERROR_TOO_MANY_OPEN_FILES:
        return LaunchFault::too_many_files;
    default:
        return LaunchFault::other;
    }
}

std::string utf8(const std::wstring& wide) {
    if (wide.empty()) return {};
    const int length = static_cast<int>(wide.size());
    const int size = WideCharToMultiByte(CP_UTF8, 0, wide.data(), length, nullptr, 0, nullptr, nullptr);
    if (size <= 0) return "?";  // not representable; cannot happen for UTF-16 read from the system
    std::string narrow(static_cast<std::size_t>(size), '\0');
    // The same conversion again, into room it was just measured for.
    WideCharToMultiByte(CP_UTF8, 0, wide.data(), length, narrow.data(), size, nullptr, nullptr);
    return narrow;
}

std::wstring wide(std::string_view narrow) {
    if (narrow.empty()) return {};
    // The text is measured, not ended by a zero: its size goes with it.
    const int size = MultiByteToWideChar(CP_UTF8, 0, narrow.data(), static_cast<int>(narrow.size()), nullptr, 0);
    if (size <= 0) return L"?";
    std::wstring text(static_cast<std::size_t>(size), L'\0');
    // As in utf8(): into room just measured.
    MultiByteToWideChar(CP_UTF8, 0, narrow.data(), static_cast<int>(narrow.size()), text.data(), size);
    return text;
}

Launch failed(LaunchFault fault, DWORD error, const std::wstring& interpreter) {
    return {fault, error, utf8(interpreter)};
}

// The interpreter named by COMSPEC. Windows keeps it as "ComSpec" and looks
// names up without regard to case, so its own lookup is the one that finds it.
// Returns 0, ERROR_ENVVAR_NOT_FOUND for a variable that is not set, or
// another reason it could not be read.
DWORD find_interpreter(std::wstring& path) {
    // The length with its terminating null: 0 where it is not set, 1 where
    // it is set but empty.
    const DWORD size = GetEnvironmentVariableW(L"COMSPEC", nullptr, 0);
    if (size == 0) return GetLastError() == ERROR_ENVVAR_NOT_FOUND ? ERROR_ENVVAR_NOT_FOUND : ERROR_FILE_NOT_FOUND;
    path.resize(size);
    // Nothing in the program changes its environment: the value is as long
    // as it was just measured.
    path.resize(GetEnvironmentVariableW(L"COMSPEC", path.data(), size));
    return path.empty() ? ERROR_FILE_NOT_FOUND : 0;  // set, but empty: no file at all
}

// What identifies the file at path, whatever name it goes by: its volume and
// its index on that volume. False where the file cannot be looked at.
bool identify(const wchar_t* path, BY_HANDLE_FILE_INFORMATION& identity) {
    // No access asked for: only its attributes are read.
    const HANDLE file = CreateFileW(path, 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                    OPEN_EXISTING, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE) return false;
    const bool known = GetFileInformationByHandle(file, &identity) != FALSE;
    CloseHandle(file);  // opened just now for a look: nothing to report
    return known;
}

// Whether path names this program's own file (the same file, by any name).
// Where either cannot be looked at, it is taken not to.
bool is_this_program(const std::wstring& path) {
    std::wstring own(MAX_PATH, L'\0');
    DWORD length = 0;
    while ((length = GetModuleFileNameW(nullptr, own.data(), static_cast<DWORD>(own.size()))) == own.size())
        own.resize(own.size() * 2);  // cut short: room for a longer name
    own.resize(length);
    BY_HANDLE_FILE_INFORMATION named{};
    BY_HANDLE_FILE_INFORMATION mine{};
    return length > 0 && identify(path.c_str(), named) && identify(own.c_str(), mine) &&
           named.dwVolumeSerialNumber == mine.dwVolumeSerialNumber && named.nFileIndexHigh == mine.nFileIndexHigh &&
           named.nFileIndexLow == mine.nFileIndexLow;
}

// run_interpreter(), but for the interrupt's part of its result.
Launch interpreter_run(std::string_view command) {
    std::wstring interpreter;
    DWORD error = find_interpreter(interpreter);
    if (error == ERROR_ENVVAR_NOT_FOUND) return {LaunchFault::not_found, error, {}, "ComSpec"};
    if (error != 0) return failed(classify(error), error, interpreter);
    if (command.size() > COMMAND_LIMIT) return failed(LaunchFault::other, ERROR_BAD_LENGTH, interpreter);
    if (is_this_program(interpreter)) return failed(LaunchFault::this_program, 0, interpreter);

    std::wstring line = L"\"" + interpreter + L"\" /c ";
    line.append(command.begin(), command.end());  // the command text is plain ASCII

    // An interrupt that came before this point ends the run here; one that
    // comes later sets the event that the wait below also waits for.
    if (interrupt_came()) return {};

    // Handles are inherited, so the interpreter clears this same console.
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    if (!CreateProcessW(interpreter.c_str(), line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup,
                        &process)) {
        error = GetLastError();
        return failed(classify(error), error, interpreter);
    }
    // The interpreter runs either way: it is waited for before a failure to
    // let go of its handles is reported.
    const DWORD thread_error = close(process.hThread);
    const DWORD waited = wait_or_interrupt(process.hProcess);
    const DWORD wait_error = waited == WAIT_FAILED ? GetLastError() : 0;
    const DWORD process_error = close(process.hProcess);
    for (const DWORD failure : {wait_error, thread_error, process_error})
        if (failure != 0) return failed(LaunchFault::other, failure, interpreter);
    return {};
}

}  // namespace

SetupFault start() {
    interrupt_event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (interrupt_event == nullptr) return {"the keyboard interrupt", GetLastError()};
    if (!DuplicateHandle(GetCurrentProcess(), GetCurrentThread(), GetCurrentProcess(), &main_thread, 0, FALSE,
                         DUPLICATE_SAME_ACCESS))
        return {"the keyboard interrupt", GetLastError()};
    // A process started with Ctrl-C turned off (as a background job is)
    // keeps it off: this handler then sees Ctrl-Break only.
    if (!SetConsoleCtrlHandler(note_interrupt, TRUE)) return {"the keyboard interrupt", GetLastError()};
    // A missing handle is not a set-up fault: the first write to it fails
    // and says so.
    standard_output = GetStdHandle(STD_OUTPUT_HANDLE);
    standard_error = GetStdHandle(STD_ERROR_HANDLE);
    return {};
}

Outcome write_stdout(std::span<const char> bytes) { return write_all(standard_output, bytes.data(), bytes.size()); }

Outcome write_stderr(std::string_view bytes) { return write_all(standard_error, bytes.data(), bytes.size()); }

Launch run_interpreter(std::string_view command) { return reported(interpreter_run(command)); }

ErrorCode read_clock(std::uint32_t& reading) {
    SYSTEMTIME now{};
    GetLocalTime(&now);  // cannot fail
    const auto same = [&now](const SYSTEMTIME& other) {
        return now.wYear == other.wYear && now.wMonth == other.wMonth && now.wDay == other.wDay &&
               now.wHour == other.wHour && now.wMinute == other.wMinute && now.wSecond == other.wSecond &&
               now.wMilliseconds == other.wMilliseconds;
    };
    stood_still = slept && same(last_reading);
    slept = false;
    last_reading = now;
    const std::uint32_t seconds = (now.wHour * 60u + now.wMinute) * 60u + now.wSecond;
    reading = seconds * 100u + now.wMilliseconds / 10u;
    return 0;
}

ErrorCode read_timer(std::uint32_t& reading) {
    // Milliseconds since the system started, sleep included; cannot fail.
    // Modulo 2^32 hundredths, as promised.
    reading = static_cast<std::uint32_t>(GetTickCount64() / 10);
    return 0;
}

Outcome wait_hundredths(std::uint16_t hundredths) {
    // Sleep() may overshoot by a whole scheduler tick; a high-resolution
    // waitable timer ends within the hundredth. Older systems without one get
    // the ordinary timer.
    if (pause_timer == nullptr)
        pause_timer = CreateWaitableTimerExW(nullptr, nullptr, CREATE_WAITABLE_TIMER_HIGH_RESOLUTION, TIMER_ALL_ACCESS);
    if (pause_timer == nullptr) pause_timer = CreateWaitableTimerW(nullptr, TRUE, nullptr);

    const auto sleep = static_cast<DWORD>(sleep_length(hundredths, last_reading.wMilliseconds, 1000, stood_still));

    if (interrupt_came()) return {0, true};
    slept = true;
    LARGE_INTEGER due{};
    due.QuadPart = -10'000LL * sleep;  // relative, in 100 ns
    // Either wait ends on the interrupt too; the caller reads the clock
    // again however it ended, so only a wait the system refused matters.
    const DWORD waited = pause_timer != nullptr && SetWaitableTimer(pause_timer, &due, 0, nullptr, nullptr, FALSE)
                             ? wait_or_interrupt(pause_timer)
                             : WaitForSingleObject(interrupt_event, sleep);
    return reported(Outcome{waited == WAIT_FAILED ? GetLastError() : 0});
}

std::string error_text(ErrorCode code, std::string_view insert) {
    // A system text may have places (%1, %2, ...) for a name: each gets the
    // one at hand, and without one they are left alone.
    const std::wstring name = wide(insert);
    std::array<DWORD_PTR, 99> inserts{};
    inserts.fill(reinterpret_cast<DWORD_PTR>(name.c_str()));
    const DWORD flags = FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_MAX_WIDTH_MASK |
                        (insert.empty() ? DWORD{FORMAT_MESSAGE_IGNORE_INSERTS} : DWORD{FORMAT_MESSAGE_ARGUMENT_ARRAY});
    wchar_t* text = nullptr;
    const DWORD length = FormatMessageW(flags, nullptr, code, 0, reinterpret_cast<wchar_t*>(&text), 0,
                                        reinterpret_cast<va_list*>(inserts.data()));
    std::string message = length > 0 ? utf8(std::wstring(text, length)) : "Error " + std::to_string(code);
    LocalFree(text);  // null when nothing was made, which LocalFree takes
    // The texts end in a blank or line break, often after a full stop.
    while (!message.empty() &&
           (message.back() == '\n' || message.back() == '\r' || message.back() == ' ' || message.back() == '.'))
        message.pop_back();
    return message;
}

void exit_process(int status) { ExitProcess(static_cast<UINT>(status)); }

}  // namespace platform
