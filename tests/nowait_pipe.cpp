// For the Windows process tests: runs a program with its standard output a
// named pipe in PIPE_NOWAIT mode, as another program may leave one, full but
// for the program's first record (a line end, two bytes), so that the
// program's second write takes nothing. Once the first record has come, the
// reader waits <stall> milliseconds and only then reads. Writes everything
// the program wrote to standard output, gives it standard error, and ends
// with its status; after it has ended, adds a last line to standard error:
// "first byte beyond the first record after N ms", counted from the start of
// the reading. (A Unix pipe left non-blocking is no such pipe: wine waits
// until it takes more.)
//
// Usage: nowait_pipe <stall> <program>
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

constexpr DWORD BUFFER = 4096;     // the pipe's own buffer
constexpr DWORD FIRST_RECORD = 2;  // room left for it
constexpr DWORD FILLER = BUFFER - FIRST_RECORD;

int fail(const char* what) {
    std::fprintf(stderr, "nowait_pipe: %s: error %lu\n", what, GetLastError());
    return 99;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    if (argc != 3) return fail("usage: nowait_pipe <stall ms> <program>");
    const DWORD stall = static_cast<DWORD>(std::wcstoul(argv[1], nullptr, 10));
    const std::wstring name = L"\\\\.\\pipe\\nowait_pipe_" + std::to_wstring(GetCurrentProcessId());
    const HANDLE reader =
        CreateNamedPipeW(name.c_str(), PIPE_ACCESS_INBOUND, PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT, 1, BUFFER,
                         BUFFER, 0, nullptr);
    if (reader == INVALID_HANDLE_VALUE) return fail("CreateNamedPipeW");
    SECURITY_ATTRIBUTES inherited{sizeof inherited, nullptr, TRUE};
    const HANDLE writer = CreateFileW(name.c_str(), GENERIC_WRITE, 0, &inherited, OPEN_EXISTING, 0, nullptr);
    if (writer == INVALID_HANDLE_VALUE) return fail("CreateFileW");
    DWORD mode = PIPE_READMODE_BYTE | PIPE_NOWAIT;
    if (!SetNamedPipeHandleState(writer, &mode, nullptr, nullptr)) return fail("SetNamedPipeHandleState");
    const std::vector<char> filler(FILLER, 'f');
    DWORD written = 0;
    if (!WriteFile(writer, filler.data(), FILLER, &written, nullptr) || written != FILLER) return fail("the filler");

    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    startup.hStdOutput = writer;
    startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
    PROCESS_INFORMATION process{};
    std::wstring line = L"\"" + std::wstring(argv[2]) + L"\"";
    if (!CreateProcessW(argv[2], line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup, &process))
        return fail("CreateProcessW");
    CloseHandle(process.hThread);
    CloseHandle(writer);

    // The first record has come when the pipe is full to the last byte (or
    // the program has ended without it, or half a minute has gone by).
    const ULONGLONG deadline = GetTickCount64() + 30'000;
    DWORD queued = 0;
    while (PeekNamedPipe(reader, nullptr, 0, nullptr, &queued, nullptr) && queued < BUFFER &&
           GetTickCount64() < deadline)
        Sleep(1);
    Sleep(stall);

    LARGE_INTEGER frequency{}, started{}, first{};
    QueryPerformanceFrequency(&frequency);
    QueryPerformanceCounter(&started);
    std::string output;
    char chunk[BUFFER];
    DWORD got = 0;
    while (ReadFile(reader, chunk, sizeof chunk, &got, nullptr) && got > 0) {
        output.append(chunk, got);
        if (first.QuadPart == 0 && output.size() > BUFFER) QueryPerformanceCounter(&first);
    }
    WaitForSingleObject(process.hProcess, INFINITE);
    DWORD status = 99;
    GetExitCodeProcess(process.hProcess, &status);

    if (output.size() < FILLER) return fail("the filler read back");
    const HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
    const DWORD size = static_cast<DWORD>(output.size() - FILLER);
    if (!WriteFile(out, output.data() + FILLER, size, &written, nullptr) || written != size) return fail("the output");
    const long long ms = first.QuadPart == 0 ? -1 : (first.QuadPart - started.QuadPart) * 1000 / frequency.QuadPart;
    std::fprintf(stderr, "first byte beyond the first record after %lld ms\n", ms);
    return static_cast<int>(status);
}
