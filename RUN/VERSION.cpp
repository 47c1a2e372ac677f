#include <algorithm>
#include <cstdint>

#include "../console/fixed_field.h"
#include "../console/layout.h"
#include "../console/runtime.h"
#include "routines.h"

namespace {

constexpr float VERSNO = 1.2f;

// Four empty lines, then the title between two rules of 50 asterisks, all
// indented by 14 blanks on the screen. The title and the number field
// together are exactly as wide as a rule.
// clang-format off
constexpr Item BANNER[] = {
    record_end(), record_end(), record_end(), record_end(),
    skip(15), repeat(50), text("*"), end_repeat(),
    record_end(),
    skip(15), text("VELLIRAN MULTIZONE SIMULATION MODEL - VERSION "), fixed(4, 1),
    record_end(),
    skip(15), repeat(50), text("*"), end_repeat(),
};
// clang-format on
static_assert(well_formed(BANNER));

// The version number as the banner's field shows it.
constexpr const Item& NUMBER = *std::ranges::find(BANNER, Item::Kind::fixed, &Item::kind);
static_assert(FixedField(VERSNO, NUMBER.count, NUMBER.decimals).reads(" 1.2"));

// 1 until the banner has been written for the second time in the run.
std::int16_t FIRST = 1;

}  // namespace

void VERSION() {
    const Frame frame{"VERSION"};
    run_command("CLS");
    check(write_formatted(BANNER, {&VERSNO, 1}));
    check(write_list({" "}));
    if (FIRST == 1) {
        call(DISCLAIM);
        run_command("CLS");
        check(write_formatted(BANNER, {&VERSNO, 1}));
        FIRST = 0;
    }
}
