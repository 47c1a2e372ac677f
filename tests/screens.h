// What the program shows: its screens as the reader sees them, one string per
// hand-over to the console (kept in tests/expected/normal_run.txt), and its
// failure diagnostic line by line.
#pragma once

#include <cstdint>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "expected_screen.h"

namespace screens {

using Writes = std::vector<std::string>;

inline std::string blanks(std::size_t n) { return std::string(n, ' '); }

inline Writes operator+(Writes a, const Writes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// The screen of a normal run, read from tests/expected/normal_run.txt (see
// its head comment for the notation): the hand-overs of each part of the run.
class Screen {
public:
    Screen() {
        std::istringstream text{EXPECTED_SCREEN};
        for (std::string line; std::getline(text, line);) {
            if (line.empty() || line.starts_with('#')) continue;
            if (line.starts_with("-- ")) {
                const std::size_t end = line.find(':');
                parts_.push_back({line.substr(3, end == std::string::npos ? end : end - 3), {}});
            } else if (parts_.empty() || !line.ends_with('|')) {
                throw std::runtime_error("tests/expected/normal_run.txt: not a hand-over: " + line);
            } else {
                parts_.back().writes.push_back(hand_over(line.substr(0, line.size() - 1)));
            }
        }
    }

    // The hand-overs of the named part.
    const Writes& part(std::string_view name) const {
        for (const Part& p : parts_)
            if (p.name == name) return p.writes;
        throw std::runtime_error("no part " + std::string(name) + " in tests/expected/normal_run.txt");
    }

    // The number (from 1) of the first hand-over of the named part in the run.
    std::size_t first_of(std::string_view name) const {
        std::size_t number = 1;
        for (const Part& p : parts_) {
            if (p.name == name) return number;
            number += p.writes.size();
        }
        throw std::runtime_error("no part " + std::string(name) + " in tests/expected/normal_run.txt");
    }

    // Every hand-over of the run, in order.
    Writes all() const {
        Writes writes;
        for (const Part& p : parts_) writes = writes + p.writes;
        return writes;
    }

private:
    struct Part {
        std::string name;
        Writes writes;
    };

    static std::string hand_over(std::string_view text) {
        std::string bytes;
        for (std::size_t i = 0; i < text.size(); ++i) {
            if (text.substr(i).starts_with("\\r\\n")) {
                bytes += "\r\n";
                i += 3;
            } else if (text.substr(i).starts_with("\\\\")) {
                bytes += '\\';
                ++i;
            } else if (text[i] == '\\') {
                throw std::runtime_error("tests/expected/normal_run.txt: an unknown escape in " + std::string(text));
            } else {
                bytes += text[i];
            }
        }
        return bytes;
    }

    std::vector<Part> parts_;
};

inline const Screen& screen() {
    static const Screen read;
    return read;
}

// How long the notice stays, in hundredths of a second: the whole seconds its
// waiting line announces. The tests derive every length of the pause from it.
inline std::uint32_t pause_hundredths() {
    constexpr std::string_view announce = " WAITING ";
    for (const std::string& write : screen().part("notice")) {
        const std::size_t at = write.find(announce);
        if (at == std::string::npos) continue;
        std::size_t end = at + announce.size();
        std::uint32_t seconds = 0;
        for (; end < write.size() && write[end] >= '0' && write[end] <= '9'; ++end)
            seconds = seconds * 10 + static_cast<std::uint32_t>(write[end] - '0');
        if (end == at + announce.size() || !write.substr(end).starts_with(" SEC "))
            throw std::runtime_error("tests/expected/normal_run.txt: a waiting line without its seconds: " + write);
        return seconds * 100;
    }
    throw std::runtime_error("tests/expected/normal_run.txt: the notice has no waiting line");
}

// The columns of the record a hand-over holds, its control column counted:
// what the writer reports as its position once it is written.
inline std::uint32_t position(const std::string& write) {
    const std::size_t shown = write.size() - 2;  // after its CR LF
    return shown > 0 ? static_cast<std::uint32_t>(shown + 1) : 0;
}

// The diagnostic's lines as written, each checked to end before column 80,
// joined back into its logical lines: the message, then one per caller.
inline std::vector<std::string> logical_lines(const std::string& text) {
    EXPECT_TRUE(text.starts_with("\r\n")) << text;
    std::vector<std::string> lines;
    for (std::size_t at = 2; at < text.size();) {
        const std::size_t end = text.find("\r\n", at);
        if (end == std::string::npos) {
            ADD_FAILURE() << "a line without its CR LF: " << text.substr(at);
            break;
        }
        const std::string line = text.substr(at, end - at);
        EXPECT_LT(line.size(), 80u) << line;
        if (lines.empty() || line.starts_with("Called by "))
            lines.push_back(line);
        else
            lines.back() += " " + line;
        at = end + 2;
    }
    return lines;
}

}  // namespace screens
