// The platform on Windows: standard output and error through WriteFile on
// their handles (never the C runtime's text mode, which would turn CR LF into
// CR CR LF), the command interpreter through CreateProcessW, the local time
// of day from GetLocalTime, and Ctrl-C and Ctrl-Break through a console
// control handler.
#include "platform.h"

#include <algorithm>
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

constexpr std::size_t COMMAND_LIMIT = 77;  // characters after "/c "

HANDLE standard_output = INVALID_HANDLE_VALUE;
HANDLE standard_error = INVALID_HANDLE_VALUE;
// Set, and left set, by the control handler: every wait of the main thread
// also waits for it, so an interrupt can never slip in between a look at the
// flag and the wait that follows.
HANDLE interrupt_event = nullptr;
HANDLE pause_timer = nullptr;
WORD last_reading_ms = 0;  // milliseconds past the second of the last read_clock()

// Runs on a thread of its own. It only notes the interrupt; the main thread
// sees it at its next statement or wait and ends the run itself, so the
// hand-over of the last bytes and the final CR LF never race with a write
// under way.
BOOL WINAPI note_interrupt(DWORD event) {
    if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT) return FALSE;
    SetEvent(interrupt_event);
    return TRUE;
}

ErrorCode write_all(HANDLE handle, const char* bytes, std::size_t size) {
    while (size > 0) {
        const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(size, 1u << 30));
        DWORD done = 0;
        if (!WriteFile(handle, bytes, chunk, &done, nullptr)) return GetLastError();
        if (done == 0) return ERROR_WRITE_FAULT;  // a sink that takes nothing would never end
        bytes += done;
        size -= done;
    }
    return 0;
}

// Waits for handle or for a keyboard interrupt, whichever comes first.
DWORD wait_or_interrupt(HANDLE handle) {
    const HANDLE handles[] = {handle, interrupt_event};
    return WaitForMultipleObjects(2, handles, FALSE, INFINITE);
}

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
    const int size = WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), nullptr, 0,
                                         nullptr, nullptr);
    std::string narrow(static_cast<std::size_t>(std::max(size, 0)), '\0');
    WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), narrow.data(), size, nullptr,
                        nullptr);
    return narrow;
}

Launch failed(LaunchFault fault, DWORD error, const std::wstring& interpreter) {
    return {fault, error, utf8(interpreter)};
}

// The interpreter named by COMSPEC. Windows keeps it as "ComSpec" and looks
// names up without regard to case, so its own lookup is the one that finds it.
bool find_interpreter(std::wstring& path, DWORD& error) {
    DWORD size = GetEnvironmentVariableW(L"COMSPEC", nullptr, 0);
    while (size > 1) {
        path.resize(size);
        const DWORD length = GetEnvironmentVariableW(L"COMSPEC", path.data(), size);
        if (length < size) {
            path.resize(length);
            return length > 0;
        }
        size = length;  // it grew in between: try again
    }
    error = size == 0 && GetLastError() != 0 ? GetLastError() : ERROR_FILE_NOT_FOUND;
    return false;
}

}  // namespace

void start() {
    interrupt_event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    SetConsoleCtrlHandler(note_interrupt, TRUE);
    standard_output = GetStdHandle(STD_OUTPUT_HANDLE);
    standard_error = GetStdHandle(STD_ERROR_HANDLE);
}

ErrorCode write_stdout(std::span<const char> bytes) {
    return write_all(standard_output, bytes.data(), bytes.size());
}

ErrorCode write_stderr(std::string_view bytes) { return write_all(standard_error, bytes.data(), bytes.size()); }

Launch run_interpreter(std::string_view command) {
    std::wstring interpreter;
    DWORD error = 0;
    if (!find_interpreter(interpreter, error)) return failed(classify(error), error, interpreter);
    if (command.size() > COMMAND_LIMIT) return failed(LaunchFault::other, ERROR_BAD_LENGTH, interpreter);

    std::wstring line = L"\"" + interpreter + L"\" /c ";
    line.append(command.begin(), command.end());  // the command text is plain ASCII

    // Handles are inherited, so the interpreter clears this same console.
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    if (!CreateProcessW(interpreter.c_str(), line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup,
                        &process)) {
        error = GetLastError();
        return failed(classify(error), error, interpreter);
    }
    CloseHandle(process.hThread);
    const DWORD waited = wait_or_interrupt(process.hProcess);
    const DWORD wait_error = waited == WAIT_FAILED ? GetLastError() : 0;
    const bool closed = CloseHandle(process.hProcess);
    if (wait_error != 0) return failed(LaunchFault::other, wait_error, interpreter);
    if (!closed) return failed(LaunchFault::other, GetLastError(), interpreter);
    return {};
}

std::uint32_t read_clock() {
    SYSTEMTIME now{};
    GetLocalTime(&now);
    last_reading_ms = now.wMilliseconds;
    const std::uint32_t seconds = (now.wHour * 60u + now.wMinute) * 60u + now.wSecond;
    return seconds * 100u + now.wMilliseconds / 10u;
}

void wait_hundredths(std::uint16_t hundredths) {
    // Sleep() may overshoot by a whole scheduler tick; a high-resolution
    // waitable timer ends within the hundredth. Older systems without one get
    // the ordinary timer.
    if (pause_timer == nullptr)
        pause_timer = CreateWaitableTimerExW(nullptr, nullptr, CREATE_WAITABLE_TIMER_HIGH_RESOLUTION, TIMER_ALL_ACCESS);
    if (pause_timer == nullptr) pause_timer = CreateWaitableTimerW(nullptr, TRUE, nullptr);

    const long hundredth_begun = last_reading_ms - last_reading_ms % 10;
    const long until = std::min(hundredth_begun + 10L * hundredths, 1000L);
    LARGE_INTEGER due{};
    due.QuadPart = -10'000LL * (until - last_reading_ms);  // relative, in 100 ns
    if (pause_timer != nullptr && SetWaitableTimer(pause_timer, &due, 0, nullptr, nullptr, FALSE))
        wait_or_interrupt(pause_timer);
    else
        WaitForSingleObject(interrupt_event, static_cast<DWORD>(until - last_reading_ms));
}

bool interrupt_pending() { return WaitForSingleObject(interrupt_event, 0) == WAIT_OBJECT_0; }

std::string error_text(ErrorCode code) {
    char* text = nullptr;
    const DWORD length = FormatMessageA(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code,
        0, reinterpret_cast<char*>(&text), 0, nullptr);
    std::string message = length > 0 ? std::string(text, length) : "Error " + std::to_string(code);
    LocalFree(text);
    // The system's texts end in a line break, sometimes after a full stop,
    // and some have a place (%1) for a name that is not at hand here.
    while (!message.empty() && (message.back() == '\n' || message.back() == '\r' || message.back() == ' ' ||
                                message.back() == '.'))
        message.pop_back();
    for (std::size_t at = message.find('%'); at != std::string::npos; at = message.find('%', at + 1))
        if (at + 1 < message.size() && message[at + 1] >= '1' && message[at + 1] <= '9') message.replace(at, 2, "it");
    return message;
}

void exit_process(int status) { ExitProcess(static_cast<UINT>(status)); }

}  // namespace platform
