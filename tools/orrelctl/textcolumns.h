#pragma once

#include <string>
#include <vector>

// Lines of cells whose columns line up, for the tool's tables and status view. Each line has its
// own indent; the last cell of a line is neither padded nor counted in its column's width.
class TextColumns {
  public:
    void add(const std::string& indent, std::vector<std::string> cells);
    // A line of its own, outside the columns.
    void addText(const std::string& line);
    std::string str() const;

  private:
    struct Line {
        std::string indent;
        std::vector<std::string> cells;
    };
    std::vector<Line> lines;
};
