// A Layout is the table of edit items that one formatted output statement
// walks. Screens are written as constexpr tables of these items, so the shape
// of every line is visible in the source and checked when the program is built.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

struct Item {
    enum class Kind : std::uint8_t { text, skip, repeat, end_repeat, fixed, record_end };

    Kind kind;
    std::string_view chars{};    // text: the characters placed
    std::uint16_t count = 0;     // skip: columns passed; repeat: times; fixed: field width
    std::uint16_t decimals = 0;  // fixed: digits after the point
};

using Layout = std::span<const Item>;

// Place the characters of s at the current column.
constexpr Item text(std::string_view s) { return {Item::Kind::text, s}; }
// Advance the current column by n without placing anything.
constexpr Item skip(std::uint16_t n) { return {Item::Kind::skip, {}, n}; }
// The items up to the matching end_repeat(), n times in a row.
constexpr Item repeat(std::uint16_t n) { return {Item::Kind::repeat, {}, n}; }
constexpr Item end_repeat() { return {Item::Kind::end_repeat}; }
// The next value as a fixed-point field w wide with d digits after the point.
constexpr Item fixed(std::uint16_t w, std::uint16_t d) { return {Item::Kind::fixed, {}, w, d}; }
// End the current record and begin a new one.
constexpr Item record_end() { return {Item::Kind::record_end}; }

// Index of the end_repeat() that closes the group opened at layout[open],
// or layout.size() when the group is never closed.
constexpr std::size_t group_end(Layout layout, std::size_t open) {
    int depth = 0;
    for (std::size_t i = open; i < layout.size(); ++i) {
        if (layout[i].kind == Item::Kind::repeat) ++depth;
        if (layout[i].kind == Item::Kind::end_repeat && --depth == 0) return i;
    }
    return layout.size();
}

// Every repeat is closed and every end_repeat has its repeat: the tables are
// checked with static_assert so the writer can walk them without doubt.
constexpr bool well_formed(Layout layout) {
    int depth = 0;
    for (const Item& item : layout) {
        if (item.kind == Item::Kind::repeat) ++depth;
        if (item.kind == Item::Kind::end_repeat && --depth < 0) return false;
    }
    return depth == 0;
}
