#include <algorithm>
#include <array>
#include <cstdint>
#include <stdexcept>
#include <string_view>

#include "../console/layout.h"
#include "../console/runtime.h"
#include "routines.h"

namespace {

// The notice as it reads on the screen: the line of each of its statements,
// in order, each one 80-column record whose column 1, a blank, is its control
// character. Statement 17 also writes an empty line and the waiting line
// under its own.
// clang-format off
constexpr std::string_view NOTICE_LINES[] = {
    "                                                                                ",
    "                                  LEGAL NOTICE                                  ",
    "                                                                                ",
    "      Neither Kestrond, officers, trustees, or staff of Kestrond, nor any person",
    " acting on behalf of Kestrond:                                                  ",
    "      a.  Makes any warranty or representation, expressed or implied, with      ",
    "          respect to the accuracy, completeness,or usefulness of the information",
    "          contained in this product, or that the use of any information,        ",
    "          apparatus, software, method, or process disclosed in this product may ",
    "          not infringe privately owned rights; or                               ",
    "      b.  Assumes any liability with respect to the use of, or for damages      ",
    "          resulting from the use of, any information, apparatus, software,      ",
    "          method, or process disclosed in this product.                         ",
    "      Reference to trade names or specific commercial products, commodities, or ",
    " services in this product does not reprewent nor constitute an endorsement,     ",
    " recommendation, or favoring by Kestrond of the specific commercial product,    ",
    " commodity, or service.                                                         ",
    "                                                                                ",
};
// clang-format on

constexpr std::size_t LINE_WIDTH = 80;
constexpr std::size_t LINE_COUNT = std::size(NOTICE_LINES);

// The number of the first notice line that is not LINE_WIDTH long, or 0.
consteval std::size_t first_line_of_wrong_width() {
    for (std::size_t i = 0; i < LINE_COUNT; ++i)
        if (NOTICE_LINES[i].size() != LINE_WIDTH) return i + 1;
    return 0;
}
static_assert(first_line_of_wrong_width() == 0,
              "a notice line is not 80 columns wide (its number is on the left of the comparison below)");

// Each line is written as the package's statements write it: two texts of
// 40 characters.
using Halves = std::array<Item, 2>;
consteval std::array<Halves, LINE_COUNT> split_lines() {
    std::array<Halves, LINE_COUNT> halves{};
    for (std::size_t i = 0; i < LINE_COUNT; ++i) {
        const std::string_view line = NOTICE_LINES[i];
        halves[i] = {text(line.substr(0, LINE_WIDTH / 2)), text(line.substr(LINE_WIDTH / 2))};
    }
    return halves;
}
constexpr std::array<Halves, LINE_COUNT> HALVES = split_lines();

// Statement 17: its line, an empty line, and the waiting line under them.
constexpr std::size_t LAST_TEXT_LINE = 17;
// clang-format off
constexpr Item LAST_TEXT[] = {
    HALVES[LAST_TEXT_LINE - 1][0], HALVES[LAST_TEXT_LINE - 1][1],
    record_end(),
    record_end(),
    skip(15), repeat(6), text("*"), end_repeat(), text(" WAITING 10 SEC .... "), repeat(6), text("*"), end_repeat(),
};
// clang-format on
static_assert(well_formed(LAST_TEXT));

consteval std::array<Layout, LINE_COUNT> statements() {
    std::array<Layout, LINE_COUNT> all{};
    for (std::size_t i = 0; i < LINE_COUNT; ++i) all[i] = HALVES[i];
    all[LAST_TEXT_LINE - 1] = LAST_TEXT;
    return all;
}
constexpr std::array<Layout, LINE_COUNT> NOTICE = statements();

constexpr std::uint32_t PAUSE = 1000;  // hundredths of a second

// The seconds the waiting line announces, read from its text: the line and
// the pause must tell the same time.
consteval std::uint32_t announced_seconds(Layout statement) {
    constexpr std::string_view WAITING = "WAITING ";
    for (const Item& item : statement) {
        const std::size_t at = item.chars.find(WAITING);
        if (item.kind != Item::Kind::text || at == std::string_view::npos) continue;
        std::uint32_t seconds = 0;
        for (std::size_t i = at + WAITING.size(); i < item.chars.size() && item.chars[i] >= '0' && item.chars[i] <= '9';
             ++i)
            seconds = seconds * 10 + static_cast<std::uint32_t>(item.chars[i] - '0');
        return seconds;
    }
    throw std::logic_error("the statement has no waiting line");
}
static_assert(announced_seconds(LAST_TEXT) * 100 == PAUSE);

// Clock readings (hundredths since midnight): the start of the pause and the
// latest one; and the real time at the same two moments.
std::uint32_t TSTART;
std::uint32_t TNOW;
std::uint32_t real_start;
std::uint32_t real_now;

}  // namespace

void DISCLAIM() {
    const Frame frame{"DISCLAIM"};
    for (const Layout statement : NOTICE) check(write_formatted(statement));

    // The pause (doc/rdisclm.1, THE PAUSE AND THE CLOCK): it ends by the
    // clock or by real time, whichever comes first, sleeping in between.
    TSTART = read_clock();
    real_start = read_timer();
    while (true) {
        TNOW = read_clock();
        real_now = read_timer();
        if (TNOW < TSTART || TNOW - TSTART >= PAUSE) break;
        // Taken modulo 2^32, so a wrap of the timer changes nothing.
        const std::uint32_t real_passed = real_now - real_start;
        // More than PAUSE, since a timer reading truncates too: the clock's
        // own end always comes first while the clock runs.
        if (real_passed > PAUSE) break;
        const std::uint32_t by_clock = PAUSE - (TNOW - TSTART);
        const std::uint32_t by_real = PAUSE + 1 - real_passed;
        wait_hundredths(static_cast<std::uint16_t>(std::min(by_clock, by_real)));
    }
}
