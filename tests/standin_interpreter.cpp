// A stand-in for the command interpreter: notes its arguments, each followed
// by "|", as one line in the file named by STANDIN_LOG, and does nothing
// else. It serves the Windows process tests (wine cannot start a script as
// COMSPEC) and, linked static, the Linux test in a root that holds no shell
// and no C library.
#ifdef _WIN32
#include <windows.h>

#include <shellapi.h>
#endif

#include <cstdio>
#include <cstdlib>
#include <string>

#ifdef _WIN32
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
