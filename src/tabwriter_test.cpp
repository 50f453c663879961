#include "tabwriter.hpp"

#include <gtest/gtest.h>

namespace qz {
namespace {

std::string aligned(std::string_view text) {
  TabWriter w;
  w.write(text);
  return w.flush();
}

TEST(TabWriter, WidensTabEndedCellsToTheWidestPlusThree) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"", ""},
      {"a\tb\n", "a   b\n"},
      {"ID\tNAME\nlonger\tx\n", "ID       NAME\nlonger   x\n"},
      // The last cell is never widened and no tab reaches the output.
      {"a\tbb\tc\nddd\te\tffffff\n", "a     bb   c\nddd   e    ffffff\n"},
      // Widths count code points, not bytes.
      {"é\tx\nab\ty\n", "é    x\nab   y\n"},
      // Rows with fewer cells still line up with the columns they have.
      {"a\nbbbb\tc\n", "a\nbbbb   c\n"},
      // Text written in pieces, without a final line feed.
      {"x\ty", "x   y"},
  };
  for (const auto& c : cases) EXPECT_EQ(aligned(c.in), c.want) << c.in;
}

TEST(TabWriter, ColourSequencesTakeNoWidth) {
  const std::string dimHeader = "\x1b[2mID\tTIME\x1b[0m\n";
  const std::string out = aligned(dimHeader + "12345\tMar 7\n");
  EXPECT_EQ(out, "\x1b[2mID" + std::string(6, ' ') + "TIME\x1b[0m\n12345   Mar 7\n");
  EXPECT_EQ(displayWidth("\x1b[32m200\x1b[0m\x1b[2m 5 ms\x1b[0m"), 8u);
  // A lone escape that starts no colour sequence still counts as one.
  EXPECT_EQ(displayWidth("\x1b"), 1u);
}

TEST(TabWriter, FlushEmptiesTheWriter) {
  TabWriter w;
  w.write("long cell\tx\n");
  EXPECT_EQ(w.flush(), "long cell   x\n");
  w.write("a\tb\n");
  EXPECT_EQ(w.flush(), "a   b\n");
}

}  // namespace
}  // namespace qz
