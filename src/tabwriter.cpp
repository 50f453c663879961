#include "tabwriter.hpp"

#include <algorithm>
#include <cctype>

#include "text.hpp"

namespace qz {

namespace {

constexpr size_t cellGap = 3;

// Length of an SGR sequence (ESC "[" digits and ";" then "m") at text[i], or 0.
size_t sgrLength(std::string_view text, size_t i) {
  if (text[i] != '\x1b' || i + 1 >= text.size() || text[i + 1] != '[') return 0;
  size_t j = i + 2;
  while (j < text.size() && (std::isdigit(static_cast<unsigned char>(text[j])) || text[j] == ';')) {
    ++j;
  }
  return j < text.size() && text[j] == 'm' ? j + 1 - i : 0;
}

}  // namespace

size_t displayWidth(std::string_view text) {
  size_t width = 0;
  for (size_t i = 0; i < text.size();) {
    if (size_t sgr = sgrLength(text, i)) {
      i += sgr;
      continue;
    }
    size_t len = 1;
    decodeRune(text, i, len);
    i += len;
    ++width;
  }
  return width;
}

void TabWriter::write(std::string_view text) {
  for (char ch : text) {
    if (!rowOpen_) {
      rows_.emplace_back(1);
      rowOpen_ = true;
    }
    if (ch == '\t') {
      rows_.back().emplace_back();
    } else if (ch == '\n') {
      rowOpen_ = false;
    } else {
      rows_.back().back() += ch;
    }
  }
}

std::string TabWriter::flush() {
  // Only tab-ended cells count towards a column's width.
  std::vector<size_t> widths;
  for (const auto& row : rows_) {
    for (size_t col = 0; col + 1 < row.size(); ++col) {
      if (widths.size() <= col) widths.resize(col + 1, 0);
      widths[col] = std::max(widths[col], displayWidth(row[col]));
    }
  }
  std::string out;
  for (size_t r = 0; r < rows_.size(); ++r) {
    const auto& row = rows_[r];
    for (size_t col = 0; col < row.size(); ++col) {
      out += row[col];
      if (col + 1 < row.size()) {
        out.append(widths[col] + cellGap - displayWidth(row[col]), ' ');
      }
    }
    // The last row has its line feed only when one was written.
    if (r + 1 < rows_.size() || !rowOpen_) out += '\n';
  }
  rows_.clear();
  rowOpen_ = false;
  return out;
}

}  // namespace qz
