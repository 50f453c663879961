#pragma once
// The column-aligning writer of the listings: rows are held until flush, then every
// tab-ended cell is padded to the widest cell of its column plus three spaces.

#include <string>
#include <string_view>
#include <vector>

namespace qz {

class TabWriter {
 public:
  // Adds text; a tab ends a cell and a line feed ends a row.
  void write(std::string_view text);
  // The aligned text of every row written so far (tabs replaced by padding); clears the
  // writer. A row's last cell (after its last tab) is written as it stands.
  std::string flush();

 private:
  std::vector<std::vector<std::string>> rows_;  // a row's cells; the last is unwidened
  bool rowOpen_ = false;
};

// The width a cell shows on a terminal: code points, with SGR colour sequences taking none.
size_t displayWidth(std::string_view text);

}  // namespace qz
