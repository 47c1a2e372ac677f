// What the program shows: its screens as the reader sees them, one string per
// hand-over to the console, and its failure diagnostic line by line.
#pragma once

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace screens {

using Writes = std::vector<std::string>;

inline std::string blanks(std::size_t n) { return std::string(n, ' '); }

// The notice as the reader sees it: each line is its lead of blanks, counted
// from the control column, then the text, padded to 80 columns.
inline Writes notice_writes() {
    struct Line {
        std::size_t lead;
        const char* text;
    };
    static const Line lines[] = {
        {80, ""},
        {34, "LEGAL NOTICE"},
        {80, ""},
        {6, "Neither Kestrond, officers, trustees, or staff of Kestrond, nor any person"},
        {1, "acting on behalf of Kestrond:"},
        {6, "a.  Makes any warranty or representation, expressed or implied, with"},
        {10, "respect to the accuracy, completeness,or usefulness of the information"},
        {10, "contained in this product, or that the use of any information,"},
        {10, "apparatus, software, method, or process disclosed in this product may"},
        {10, "not infringe privately owned rights; or"},
        {6, "b.  Assumes any liability with respect to the use of, or for damages"},
        {10, "resulting from the use of, any information, apparatus, software,"},
        {10, "method, or process disclosed in this product."},
        {6, "Reference to trade names or specific commercial products, commodities, or"},
        {1, "services in this product does not reprewent nor constitute an endorsement,"},
        {1, "recommendation, or favoring by Kestrond of the specific commercial product,"},
        {1, "commodity, or service."},
    };
    Writes writes;
    for (const Line& line : lines) {
        std::string record = blanks(line.lead) + line.text;
        record.resize(80, ' ');
        writes.push_back("\r\n" + record.substr(1));
    }
    writes.push_back("\r\n");
    writes.push_back("\r\n" + blanks(14) + "****** WAITING 10 SEC .... ******");
    writes.push_back("\r\n" + blanks(79));
    return writes;
}

inline Writes banner_writes() {
    const std::string rule = "\r\n" + blanks(14) + std::string(50, '*');
    return {"\r\n", "\r\n", "\r\n",
            "\r\n", rule,   "\r\n" + blanks(14) + "VELLIRAN MULTIZONE SIMULATION MODEL - VERSION  1.2",
            rule};
}

inline Writes operator+(Writes a, const Writes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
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
