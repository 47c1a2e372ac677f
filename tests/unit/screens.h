// What the program shows: its screens as the reader sees them, one string per
// hand-over to the console (kept in tests/expected/normal_run.txt), how long
// the notice stays and the clock it is timed by, and its failure diagnostic
// line by line.
#pragma once

#include <cstdint>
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

// The screen of a normal run, as tests/process/expected_screen.py reads it from
// tests/expected/normal_run.txt (see its head comment for the notation) and
// the build writes it into expected_screen.h: the hand-overs of each part of
// the run.
class Screen {
public:
    Screen() {
        for (const expected_screen::Part& p : expected_screen::PARTS)
            parts_.push_back({std::string(p.name), Writes(p.writes.begin(), p.writes.end())});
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

    std::vector<Part> parts_;
};

inline const Screen& screen() {
    static const Screen read;
    return read;
}

// How long the notice stays, in hundredths of a second: the whole seconds its
// waiting line announces. The tests derive every length of the pause from it.
inline std::uint32_t pause_hundredths() { return expected_screen::PAUSE_HUNDREDTHS; }

// A day of the clock, in hundredths: where its readings wrap, at midnight.
inline constexpr std::uint32_t DAY_HUNDREDTHS = 8'640'000;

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
