#include <algorithm>
#include <cstdint>
#include <stdexcept>
#include <string_view>

#include "../console/layout.h"
#include "../console/runtime.h"
#include "routines.h"

namespace {

// A notice line is one 80-column record written as two texts of exactly 40
// characters; column 1, a blank, is its control character.
consteval Item half(std::string_view chars) {
    if (chars.size() != 40) throw std::logic_error("a notice half is 40 characters");
    return text(chars);
}

// The notice's statements: BLANK is the all-blank line (statements 1, 3 and
// 18), and Nk is statement k of the notice, so N2 is "LEGAL NOTICE" and N17
// the last line of text with the waiting line under it.
// clang-format off
constexpr Item BLANK[] = {half("                                        "), half("                                        ")};
constexpr Item N2[] = {half("                                  LEGAL "), half("NOTICE                                  ")};
constexpr Item N4[] = {half("      Neither Kestrond, officers, truste"), half("es, or staff of Kestrond, nor any person")};
constexpr Item N5[] = {half(" acting on behalf of Kestrond:          "), half("                                        ")};
constexpr Item N6[] = {half("      a.  Makes any warranty or represen"), half("tation, expressed or implied, with      ")};
constexpr Item N7[] = {half("          respect to the accuracy, compl"), half("eteness,or usefulness of the information")};
constexpr Item N8[] = {half("          contained in this product, or "), half("that the use of any information,        ")};
constexpr Item N9[] = {half("          apparatus, software, method, o"), half("r process disclosed in this product may ")};
constexpr Item N10[] = {half("          not infringe privately owned r"), half("ights; or                               ")};
constexpr Item N11[] = {half("      b.  Assumes any liability with res"), half("pect to the use of, or for damages      ")};
constexpr Item N12[] = {half("          resulting from the use of, any"), half(" information, apparatus, software,      ")};
constexpr Item N13[] = {half("          method, or process disclosed i"), half("n this product.                         ")};
constexpr Item N14[] = {half("      Reference to trade names or specif"), half("ic commercial products, commodities, or ")};
constexpr Item N15[] = {half(" services in this product does not repre"), half("went nor constitute an endorsement,     ")};
constexpr Item N16[] = {half(" recommendation, or favoring by Kestrond"), half(" of the specific commercial product,    ")};
// The last line of text, an empty line, and the waiting line under it.
constexpr Item N17[] = {
    half(" commodity, or service.                 "), half("                                        "),
    record_end(),
    record_end(),
    skip(15), repeat(6), text("*"), end_repeat(), text(" WAITING 10 SEC .... "), repeat(6), text("*"), end_repeat(),
};
static_assert(well_formed(N17));

constexpr Layout NOTICE[] = {BLANK, N2, BLANK, N4, N5, N6, N7, N8, N9,
                             N10, N11, N12, N13, N14, N15, N16, N17, BLANK};
// clang-format on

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
static_assert(announced_seconds(N17) * 100 == PAUSE);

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

    // The pause ends at the first reading that is PAUSE or more after the
    // first one, or earlier than it: midnight, or the clock set back. So a
    // change of the clock (summer time, a step, a long stop) ends it early,
    // never late. Real time bounds it too, for a clock that stands still or
    // is set back by less than has passed: it ends at the first reading after
    // more than PAUSE hundredths of real time, a hundredth or two past PAUSE
    // as the timer reads in whole hundredths. Between readings the program
    // sleeps instead of spinning, never past the next reading that could end
    // it.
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
