/*
 * Checks how RecordWriter turns formatted layouts and lists of items into hand-overs to the
 * console, with the fake platform standing in for the system and logging each hand-over as one
 * string. A test runs a statement, then compares the log with the strings expected, the status
 * returned and, after a refusal, the record and column the writer reports. Refusals and interrupts
 * are set in the shared fake state by hand-over number, counted from the last reset, so the order
 * of statements within a test matters. The tables run one body over many layouts, group structures
 * or item lists; the single tests cover buffer limits, failures, interrupts and closing.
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
// After forty_blanks this makes a record of 80 columns. The first blank is taken as the control
// column, so 39 blanks and 40 x's are shown, 79 characters.
const std::string forty_x(40, 'x');

// GoogleTest builds a new fixture for each test, so record numbers start again with a new writer,
// while the fake's state is global and has to be reset in SetUp.
class Writer : public ::testing::Test {
protected:
    void SetUp() override { fake::reset(); }
    // A reference to the fake's live log: later statements add to it, and a reset in the middle of
    // a test starts it again.
    const Writes& writes() const { return fake::state().writes; }
    RecordWriter writer;
};

// Walks one statement through empty records, repeats, skips and edited values. In the third
// record, -1.5 in fixed(6, 2) gives " -1.50", six columns wide. In the repeat, 7 in fixed(3, 0)
// gives " 7.", but 123 would need four columns with its point, so its field is filled with "***".
TEST_F(Writer, MixedStatementGivesItsRecordsAsTheReaderSeesThem) {
    // clang-format off
    static constexpr Item layout[] = {
        record_end(),
        skip(3), repeat(2), text("ab"), end_repeat(), record_end(),
        skip(1), text("T="), fixed(6, 2), skip(2), text("|"), record_end(),
        repeat(3), text(" "), fixed(3, 0), record_end(), end_repeat(),
        text(" never shown"),
    };
    // clang-format on
    const float values[] = {-1.5f, 7.0f, 123.0f};
    ASSERT_EQ(writer.write_formatted(layout, values), STATUS_OK);
    // The third pass of the repeat has begun its record when it finds no
    // value left: that record ends empty and the statement with it.
    EXPECT_EQ(writes(), (Writes{"\r\n", "\r\n  abab", "\r\nT= -1.50  |", "\r\n 7.", "\r\n***", "\r\n"}));
}

struct LayoutCase {
    const char* name;
    std::vector<Item> layout;
    Writes expected;
    // Left out by cases that supply no values; such a layout ends at the first fixed item it
    // reaches.
    std::vector<float> values{};
};

// GoogleTest finds this by argument-dependent lookup and shows the case's name in a failure
// message, instead of a dump of its bytes.
void PrintTo(const LayoutCase& c, std::ostream* os) { *os << c.name; }

// Takes the parameter through WithParamInterface because Writer already derives from
// ::testing::Test; TestWithParam would bring in a second Test base.
class Layouts : public Writer, public ::testing::WithParamInterface<LayoutCase> {};

// A skip moves the column without placing anything, so its blanks appear once text follows:
// skip(15) and "X" give 14 blanks, the first column being the control one. Format control ends at
// a fixed item that has no value left, and what follows is dropped, record ends included. With the
// single value 1.2, " A", fixed(4, 1), "B" and another fixed item give "A 1.2B" and no further
// record.
TEST_P(Layouts, GiveTheirRecords) {
    ASSERT_EQ(writer.write_formatted(GetParam().layout, GetParam().values), STATUS_OK);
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
        LayoutCase{"fixed_after_the_last_value_ends_format_control",
                   {text(" A"), fixed(4, 1), text("B"), fixed(4, 1), text("C"), record_end()}, {"\r\nA 1.2B"}, {1.2f}},
        LayoutCase{"values_carry_over_from_pass_to_pass",
                   {text(" "), repeat(3), fixed(4, 1), end_repeat(), text("C")}, {"\r\n 1.2 0.5"}, {1.2f, 0.5f}},
        LayoutCase{"eighty_columns_show_seventy_nine",
                   {text(forty_blanks), text(forty_x)}, {"\r\n" + blanks(39) + forty_x}}),
    case_name<LayoutCase>);
// clang-format on

// What the tables' static_assert and the writer's walk rely on: which
// end_repeat closes each repeat, and whether every group is balanced.
struct GroupCase {
    const char* name;
    std::vector<Item> layout;
    bool well_formed;
    // For a repeat that is never closed, group_end gives the size of the layout: repeat(2),
    // text("a") gives 2. The malformed cases depend on this as much as on well_formed being false.
    std::vector<std::size_t> ends;  // group_end of each repeat, in order
};

void PrintTo(const GroupCase& c, std::ostream* os) { *os << c.name; }

class Groups : public ::testing::TestWithParam<GroupCase> {};

// Asks for group_end on malformed layouts too, so it has to come to an end without a matching
// end_repeat.
TEST_P(Groups, CloseWhereTheyEnd) {
    const Layout layout = GetParam().layout;
    EXPECT_EQ(well_formed(layout), GetParam().well_formed);
    std::vector<std::size_t> ends;
    // Collects in layout order, so an outer group comes before the groups inside it: two nested
    // repeats around one text give 4, then 3.
    for (std::size_t i = 0; i < layout.size(); ++i)
        if (layout[i].kind == Item::Kind::repeat) ends.push_back(group_end(layout, i));
    EXPECT_EQ(ends, GetParam().ends);
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Layout, Groups,
    ::testing::Values(
        // Well formed: no group at all, or groups of any items, side by side
        // and nested to any depth.
        GroupCase{"no_groups", {text("a")}, true, {}},
        GroupCase{"empty_layout", {}, true, {}},
        GroupCase{"items_of_every_kind_without_groups", {record_end(), skip(3), text("a"), fixed(4, 1)}, true, {}},
        GroupCase{"closed_group", {repeat(2), text("a"), end_repeat()}, true, {2}},
        GroupCase{"group_of_every_kind_of_item_between_items",
                  {text(" "), repeat(2), skip(1), fixed(4, 1), record_end(), end_repeat(), text("b")}, true, {5}},
        GroupCase{"groups_side_by_side", {repeat(1), end_repeat(), repeat(1), end_repeat()}, true, {1, 3}},
        GroupCase{"nested_groups", {repeat(2), repeat(3), text("a"), end_repeat(), end_repeat()}, true, {4, 3}},
        GroupCase{"groups_three_deep",
                  {repeat(2), repeat(2), repeat(2), text("a"), end_repeat(), end_repeat(), end_repeat()}, true,
                  {6, 5, 4}},
        GroupCase{"groups_side_by_side_inside_a_group",
                  {repeat(2), repeat(2), end_repeat(), repeat(3), text("a"), end_repeat(), end_repeat()}, true,
                  {6, 2, 5}},
        GroupCase{"repeat_never_closed", {repeat(2), text("a")}, false, {2}},
        GroupCase{"nested_groups_with_one_end_repeat", {repeat(2), repeat(3), end_repeat()}, false, {3, 2}},
        GroupCase{"second_group_never_closed", {repeat(2), end_repeat(), repeat(3)}, false, {1, 3}},
        // The depth is back at 0 at the end all the same.
        GroupCase{"end_repeat_before_its_repeat", {end_repeat(), repeat(2), text("a")}, false, {3}},
        GroupCase{"one_end_repeat_too_many", {repeat(2), end_repeat(), end_repeat()}, false, {1}}),
    case_name<GroupCase>);
// clang-format on

TEST_F(Writer, ListStatementWritesAControlBlankThenTheItemsAsTheyAre) {
    // The writer supplies the control blank itself, so this blank is an item in column 2 and is
    // shown. In a formatted statement a leading text(" ") would be used up as the control column.
    const std::string_view blank[] = {" "};
    ASSERT_EQ(writer.write_list(blank), STATUS_OK);
    const std::string_view words[] = {"ab", "cd"};
    ASSERT_EQ(writer.write_list(words), STATUS_OK);
    EXPECT_EQ(writes(), (Writes{"\r\n ", "\r\nabcd"}));
}

TEST_F(Writer, ListStatementBreaksBeforeAnItemEndingBeyondColumn81) {
    const std::string fits(79, 'a');
    // The control blank is column 1, so the 79 characters of the first item fill columns 2 to 80.
    const std::string_view items[] = {fits, "b", "c"};  // "b" ends in column 81, "c" would not fit
    ASSERT_EQ(writer.write_list(items), STATUS_OK);
    EXPECT_EQ(writes(), (Writes{"\r\n" + fits + "b", "\r\nc"}));

    // The break begins a new record number: refusing the second hand-over
    // of the next statement reports record 4.
    fake::state().refuse_write = 4;
    // Record numbers run on from one statement to the next: the first call wrote records 1 and 2,
    // this one writes 3 and is refused at 4. Position 2 is the control column plus "c".
    EXPECT_NE(writer.write_list(items), STATUS_OK);
    EXPECT_EQ(writer.fault().record, 4u);
    EXPECT_EQ(writer.fault().position, 2u);
}

TEST_F(Writer, InterruptStopsAStatementAtTheEndOfTheRecordUnderWay) {
    const std::string fits(79, 'a');
    const std::string_view items[] = {fits, "b", "c"};
    // The interrupt arrives during the first hand-over. That record still goes out whole, and "c",
    // which needs a second record, is not written.
    fake::state().interrupt_at_write = 1;
    EXPECT_EQ(writer.write_list(items), STATUS_INTERRUPTED);
    EXPECT_EQ(writes(), Writes{"\r\n" + fits + "b"});

    // The interrupt is still pending in the fake, so this statement also stops after its first
    // record, before " y".
    const Item layout[] = {text(" x"), record_end(), text(" y")};
    EXPECT_EQ(writer.write_formatted(layout), STATUS_INTERRUPTED);
    EXPECT_EQ(writes(), (Writes{"\r\n" + fits + "b", "\r\nx"})) << "each statement writes its first record";

    // The status is the statement's own: with no interrupt pending, the
    // next one of either kind goes through.
    fake::state().interrupted = false;
    EXPECT_EQ(writer.write_formatted(layout), STATUS_OK);
    // Refused hand-overs are counted along with the others, so the number is taken from the log's
    // size: four are logged by now, and the fifth is refused.
    fake::state().refuse_write = writes().size() + 1;
    EXPECT_EQ(writer.write_formatted(layout), STATUS_WRITE_FAILED);
    EXPECT_EQ(writer.write_list(items), STATUS_OK);
    // The refusal two statements back does not carry over: the list statement and the close each
    // report their own outcome.
    EXPECT_EQ(writer.close(), STATUS_OK);
    EXPECT_EQ(writes().back(), "\r\n");
}

// Where a list statement breaks its records: before an item that would end
// beyond column 81, whatever the first item was, and never before the first.
struct ListCase {
    const char* name;
    std::vector<std::string> items;
    Writes expected;
};

void PrintTo(const ListCase& c, std::ostream* os) { *os << c.name; }

class Lists : public Writer, public ::testing::WithParamInterface<ListCase> {};

// The control blank takes column 1, so 80 characters of items reach column 81. "a" and 79 b's fit
// in one record; with 80 b's the second item would end in column 82 and begins a new record. The
// same limit holds after a break, where "b" and 79 c's fill the record and "d" starts the next.
TEST_P(Lists, BreakBeforeAnItemEndingBeyondColumn81) {
    // The views point into the strings of the test parameter, which outlives the statement.
    const std::vector<std::string_view> items(GetParam().items.begin(), GetParam().items.end());
    ASSERT_EQ(writer.write_list(items), STATUS_OK);
    EXPECT_EQ(writes(), GetParam().expected);
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Items, Lists,
    ::testing::Values(
        ListCase{"no_items_is_a_record_of_the_control_blank", {}, {"\r\n"}},
        ListCase{"one_character_then_an_item_to_column_81", {"a", std::string(79, 'b')},
                 {"\r\na" + std::string(79, 'b')}},
        ListCase{"one_character_then_an_item_beyond_column_81", {"a", std::string(80, 'b')},
                 {"\r\na", "\r\n" + std::string(80, 'b')}},
        ListCase{"record_after_a_break_also_fills_to_column_81",
                 {std::string(80, 'a'), "b", std::string(79, 'c'), "d"},
                 {"\r\n" + std::string(80, 'a'), "\r\nb" + std::string(79, 'c'), "\r\nd"}}),
    case_name<ListCase>);
// clang-format on

TEST_F(Writer, ListStatementPutsALongFirstItemInTheFirstRecord) {
    // Ends in column 101, well beyond 81. Breaking before a first item would leave an empty record
    // and gain no room, so it goes out whole where it stands.
    const std::string long_item(100, 'a');
    const std::string_view items[] = {long_item};
    ASSERT_EQ(writer.write_list(items), STATUS_OK);
    EXPECT_EQ(writes(), Writes{"\r\n" + long_item}) << "no empty record before it";

    // After a first item of one character, it does go to a new record.
    fake::reset();
    const std::string_view after_one[] = {"a", long_item};
    ASSERT_EQ(writer.write_list(after_one), STATUS_OK);
    EXPECT_EQ(writes(), (Writes{"\r\na", "\r\n" + long_item}));
}

// CR LF and 300 characters make 302 bytes, so the record takes two hand-overs: a full buffer of
// 256 bytes, then the remaining 46. Joining the two shows that the second has no CR LF of its own
// and that nothing is lost at the seam.
TEST_F(Writer, RecordLongerThanTheBufferComesOutWhole) {
    const std::string long_text(300, 'z');
    const Item layout[] = {text(" "), text(long_text)};
    ASSERT_EQ(writer.write_formatted(layout), STATUS_OK);
    ASSERT_EQ(writes().size(), 2u);
    EXPECT_EQ(writes()[0].size(), RecordWriter::BUFFER_SIZE);
    EXPECT_EQ(writes()[0] + writes()[1], "\r\n" + long_text);
}

TEST_F(Writer, RecordThatFillsTheBufferIsHandedOverOnceAndTheStatementGoesOn) {
    // Its CR LF and 254 characters fill the buffer as the record ends.
    const std::string fills = " " + std::string(RecordWriter::BUFFER_SIZE - 2, 'z');
    // The leading blank of the first text is the control column and takes no room in the buffer.
    // The buffer is therefore exactly full when record_end comes, and must not be handed over a
    // second time, empty.
    const Item layout[] = {text(fills), record_end(), text(" y")};
    ASSERT_EQ(writer.write_formatted(layout), STATUS_OK);
    EXPECT_EQ(writes(), (Writes{"\r\n" + fills.substr(1), "\r\ny"}));
}

TEST_F(Writer, RefusedHandOverReportsRecordAndColumnReached) {
    // The hand-over to refuse, and the record and column the fault should then report.
    struct Case {
        std::size_t refuse;
        std::uint32_t record, position;
    };
    const std::string long_text(300, 'z');
    const Item layout[] = {record_end(), skip(3), text("ab"), record_end(), text(" "), text(long_text)};
    // Hand-over 1 is the empty first record, at position 0. The second holds skip(3) and "ab",
    // five columns. Record 3 is split by the buffer: 254 characters and the control column make
    // 255 at the first part, 300 and the control column make 301 at the second.
    for (const Case c : {Case{1, 1, 0}, Case{2, 2, 5}, Case{3, 3, 255}, Case{4, 3, 301}}) {
        SCOPED_TRACE(c.refuse);
        fake::reset().refuse_write = c.refuse;
        // A writer of its own for each case, so that its record numbers start from 1.
        RecordWriter w;
        EXPECT_EQ(w.write_formatted(layout), STATUS_WRITE_FAILED);
        EXPECT_EQ(w.fault().record, c.record);
        EXPECT_EQ(w.fault().position, c.position);
        EXPECT_EQ(w.fault().error, 28u);
        EXPECT_EQ(writes().size(), c.refuse) << "the statement stops at the refusal";
        // One hand-over is refused, by its number; the close makes the next one, which goes
        // through.
        EXPECT_EQ(w.close(), STATUS_OK) << "the close that follows says how it went itself";
    }
}

TEST_F(Writer, StatementAfterARefusedOneBeginsItsOwnRecord) {
    // Each statement refused as the buffer fills in the middle of a record,
    // then one of the other kind.
    const std::string long_text(300, 'z');
    const Item cut_short[] = {text(" "), text(long_text)};
    const std::string_view long_item[] = {long_text};
    const std::string_view short_item[] = {"ab"};
    const Item next[] = {text(" cd"), skip(2), text("e")};
    // The refused hand-over is logged as an empty string and counts as number 1, the short list is
    // number 2, so the refusal set next falls on number 3.
    fake::state().refuse_write = 1;
    ASSERT_EQ(writer.write_formatted(cut_short), STATUS_WRITE_FAILED);
    ASSERT_EQ(writer.write_list(short_item), STATUS_OK);
    fake::state().refuse_write = 3;
    ASSERT_EQ(writer.write_list(long_item), STATUS_WRITE_FAILED);
    ASSERT_EQ(writer.write_formatted(next), STATUS_OK);
    // No z appears after either refusal: what was left of the broken record is dropped, and the
    // next statement opens with its own CR LF.
    EXPECT_EQ(writes(), (Writes{"", "\r\nab", "", "\r\ncd  e"}));
}

// Both statements still have a record to write when the interrupt stops them; the 80 characters of
// the first list item reach column 81, which leaves "b" for the next record. A caller that checks
// for STATUS_OK alone must therefore not take them as complete.
TEST_F(Writer, StatementThatAnInterruptStopsIsNoSuccess) {
    const Item layout[] = {text(" x"), record_end(), text(" y")};
    const std::string fills(80, 'a');
    const std::string_view items[] = {fills, "b"};
    fake::state().interrupt_at_write = 1;
    EXPECT_NE(writer.write_formatted(layout), STATUS_OK);
    EXPECT_NE(writer.write_list(items), STATUS_OK);
}

TEST_F(Writer, CloseEndsTheLineOnlyIfSomethingWasWritten) {
    EXPECT_EQ(writer.close(), STATUS_OK);
    EXPECT_TRUE(writes().empty());

    RecordWriter used;
    // An empty layout still writes one empty record, which is enough for the close to owe a final
    // line end. The second close finds it done and adds nothing.
    ASSERT_EQ(used.write_formatted({}), STATUS_OK);
    EXPECT_EQ(used.close(), STATUS_OK);
    EXPECT_EQ(used.close(), STATUS_OK);
    EXPECT_EQ(writes(), (Writes{"\r\n", "\r\n"}));
}

// Hand-over 1 is the record, hand-over 2 the line end of the first close. Three closes show both
// whether a line end is tried again and that it does not go out twice.
TEST_F(Writer, CloseCutShortByAnInterruptIsTriedAgainByTheNextClose) {
    struct Case {
        const char* name;
        bool interrupt, refused;
        Status first;     // what the first close says
        Writes expected;  // after three closes
    };
    // Both refused cases fail with the same error, so the pending interrupt decides whether the
    // next close tries again. A line end that got out before the interrupt was noticed is not
    // repeated, though that close reports STATUS_INTERRUPTED.
    for (const Case& c :
         {Case{"interrupt_once_the_line_end_is_out", true, false, STATUS_INTERRUPTED, {"\r\n", "\r\n"}},
          Case{"interrupt_that_cuts_the_line_end_short", true, true, STATUS_INTERRUPTED, {"\r\n", "", "\r\n"}},
          Case{"refused_without_an_interrupt", false, true, STATUS_WRITE_FAILED, {"\r\n", ""}}}) {
        SCOPED_TRACE(c.name);
        fake::reset();
        RecordWriter w;
        ASSERT_EQ(w.write_formatted({}), STATUS_OK);
        if (c.interrupt) fake::state().interrupt_at_write = 2;
        if (c.refused) {
            fake::state().refuse_write = 2;
            fake::state().refusal = 4;  // EINTR
        }
        EXPECT_EQ(w.close(), c.first);
        (void)w.close();
        (void)w.close();
        EXPECT_EQ(writes(), c.expected);
    }
}

// The line end of a close belongs to no new record, so the fault names the last record written:
// number 1, at position 3 for the control column and "ab".
TEST_F(Writer, RefusedCloseKeepsTheLastRecordNumber) {
    const Item layout[] = {text(" ab")};
    ASSERT_EQ(writer.write_formatted(layout), STATUS_OK);
    fake::state().refuse_write = 2;
    EXPECT_EQ(writer.close(), STATUS_WRITE_FAILED);
    EXPECT_EQ(writer.fault().record, 1u);
    EXPECT_EQ(writer.fault().position, 3u);
}

}  // namespace
