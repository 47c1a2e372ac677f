// For the Windows process tests: runs a program with its standard output a
// named pipe that is full, as another program may hand one over. In "nowait"
// mode the pipe is in PIPE_NOWAIT mode, where a full pipe takes nothing and
// says so by success; in "wait" mode it blocks, as pipes usually do. (A Unix
// pipe left non-blocking is no such pipe: wine waits until it takes more.)
//
// The pipe is full but for <room> bytes: 2 let the program's first record (a
// line end) through, so that its second write takes nothing; 3 let one byte
// of its second write through as well. Once the first <room> bytes have
// come, a line "the output is full" goes to standard error: the moment for a
// test to press Ctrl-C, which this program lets pass (it ignores Ctrl-C
// itself, and the program gets its own). Then the reader waits: <stall>
// milliseconds, or with "told" until a line comes on standard input, or with
// "end" until the program has ended; and only then reads.
//
// Writes everything the program wrote to standard output, gives it standard
// error, and ends with its status; after it has ended, adds a last line to
// standard error: "first byte beyond the room after N ms", counted from the
// start of the reading (-1 where none came).
//
// Usage: nowait_pipe nowait|wait <room> <stall>|told|end <program>
#include <windows.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

constexpr DWORD BUFFER = 4096;  // the pipe's own buffer

// Writes a line to standard error in one WriteFile. A test that asks wine to
// note the calls reads the line among those notes, which wine writes to the
// same standard error: a C runtime that writes an unbuffered stream a
// character at a time (as mingw-w64 14's does) would have a note of each
// one-byte write cut into the line.
void say(const char* format, ...) {
    char line[256];
    std::va_list arguments;
    va_start(arguments, format);
    const int length = std::vsnprintf(line, sizeof line - 1, format, arguments);
    va_end(arguments);
    if (length < 0) return;
    const DWORD size = std::min<DWORD>(static_cast<DWORD>(length), sizeof line - 2);
    line[size] = '\n';
    DWORD written = 0;
    WriteFile(GetStdHandle(STD_ERROR_HANDLE), line, size + 1, &written, nullptr);
}

int fail(const char* what) {
    const DWORD error = GetLastError();
    say("nowait_pipe: %s: error %lu", what, error);
    return 99;
}

// Ctrl-C is the program's: this one goes on reading.
BOOL WINAPI pass_over(DWORD) { return TRUE; }

// Waits until a line comes on standard input (or it ends).
void wait_until_told() {
    const HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
    char c = 0;
    DWORD got = 0;
    while (ReadFile(input, &c, 1, &got, nullptr) && got == 1 && c != '\n') {
    }
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    if (argc != 5) return fail("usage: nowait_pipe nowait|wait <room> <stall>|told|end <program>");
    const std::wstring mode = argv[1];
    const DWORD room = static_cast<DWORD>(std::wcstoul(argv[2], nullptr, 10));
    const std::wstring stall = argv[3];
    if ((mode != L"nowait" && mode != L"wait") || room == 0 || room >= BUFFER) return fail("bad arguments");
    if (!SetConsoleCtrlHandler(pass_over, TRUE)) return fail("SetConsoleCtrlHandler");

    const std::wstring name = L"\\\\.\\pipe\\nowait_pipe_" + std::to_wstring(GetCurrentProcessId());
    const HANDLE reader =
        CreateNamedPipeW(name.c_str(), PIPE_ACCESS_INBOUND, PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT, 1, BUFFER,
                         BUFFER, 0, nullptr);
    if (reader == INVALID_HANDLE_VALUE) return fail("CreateNamedPipeW");
    SECURITY_ATTRIBUTES inherited{sizeof inherited, nullptr, TRUE};
    const HANDLE writer = CreateFileW(name.c_str(), GENERIC_WRITE, 0, &inherited, OPEN_EXISTING, 0, nullptr);
    if (writer == INVALID_HANDLE_VALUE) return fail("CreateFileW");
    if (mode == L"nowait") {
        DWORD pipe_mode = PIPE_READMODE_BYTE | PIPE_NOWAIT;
        if (!SetNamedPipeHandleState(writer, &pipe_mode, nullptr, nullptr)) return fail("SetNamedPipeHandleState");
    }
    const DWORD filler = BUFFER - room;
    const std::vector<char> filling(filler, 'f');
    DWORD written = 0;
    if (!WriteFile(writer, filling.data(), filler, &written, nullptr) || written != filler) return fail("the filler");

    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    startup.hStdOutput = writer;
    startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
    PROCESS_INFORMATION process{};
    std::wstring line = L"\"" + std::wstring(argv[4]) + L"\"";
    if (!CreateProcessW(argv[4], line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup, &process))
        return fail("CreateProcessW");
    CloseHandle(process.hThread);
    CloseHandle(writer);

    // The room has been taken when the pipe is full to the last byte (or the
    // program has ended without it, or half a minute has gone by).
    const ULONGLONG deadline = GetTickCount64() + 30'000;
    DWORD queued = 0;
    while (PeekNamedPipe(reader, nullptr, 0, nullptr, &queued, nullptr) && queued < BUFFER &&
           GetTickCount64() < deadline && WaitForSingleObject(process.hProcess, 1) == WAIT_TIMEOUT) {
    }
    say("the output is full");
    if (stall == L"told")
        wait_until_told();
    else if (stall == L"end")
        WaitForSingleObject(process.hProcess, 30'000);
    else
        Sleep(static_cast<DWORD>(std::wcstoul(stall.c_str(), nullptr, 10)));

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

    if (output.size() < filler) return fail("the filler read back");
    const HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
    const DWORD size = static_cast<DWORD>(output.size() - filler);
    if (!WriteFile(out, output.data() + filler, size, &written, nullptr) || written != size) return fail("the output");
    const long long ms = first.QuadPart == 0 ? -1 : (first.QuadPart - started.QuadPart) * 1000 / frequency.QuadPart;
    say("first byte beyond the room after %lld ms", ms);
    return static_cast<int>(status);
}
