/*
 * Checks how RecordWriter turns formatted and list statements into records, by comparing the exact
 * sequence of byte strings handed to the platform. The fake platform collects those hand-overs in
 * shared state and can be told to refuse the one with a given number, counted from the last reset.
 * A record starts with "\r\n", and its first column is a control column that takes up a position
 * but is not written. Faults are therefore checked by record number and by column reached, not by
 * byte offset.
 */
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fake_platform.h"
#include "named_cases.h"
#include "screens.h"
#include "writer.h"

namespace {

using namespace screens;

// Texts outlive the layouts that point at them.
const std::string forty_blanks(40, ' ');
const std::string forty_x(40, 'x');

class Writer : public ::testing::Test {
protected:
    // The fake's state outlives a test, so without this reset an armed refusal or old writes would
    // leak into the next one. The fixture itself is built anew per test, so record numbers restart
    // at 1.
    void SetUp() override { fake::reset(); }
    const Writes& writes() const { return fake::state().writes; }
    RecordWriter writer;
};

TEST_F(Writer, BannerShapedStatementGivesTheWorkedExample) {
    // clang-format off
    static constexpr Item banner[] = {
        record_end(), record_end(), record_end(), record_end(),
        skip(15), repeat(50), text("*"), end_repeat(),
        record_end(),
        skip(15), text("VELLIRAN MULTIZONE SIMULATION MODEL - VERSION "), fixed(4, 1),
        record_end(),
        skip(15), repeat(50), text("*"), end_repeat(),
    };
    // clang-format on
    const float version = 1.2f;
    // Six record ends separate seven records; the last needs none because the end of the statement
    // finishes it. The single value feeds fixed(4, 1).
    ASSERT_EQ(writer.write_formatted(banner, {&version, 1}), STATUS_OK);
    EXPECT_EQ(writes(), banner_writes());
}

struct LayoutCase {
    const char* name;
    std::vector<Item> layout;
    Writes expected;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// LayoutCase.
void PrintTo(const LayoutCase& c, std::ostream* os) { *os << c.name; }

// Writer already derives from ::testing::Test, so only the parameter interface is added;
// TestWithParam would bring in a second Test base.
class Layouts : public Writer, public ::testing::WithParamInterface<LayoutCase> {};

TEST_P(Layouts, GiveTheirRecords) {
    // No values are passed, which is why a layout with a fixed item stops there: text already
    // placed is kept and the rest is dropped.
    ASSERT_EQ(writer.write_formatted(GetParam().layout), STATUS_OK);
    EXPECT_EQ(writes(), GetParam().expected);
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Items, Layouts,
    ::testing::Values(
        LayoutCase{"empty_layout_is_one_empty_record", {}, {"\r\n"}},
        LayoutCase{"record_ends_give_empty_records", {record_end(), record_end()}, {"\r\n", "\r\n", "\r\n"}},
        LayoutCase{"first_character_is_the_control_column", {text("AB")}, {"\r\nB"}},
        LayoutCase{"skip_15_shows_14_blanks", {skip(15), text("X")}, {"\r\n" + blanks(14) + "X"}},
        LayoutCase{"skips_add_up", {skip(2), skip(3), text("X"), skip(1), text("Y")},
                   {"\r\n" + blanks(4) + "X Y"}},
        LayoutCase{"trailing_skip_places_nothing", {text(" A"), skip(3)}, {"\r\nA"}},
        LayoutCase{"skip_alone_is_an_empty_record", {skip(5)}, {"\r\n"}},
        LayoutCase{"nested_repeats",
                   {text(" "), repeat(2), text("a"), repeat(2), text("b"), end_repeat(), end_repeat()},
                   {"\r\nabbabb"}},
        LayoutCase{"repeat_zero_times", {text(" A"), repeat(0), text("x"), end_repeat(), text("B")}, {"\r\nAB"}},
        LayoutCase{"record_end_inside_a_repeat",
                   {repeat(2), text(" x"), record_end(), end_repeat()}, {"\r\nx", "\r\nx", "\r\n"}},
        LayoutCase{"fixed_without_a_value_ends_format_control",
                   {text(" A"), repeat(3), text("B"), fixed(4, 1), end_repeat(), text("C")}, {"\r\nAB"}},
        LayoutCase{"eighty_columns_show_seventy_nine",
                   {text(forty_blanks), text(forty_x)}, {"\r\n" + blanks(39) + forty_x}}),
    case_name<LayoutCase>);
// clang-format on

TEST_F(Writer, ListStatementWritesAControlBlankThenTheItemsAsTheyAre) {
    // The blank shows up in the output, so a list item is never used up as the control column,
    // unlike the first character of a formatted record.
    const std::string_view blank[] = {" "};
    ASSERT_EQ(writer.write_list(blank), STATUS_OK);
    const std::string_view words[] = {"ab", "cd"};
    ASSERT_EQ(writer.write_list(words), STATUS_OK);
    EXPECT_EQ(writes(), (Writes{"\r\n ", "\r\nabcd"}));
}

TEST_F(Writer, ListStatementBreaksBeforeAnItemEndingBeyondColumn81) {
    const std::string fits(79, 'a');
    const std::string_view items[] = {fits, "b", "c"};  // "b" ends in column 81, "c" would not fit
    ASSERT_EQ(writer.write_list(items), STATUS_OK);
    EXPECT_EQ(writes(), (Writes{"\r\n" + fits + "b", "\r\nc"}));

    // The break begins a new record number: refusing the second hand-over
    // of the next statement reports record 4.
    fake::state().refuse_write = 4;
    EXPECT_NE(writer.write_list(items), STATUS_OK);
    EXPECT_EQ(writer.fault().record, 4u);
    EXPECT_EQ(writer.fault().position, 2u);
}

TEST_F(Writer, RecordLongerThanTheBufferComesOutWhole) {
    const std::string long_text(300, 'z');
    const Item layout[] = {text(" "), text(long_text)};
    ASSERT_EQ(writer.write_formatted(layout), STATUS_OK);
    ASSERT_EQ(writes().size(), 2u);
    // The "\r\n" counts towards the buffer: 302 bytes in all, one full buffer and then the
    // remainder.
    EXPECT_EQ(writes()[0].size(), RecordWriter::BUFFER_SIZE);
    EXPECT_EQ(writes()[0] + writes()[1], "\r\n" + long_text);
}

TEST_F(Writer, RefusedHandOverReportsRecordAndColumnReached) {
    struct Case {
        std::size_t refuse;
        std::uint32_t record, position;
    };
    const std::string long_text(300, 'z');
    const Item layout[] = {record_end(), skip(3), text("ab"), record_end(), text(" "), text(long_text)};
    // Record 2 reaches column 5 by skip 3 plus "ab". In record 3 the first full buffer holds
    // "\r\n" and 254 z, which with the control blank makes column 255; the remaining 46 bring it
    // to 301.
    for (const Case c : {Case{1, 1, 0}, Case{2, 2, 5}, Case{3, 3, 255}, Case{4, 3, 301}}) {
        SCOPED_TRACE(c.refuse);
        fake::reset().refuse_write = c.refuse;
        // A new writer per case restarts the record count at 1, to match the freshly reset fake.
        RecordWriter w;
        EXPECT_EQ(w.write_formatted(layout), STATUS_WRITE_FAILED);
        EXPECT_EQ(w.fault().record, c.record);
        EXPECT_EQ(w.fault().position, c.position);
        EXPECT_EQ(w.fault().error, 28u);
        // The refused hand-over is itself recorded, so the count equals its number.
        EXPECT_EQ(writes().size(), c.refuse) << "the statement stops at the refusal";
    }
}

TEST_F(Writer, CloseEndsTheLineOnlyIfSomethingWasWritten) {
    EXPECT_EQ(writer.close(), STATUS_OK);
    EXPECT_TRUE(writes().empty());

    RecordWriter used;
    ASSERT_EQ(used.write_formatted({}), STATUS_OK);
    EXPECT_EQ(used.close(), STATUS_OK);
    EXPECT_EQ(used.close(), STATUS_OK);
    // The first "\r\n" is the empty record, the second comes from the first close; closing again
    // adds nothing.
    EXPECT_EQ(writes(), (Writes{"\r\n", "\r\n"}));
}

TEST_F(Writer, RefusedCloseKeepsTheLastRecordNumber) {
    const Item layout[] = {text(" ab")};
    ASSERT_EQ(writer.write_formatted(layout), STATUS_OK);
    fake::state().refuse_write = 2;
    EXPECT_EQ(writer.close(), STATUS_WRITE_FAILED);
    EXPECT_EQ(writer.fault().record, 1u);
    // Closing opens no new record, so the fault still points at " ab", three columns including the
    // control blank.
    EXPECT_EQ(writer.fault().position, 3u);
}

}  // namespace
