// A stand-in for the command interpreter in the Windows process tests: notes
// its arguments, each followed by "|", as one line in the file named by
// STANDIN_LOG, and does nothing else. (wine cannot start a script as COMSPEC.)
#include <windows.h>

#include <shellapi.h>

#include <cstdio>
#include <string>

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
    return 0;
}
