#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "../console/fixed_field.h"
#include "../console/layout.h"
#include "../console/runtime.h"
#include "project_version.h"
#include "routines.h"

namespace {

// The release, as the build's project() names it.
constexpr float VERSNO = PROJECT_VERSION_NUMBER;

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

// The version number as the banner's field shows it: the release as the
// project spells it, right-justified (a version with more decimals than
// the field, or too long for it, would show as another one).
constexpr const Item& NUMBER = *std::ranges::find(BANNER, Item::Kind::fixed, &Item::kind);
constexpr bool shows_the_release(const FixedField& field, std::string_view release) {
    if (release.size() > NUMBER.count) return false;
    std::array<char, NUMBER.count> justified{};
    std::ranges::fill(justified, ' ');
    std::ranges::copy(release, justified.end() - static_cast<std::ptrdiff_t>(release.size()));
    return field.reads({justified.data(), justified.size()});
}
static_assert(shows_the_release(FixedField(VERSNO, NUMBER.count, NUMBER.decimals), PROJECT_VERSION_TEXT),
              "the banner's number field does not show the version of CMakeLists.txt's project() as it is spelt");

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
