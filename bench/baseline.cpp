// The baseline for bench/bench.py: a program that only writes the bytes of a
// run, record by record as rdisclm hands them over (each record begins with
// CR LF), read from the file named by its argument. What rdisclm costs beyond
// this is the cost of what it does besides writing.
#include <cstdio>
#include <exception>
#include <string>
#include <string_view>

#ifdef _WIN32
#include <windows.h>
#else
#include <unistd.h>
#endif

namespace {

bool write_record(std::string_view record) {
#ifdef _WIN32
    DWORD done = 0;
    return WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), record.data(), static_cast<DWORD>(record.size()), &done,
                     nullptr) != 0 &&
           done == record.size();
#else
    return write(STDOUT_FILENO, record.data(), record.size()) == static_cast<ssize_t>(record.size());
#endif
}

}  // namespace

// A run too large to hold in memory (std::bad_alloc) ends as a file that
// cannot be read does.
int main(int argc, char** argv) try {
    if (argc != 2) return 2;
    std::FILE* file = std::fopen(argv[1], "rb");
    if (file == nullptr) return 2;
    std::string bytes;
    char chunk[4096];
    for (std::size_t n = 0; (n = std::fread(chunk, 1, sizeof chunk, file)) > 0;) bytes.append(chunk, n);
    (void)std::fclose(file);  // read only: nothing to lose

    const std::string_view all = bytes;
    for (std::size_t at = 0; at < all.size();) {
        std::size_t next = all.find("\r\n", at + 2);
        if (next == std::string_view::npos) next = all.size();
        if (!write_record(all.substr(at, next - at))) return 1;
        at = next;
    }
    return 0;
} catch (const std::exception&) {
    return 2;
}
