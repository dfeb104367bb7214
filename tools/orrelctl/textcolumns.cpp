/*
 * Collects indented lines of cells and text lines in order and renders them with aligned columns.
 */
#include "textcolumns.h"

#include <algorithm>

void TextColumns::add(const std::string& indent, std::vector<std::string> cells) {
    lines.push_back(Line{indent, std::move(cells)});
}

void TextColumns::addText(const std::string& line) {
    lines.push_back(Line{line, {}});
}

// In two passes: the first takes each column's widest cell, skipping each line's last cell and
// text lines, which have no cells; the second pads every other cell to its width plus two spaces,
// so "a","bbb" over "cc","d" gives "a   bbb" and "cc  d". Trailing spaces are trimmed, so an empty
// last cell leaves none.
std::string TextColumns::str() const {
    std::vector<size_t> widths;
    for (const Line& line : lines) {
        if (line.cells.size() > widths.size()) {
            widths.resize(line.cells.size());
        }
        for (size_t c = 0; c + 1 < line.cells.size(); ++c) {
            widths[c] = std::max(widths[c], line.cells[c].size());
        }
    }
    std::string out;
    for (const Line& line : lines) {
        std::string text = line.indent;
        for (size_t c = 0; c < line.cells.size(); ++c) {
            text += line.cells[c];
            if (c + 1 < line.cells.size()) {
                text += std::string(widths[c] - line.cells[c].size() + 2, ' ');
            }
        }
        while (!text.empty() && text.back() == ' ') {
            text.pop_back();
        }
        out += text + "\n";
    }
    return out;
}
