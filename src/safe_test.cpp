/*
 * Checks what is escaped, in one-line and block mode, and that text needing no change is neither
 * copied nor allocated. For the second, the global operator new is replaced by one that counts
 * while a flag is on; a test zeroes the count, raises the flag around the code it measures, and
 * lowers it before checking.
 */
#include "safe.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <new>

// Every allocation of the test's own thread is counted while counting is on.
namespace {
thread_local bool counting = false;
thread_local size_t allocations = 0;
}  // namespace

void* operator new(std::size_t n) {
  if (counting) ++allocations;
  // malloc(0) may return null, which would be taken for a failure, so at least one byte is asked
  // for.
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t n) {
  // Goes through the single-object form, so an array is counted too, and just once.
  return ::operator new(n);
}
void operator delete(void* p) noexcept {
  std::free(p);
}
void operator delete[](void* p) noexcept {
  std::free(p);
}
// The sized forms are replaced as well, so that memory from malloc goes back through free
// whichever form is called.
void operator delete(void* p, std::size_t) noexcept {
  std::free(p);
}
void operator delete[](void* p, std::size_t) noexcept {
  std::free(p);
}

namespace qz {
namespace {

struct SanitizeCase {
  const char* name;
  std::string in;
  std::string line;   // safe
  std::string block;  // safeBlock
};

TEST(Sanitize, Table) {
  // F4 90 80 80 would decode to U+110000, past the last code point U+10FFFF, so each of its four
  // bytes becomes its own U+FFFD.
  const std::string kFour = "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD";
  const SanitizeCase cases[] = {
      {"empty", "", "", ""},
      {"ascii", "POST /hooks?a=1", "POST /hooks?a=1", "POST /hooks?a=1"},
      {"printable non-ascii", "caf\xC3\xA9 \xF0\x9F\x9A\x80", "caf\xC3\xA9 \xF0\x9F\x9A\x80",
       "caf\xC3\xA9 \xF0\x9F\x9A\x80"},
      {"line feed", "a\nb", "a\\x0ab", "a\nb"},
      {"crlf", "a\r\nb", "a\\x0d\\x0ab", "a\\x0d\nb"},
      {"tab", "a\tb", "a\\x09b", "a\tb"},
      {"colour sequence", "\x1b[31mred", "\\x1b[31mred", "\\x1b[31mred"},
      {"delete", "\x7f", "\\x7f", "\\x7f"},
      {"C1 control as code point", "\xC2\x85", "\\x85", "\\x85"},
      {"rlo", "\xE2\x80\xAE", "\\u202e", "\\u202e"},
      {"isolate", "\xE2\x81\xA6x\xE2\x81\xA9", "\\u2066x\\u2069", "\\u2066x\\u2069"},
      {"rlm passes", "\xE2\x80\x8F", "\xE2\x80\x8F", "\xE2\x80\x8F"},
      {"line separator passes", "\xE2\x80\xA8", "\xE2\x80\xA8", "\xE2\x80\xA8"},
      {"invalid byte then escape", "\xFF\x1b", "\xEF\xBF\xBD\\x1b", "\xEF\xBF\xBD\\x1b"},
      {"existing replacement char", "\xEF\xBF\xBD", "\xEF\xBF\xBD", "\xEF\xBF\xBD"},
      {"truncated sequence", "\xE2\x80", "\xEF\xBF\xBD\xEF\xBF\xBD", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"overlong", "\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"surrogate", "\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD",
       "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"above max", "\xF4\x90\x80\x80", kFour, kFour},
      {"nul", std::string("a\0b", 3), "a\\x00b", "a\\x00b"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(safe(c.in).view(), c.line) << c.name;
    EXPECT_EQ(safeBlock(c.in).view(), c.block) << c.name;
  }
}

TEST(Sanitize, UnsafeRuneBoundaries) {
  // Both ends of each escaped range; the next list holds the neighbours just outside them, and
  // code points that pass, such as U+200E.
  for (int32_t r : {0x00, 0x1F, 0x7F, 0x80, 0x9F, 0x202A, 0x202E, 0x2066, 0x2069}) {
    EXPECT_TRUE(unsafeRune(r)) << r;
  }
  for (int32_t r : {0x20, 0x7E, 0xA0, 0x2029, 0x202F, 0x2065, 0x206A, 0x200E, 0xFFFD}) {
    EXPECT_FALSE(unsafeRune(r)) << r;
  }
}

// Text that needs no change comes back as the input itself: no copy, no allocation.
TEST(Sanitize, CleanTextIsNeitherCopiedNorAllocated) {
  // The tab makes this text clean in block mode only, so it is not tried with block false.
  const std::string clean = "POST /webhooks/stripe?attempt=2 caf\xC3\xA9 \xF0\x9F\x9A\x80\tend";
  // Long enough that its rebuilt form does not fit a string's internal buffer; a short one could
  // be rebuilt without allocating.
  const std::string dirty = "POST /webhooks/stripe?attempt=2 \x1b[2J and more text after it";
  struct Case {
    const std::string* text;
    bool block;
    bool rebuilt;
  } cases[] = {{&clean, true, false}, {&dirty, true, true}, {&dirty, false, true}};
  for (const auto& c : cases) {
    allocations = 0;
    counting = true;
    const char* data = nullptr;
    {
      SafeText t = sanitize(*c.text, c.block);
      // Kept for its address alone: once t is gone, a rebuilt text's pointer dangles and must not
      // be read.
      data = t.view().data();
    }
    // Off before the checks, whose own messages may allocate.
    counting = false;
    EXPECT_EQ(data == c.text->data(), !c.rebuilt) << *c.text;
    EXPECT_EQ(allocations == 0, !c.rebuilt) << *c.text << ": " << allocations << " allocations";
  }
  // The same through the one-line and block helpers, and joined into a line.
  std::string line = "> ";
  // The finished line has 2 + 20 + 13 = 35 characters, so the appends counted below never grow it.
  line.reserve(64);
  allocations = 0;
  counting = true;
  line += safe("a plain header value");
  line += safeBlock("body line one");
  counting = false;
  EXPECT_EQ(allocations, 0u);
  EXPECT_EQ(line, "> a plain header valuebody line one");
}

TEST(Sanitize, FastPathAppendsUnchanged) {
  std::string out = "x";
  appendSanitized(out, "plain text", false);
  EXPECT_EQ(out, "xplain text");
  EXPECT_TRUE(isSafe("tab\there", true));
  EXPECT_FALSE(isSafe("tab\there", false));
}

}  // namespace
}  // namespace qz
