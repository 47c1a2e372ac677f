// A stand-in for the command interpreter: notes its arguments, each followed
// by "|", as one line in the file named by STANDIN_LOG, and does nothing
// else. It serves the Windows process tests (wine cannot start a script as
// COMSPEC) and, linked static, the Linux test in a root that holds no shell
// and no C library.
// On Windows, with STANDIN_HOLD=n, its n-th call (the n-th line of the log)
// then waits until the program that started it has ended, half a minute at
// most: an interpreter still running when the program is interrupted, which
// lets go of the program's output only when the program is gone.
#ifdef _WIN32
#include <windows.h>

#include <shellapi.h>
#include <tlhelp32.h>
#endif

#include <cstdio>
#include <cstdlib>
#include <string>

#ifdef _WIN32
namespace {

// The number of lines in the file at path.
int lines_in(const wchar_t* path) {
    int lines = 0;
    if (FILE* f = _wfopen(path, L"rb")) {
        for (int c = std::fgetc(f); c != EOF; c = std::fgetc(f)) lines += c == '\n';
        std::fclose(f);
    }
    return lines;
}

// Waits until the process that started this one has ended, at most timeout.
void wait_for_parent(DWORD timeout) {
    const HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snapshot == INVALID_HANDLE_VALUE) return;
    PROCESSENTRY32W entry{};
    entry.dwSize = sizeof entry;
    DWORD parent = 0;
    for (BOOL more = Process32FirstW(snapshot, &entry); more; more = Process32NextW(snapshot, &entry))
        if (entry.th32ProcessID == GetCurrentProcessId()) parent = entry.th32ParentProcessID;
    CloseHandle(snapshot);
    if (const HANDLE process = OpenProcess(SYNCHRONIZE, FALSE, parent)) {
        WaitForSingleObject(process, timeout);
        CloseHandle(process);
    }
}

}  // namespace

int main() {
    int count = 0;
    wchar_t** args = CommandLineToArgvW(GetCommandLineW(), &count);
    std::wstring line;
    for (int i = 1; i < count; ++i) line += std::wstring(args[i]) + L"|";
    wchar_t log[MAX_PATH] = {};
    if (GetEnvironmentVariableW(L"STANDIN_LOG", log, MAX_PATH) == 0) return 1;
    if (FILE* f = _wfopen(log, L"ab")) {
        std::fprintf(f, "%ls\n", line.c_str());
        std::fclose(f);
    }
    wchar_t hold[16] = {};
    if (GetEnvironmentVariableW(L"STANDIN_HOLD", hold, 16) > 0 && lines_in(log) == std::wcstol(hold, nullptr, 10))
        wait_for_parent(30'000);
    return 0;
}
#else
int main(int argc, char** argv) {
    std::string line;
    for (int i = 1; i < argc; ++i) line += std::string(argv[i]) + "|";
    const char* log = std::getenv("STANDIN_LOG");
    if (log == nullptr) return 1;
    if (FILE* f = std::fopen(log, "ab")) {
        std::fprintf(f, "%s\n", line.c_str());
        std::fclose(f);
    }
    return 0;
}
#endif
