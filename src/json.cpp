/*
 * Writes, parses and decodes JSON over Boost.JSON's values. Writing goes through Writer, which
 * appends to one string and leaves strings and numbers to the append functions. Parsing runs the
 * Boost parser with ValueBuilder as its handler; when that refuses a text, parseText retries with
 * lone surrogate escapes replaced, and then lets SyntaxScanner find the words for the error.
 * Reader decodes an object field by field into C++ variables: calls are chained, the first error
 * stops the later ones, and status hands it out at the end, so a caller has to ask for it.
 */
#include "json.hpp"

#include <array>
#include <bit>
#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/value_stack.hpp>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "base64.hpp"
#include "text.hpp"

namespace qz::json {

namespace {

// A view into s, without a copy: it holds only while s lives and is not changed.
std::string_view view(const boost::json::string& s) {
  return {s.data(), s.size()};
}

// ---- writing ----

// Bytes below 0x80 that are copied unchanged into a string literal.
constexpr std::array<bool, 128> kPlainASCII = [] {
  // All entries start false, so the control bytes below 0x20 stay marked for escaping without
  // being named.
  std::array<bool, 128> t{};
  for (int c = 0x20; c < 0x80; ++c) t[c] = true;
  // The quote and the backslash must be escaped in JSON. The other three are legal there, but
  // escaping them keeps the output from closing a tag or opening an entity when it is put inside
  // HTML.
  t['"'] = t['\\'] = t['<'] = t['>'] = t['&'] = false;
  return t;
}();

void appendASCIIEscape(std::string& out, unsigned char b) {
  switch (b) {
    case '"':
      out += "\\\"";
      break;
    case '\\':
      out += "\\\\";
      break;
    case '\n':
      out += "\\n";
      break;
    case '\r':
      out += "\\r";
      break;
    case '\t':
      out += "\\t";
      break;
    default:
      out += "\\u" + hex(b, 4);
  }
}

void appendDecimal(std::string& out, auto n) {
  // The longest 64-bit integers, signed or unsigned, take 20 characters, so to_chars cannot run
  // out of room and its error code is not looked at.
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, n);
  out.append(buf, res.ptr);
}

// Digits d1..dn and exponent e of the shortest decimal that reads back as the same double,
// the value being d1.d2..dn x 10^e.
void appendFixed(std::string& out, std::string_view digits, int exp) {
  int n = static_cast<int>(digits.size());
  // A value below 1 needs -exp - 1 zeros after the point: digits 15 with exp -3 give 0.0015.
  if (exp < 0) {
    out += "0.";
    out.append(static_cast<size_t>(-exp - 1), '0');
    out += digits;
  } else if (exp >= n - 1) {
    // The point would fall at or after the last digit, so zeros fill up and no point is written:
    // digits 15 with exp 3 give 1500.
    out += digits;
    out.append(static_cast<size_t>(exp - (n - 1)), '0');
  } else {
    // The point falls inside the digits: 12345 with exp 2 gives 123.45.
    out += digits.substr(0, exp + 1);
    out += '.';
    out += digits.substr(exp + 1);
  }
}

}  // namespace

// Takes the shortest digits that read back as d from to_chars and lays them out anew, because the
// choice between plain and exponent form follows fixed bounds: plain from 1e-6 up to but not
// including 1e21, as JavaScript prints numbers.
void appendNumber(std::string& out, double d) {
  if (!std::isfinite(d)) {
    out += "null";  // JSON has no form for these
    return;
  }
  char buf[40];
  auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string_view sci(buf, res.ptr);  // [-]d[.ddd]e(+|-)dd[d]
  double a = std::fabs(d);
  if (a != 0 && (a < 1e-6 || a >= 1e21)) {
    // Exponent form with a two-digit exponent trimmed of its leading zero when negative.
    size_t n = sci.size();
    // to_chars writes at least two exponent digits, so 1e-07 is cut to 1e-7 while 1e-10 stays.
    // Positive exponents are 21 or more here and have no leading zero.
    if (n >= 4 && sci[n - 4] == 'e' && sci[n - 3] == '-' && sci[n - 2] == '0') {
      out += sci.substr(0, n - 2);
      out += sci[n - 1];
    } else {
      out += sci;
    }
    return;
  }
  // The sign is written first so that only digits remain for the layout. Negative zero passes here
  // too and comes out as -0.
  if (sci.front() == '-') {
    out += '-';
    sci.remove_prefix(1);
  }
  size_t e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e)) {
    if (c != '.') digits += c;
  }
  int exp = 0;
  // from_chars refuses a leading plus, so that is stepped over, while a minus is left for it to
  // read.
  std::from_chars(sci.data() + e + (sci[e + 1] == '+' ? 2 : 1), sci.data() + sci.size(), exp);
  appendFixed(out, digits, exp);
}

// Separate from appendNumber so that an integer is never turned into a double, which would lose
// digits above 2^53.
void appendInteger(std::string& out, int64_t n) {
  appendDecimal(out, n);
}

namespace {

// Whether none of eight bytes needs escaping: all printable ASCII other than " \ < > &.
// Exact as a whole even though the per-byte tests may flag neighbours of a hit.
bool plainWord(uint64_t w) {
  constexpr uint64_t ones = 0x0101010101010101, high = 0x8080808080808080;
  // The high bit of a byte ends up set when the byte is below n: 0x1F - 0x20 borrows and gives
  // 0xFF, while 0x20 - 0x20 gives 0. A borrow can spill into the next byte, but only from a byte
  // that is itself a hit, so a zero result can be relied on.
  auto hasBelow = [&](uint64_t n) { return (w - ones * n) & ~w & high; };
  auto hasByte = [&](uint64_t c) {
    // The exclusive or turns a byte equal to c into zero, and the subtraction then finds zero
    // bytes.
    uint64_t x = w ^ (ones * c);
    return (x - ones) & ~x & high;
  };
  // Any byte from 0x80 up also counts as not plain, since it has to be decoded. The byte order of
  // the machine does not matter, as only the presence of a hit is asked.
  return !((w & high) | hasBelow(0x20) | hasByte('"') | hasByte('\\') | hasByte('<') |
           hasByte('>') | hasByte('&'));
}

}  // namespace

// Appends s as a quoted literal. Clean stretches are not copied at once: start marks where the
// pending stretch begins, and it is flushed before each escape and at the end, so a string with
// nothing to escape is one append.
void appendString(std::string& out, std::string_view s) {
  out += '"';
  size_t start = 0;  // first byte not yet copied
  for (size_t i = 0; i < s.size();) {
    uint64_t w;
    // memcpy reads the word at any alignment. A word with a hit is not skipped: the loop takes one
    // character the slow way and tries again from the next position, and the last seven bytes or
    // fewer go that way too.
    if (i + 8 <= s.size() && (std::memcpy(&w, s.data() + i, 8), plainWord(w))) {
      i += 8;
      continue;
    }
    auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      if (kPlainASCII[b]) {
        ++i;
        continue;
      }
      out.append(s.data() + start, i - start);
      appendASCIIEscape(out, b);
      // The escaped byte is not part of the next stretch, so start moves past it.
      start = ++i;
      continue;
    }
    size_t len;
    int32_t r = decodeRune(s, i, len);
    // U+2028 and U+2029 are legal in JSON strings, but older JavaScript takes them for line ends
    // inside a literal, so they are escaped.
    if (r >= 0 && r != 0x2028 && r != 0x2029) {
      i += len;
      continue;
    }
    out.append(s.data() + start, i - start);
    // A negative rune means bytes that are not valid UTF-8. They are replaced, so the output is
    // valid whatever s holds.
    out += r < 0 ? "\\ufffd" : (r == 0x2028 ? "\\u2028" : "\\u2029");
    start = i += len;
  }
  out.append(s.data() + start, s.size() - start);
  out += '"';
}

namespace {

// Writes a value by recursion, one call level for each level of nesting. It keeps a reference to
// the caller's string and only appends, so what the string already holds stays.
class Writer {
 public:
  Writer(std::string& out, bool indent) : out_(out), indent_(indent) {}

  void value(const Value& v) {
    switch (v.kind()) {
      case boost::json::kind::null:
        out_ += "null";
        break;
      case boost::json::kind::bool_:
        out_ += v.get_bool() ? "true" : "false";
        break;
      // Signed, unsigned and floating numbers are told apart so that the full 64-bit range is
      // printed exactly.
      case boost::json::kind::int64:
        appendDecimal(out_, v.get_int64());
        break;
      case boost::json::kind::uint64:
        appendDecimal(out_, v.get_uint64());
        break;
      case boost::json::kind::double_:
        appendNumber(out_, v.get_double());
        break;
      case boost::json::kind::string:
        appendString(out_, view(v.get_string()));
        break;
      case boost::json::kind::array:
        array(v.get_array());
        break;
      case boost::json::kind::object:
        object(v.get_object());
        break;
    }
  }

 private:
  void array(const Array& a) {
    container(a, '[', ']', [&](const Value& e) { value(e); });
  }

  void object(const Object& o) {
    container(o, '{', '}', [&](const boost::json::key_value_pair& m) {
      // Keys need the same escaping as string values.
      appendString(out_, std::string_view(m.key().data(), m.key().size()));
      out_ += indent_ ? ": " : ":";
      value(m.value());
    });
  }

  // Elements between open and close, one a line when indented; empty as open+close.
  template <class Range, class WriteOne>
  void container(const Range& r, char open, char close, WriteOne writeOne) {
    out_ += open;
    // Leaving before the first line break keeps an empty container as [] or {} in the indented
    // form too.
    if (r.empty()) {
      out_ += close;
      return;
    }
    ++depth_;
    bool first = true;
    for (const auto& e : r) {
      if (!first) out_ += ',';
      first = false;
      newline();
      writeOne(e);
    }
    // The depth drops before the line break, so the closing bracket lines up with the line that
    // opened the container.
    --depth_;
    newline();
    out_ += close;
  }

  // Does nothing in the compact form, which lets container call it without asking.
  void newline() {
    if (!indent_) return;
    out_ += '\n';
    out_.append(2 * depth_, ' ');
  }

  std::string& out_;
  bool indent_;
  size_t depth_ = 0;
};

}  // namespace

std::string write(const Value& v, bool indent) {
  std::string out;
  Writer(out, indent).value(v);
  return out;
}

// ---- parsing ----

namespace {

// Walks a text byte by byte to name its first syntax error in the words JSON tools
// commonly use ("invalid character 'x' looking for beginning of value"). It only runs after
// the parser has refused a text, so it favours plainness over speed.
class SyntaxScanner {
 public:
  // first: stop at the end of the first value, as a stream decoder does.
  explicit SyntaxScanner(bool first) : first_(first) {}

  // The message for the first error in text, or nullopt when the scanner finds none.
  std::optional<std::string> scan(std::string_view text) {
    // step returns true both for an error and for a finished first value. In the second case err_
    // is empty, and so is the result below.
    for (char c : text) {
      if (step(static_cast<unsigned char>(c))) break;
    }
    if (err_ || done_ || state_ == State::endTop) return err_;
    // The text ended inside a value: a space ends a number, anything else is cut short.
    step(' ');
    // When only the first value is wanted, a text that the added space did not complete is
    // reported as ended, even if the space itself caused an error, as it does after "tru".
    if (first_) {
      if (done_) return std::nullopt;
      return "unexpected end of JSON input";
    }
    // An error set by the added space is kept here. An open string or container takes the space
    // without complaint and gets this message instead.
    if (!err_ && state_ != State::endTop) err_ = "unexpected end of JSON input";
    return err_;
  }

 private:
  // After a 1 to 9, one takes further digits; zero stands for a complete integer part. A digit
  // after a leading 0 therefore ends the number, and 01 fails at the 1.
  enum class State {
    beginValue,
    beginValueOrEmpty,
    beginStringOrEmpty,
    beginString,
    endValue,
    endTop,
    inString,
    inStringEsc,
    inStringEscU,
    neg,
    zero,
    one,
    dot,
    dot0,
    exp,
    expSign,
    exp0,
    literal,
  };
  // What the innermost container waits for once a string or value ends: the colon after a key, a
  // comma or brace after a member's value, or a comma or bracket after an element.
  enum Context : char { objectKey, objectValue, arrayValue };

  static bool isSpace(unsigned char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
  static bool isDigit(unsigned char c) { return c >= '0' && c <= '9'; }

  // Records the message and returns true, so that step can return its result directly. The two
  // quote characters are written by hand because the character stands between single quotes here.
  bool error(unsigned char c, std::string_view context) {
    std::string ch;
    if (c == '\'') {
      ch = "'\\''";
    } else if (c == '"') {
      ch = "'\"'";
    } else {
      std::string r;
      // The byte is shown as the code point of the same number, so of a character with several
      // bytes only the first bad byte is named.
      appendRune(r, c);
      std::string q = quote(r);
      ch = "'" + q.substr(1, q.size() - 2) + "'";
    }
    err_ = "invalid character " + ch + " " + std::string(context);
    return true;
  }

  bool push(unsigned char c, Context ctx, State next) {
    stack_.push_back(ctx);
    // Checked after the push, so exactly maxDepth levels are accepted and the next one fails, the
    // same limit as is given to the parser.
    if (stack_.size() > maxDepth) return error(c, "exceeded max depth");
    state_ = next;
    return false;
  }

  bool startLiteral(std::string_view word) {
    literal_ = word;
    // The first letter has already been read; matching goes on from the second.
    pos_ = 1;
    state_ = State::literal;
    return false;
  }

  // Consumes one byte; true when scanning is over (an error, or the first value ended).
  bool step(unsigned char c) {
    // Returning false means the byte is used up. Going round again means that the state has
    // changed and the new one looks at the same byte: the ] in [12] passes through one and zero to
    // endValue, which closes the array.
    for (;;) {
      switch (state_) {
        case State::beginValueOrEmpty:
          if (isSpace(c)) return false;
          // Only directly after [ may ] stand for a value. After a comma the state is beginValue,
          // so [1,] is refused.
          if (c == ']') {
            state_ = State::endValue;
            return closeContainer();
          }
          state_ = State::beginValue;
          continue;
        case State::beginValue:
          if (isSpace(c)) return false;
          switch (c) {
            case '{':
              return push(c, objectKey, State::beginStringOrEmpty);
            case '[':
              return push(c, arrayValue, State::beginValueOrEmpty);
            case '"':
              state_ = State::inString;
              return false;
            case '-':
              state_ = State::neg;
              return false;
            case '0':
              state_ = State::zero;
              return false;
            case 't':
              return startLiteral("true");
            case 'f':
              return startLiteral("false");
            case 'n':
              return startLiteral("null");
          }
          if (c >= '1' && c <= '9') {
            state_ = State::one;
            return false;
          }
          return error(c, "looking for beginning of value");
        case State::beginStringOrEmpty:
          if (isSpace(c)) return false;
          if (c == '}') {
            stack_.back() = objectValue;
            state_ = State::endValue;
            return closeContainer();
          }
          state_ = State::beginString;
          continue;
        // Entered directly after a comma, where a closing brace is not accepted, so {"a":1,} is
        // refused.
        case State::beginString:
          if (isSpace(c)) return false;
          if (c == '"') {
            state_ = State::inString;
            return false;
          }
          return error(c, "looking for beginning of object key string");
        case State::endValue:
          // No container is open, so a top-level string, number or literal has ended, and c is the
          // byte after it.
          if (stack_.empty()) {
            if (first_) return done_ = true;
            state_ = State::endTop;
            continue;
          }
          if (isSpace(c)) return false;
          // A key and a string value both end here. Only the context on the stack says which it
          // was and what may follow.
          switch (stack_.back()) {
            case objectKey:
              if (c != ':') return error(c, "after object key");
              stack_.back() = objectValue;
              state_ = State::beginValue;
              return false;
            case objectValue:
              if (c == ',') {
                stack_.back() = objectKey;
                state_ = State::beginString;
                return false;
              }
              if (c != '}') return error(c, "after object key:value pair");
              return closeContainer();
            case arrayValue:
              if (c == ',') {
                state_ = State::beginValue;
                return false;
              }
              if (c != ']') return error(c, "after array element");
              return closeContainer();
          }
          return false;
        case State::endTop:
          if (!isSpace(c)) return error(c, "after top-level value");
          return false;
        case State::inString:
          if (c == '"') {
            state_ = State::endValue;
          } else if (c == '\\') {
            state_ = State::inStringEsc;
          } else if (c < 0x20) {
            return error(c, "in string literal");
          }
          return false;
        case State::inStringEsc:
          if (c == 'u') {
            pos_ = 0;
            state_ = State::inStringEscU;
            return false;
          }
          if (std::string_view("bfnrt\\/\"").find(static_cast<char>(c)) == std::string_view::npos) {
            return error(c, "in string escape code");
          }
          state_ = State::inString;
          return false;
        case State::inStringEscU:
          if (!std::isxdigit(c)) return error(c, "in \\u hexadecimal character escape");
          // pos_ counts the hexadecimal digits here and the letters of a literal elsewhere; the
          // two uses never overlap.
          if (++pos_ == 4) state_ = State::inString;
          return false;
        case State::neg:
          if (c == '0') {
            state_ = State::zero;
          } else if (c >= '1' && c <= '9') {
            state_ = State::one;
          } else {
            return error(c, "in numeric literal");
          }
          return false;
        case State::one:
          if (isDigit(c)) return false;
          state_ = State::zero;
          continue;
        case State::zero:
          if (c == '.') {
            state_ = State::dot;
            return false;
          }
          if (c == 'e' || c == 'E') {
            state_ = State::exp;
            return false;
          }
          state_ = State::endValue;
          continue;
        case State::dot:
          if (!isDigit(c)) return error(c, "after decimal point in numeric literal");
          state_ = State::dot0;
          return false;
        case State::dot0:
          if (isDigit(c)) return false;
          if (c == 'e' || c == 'E') {
            state_ = State::exp;
            return false;
          }
          state_ = State::endValue;
          continue;
        case State::exp:
          // The sign is optional. Without one, the same byte is looked at again as the first
          // digit.
          state_ = State::expSign;
          if (c == '+' || c == '-') return false;
          continue;
        case State::expSign:
          if (!isDigit(c)) return error(c, "in exponent of numeric literal");
          state_ = State::exp0;
          return false;
        case State::exp0:
          if (isDigit(c)) return false;
          state_ = State::endValue;
          continue;
        case State::literal:
          if (c != static_cast<unsigned char>(literal_[pos_])) {
            return error(
                c, "in literal " + std::string(literal_) + " (expecting '" + literal_[pos_] + "')");
          }
          if (++pos_ == literal_.size()) state_ = State::endValue;
          return false;
      }
    }
  }

  // The closing bracket of the innermost container has been read.
  bool closeContainer() {
    stack_.pop_back();
    state_ = State::endValue;
    // A container is complete at its bracket, so the first value ends here without waiting for
    // another byte.
    if (stack_.empty() && first_) return done_ = true;
    return false;
  }

  bool first_;
  State state_ = State::beginValue;
  std::vector<Context> stack_;
  std::string_view literal_;
  size_t pos_ = 0;
  bool done_ = false;
  std::optional<std::string> err_;
};

// Four hexadecimal digits at s[i] as a number; -1 when they are not there.
int hexUnit(std::string_view s, size_t i) {
  // Text that ends too early and text that is not hexadecimal both give -1, which callers can
  // compare with ranges without a separate test.
  if (i + 4 > s.size()) return -1;
  int unit = 0;
  for (char c : s.substr(i, 4)) {
    int digit = c >= '0' && c <= '9'   ? c - '0'
                : c >= 'a' && c <= 'f' ? c - 'a' + 10
                : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                       : -1;
    if (digit < 0) return -1;
    // For 00e9 this runs 0, 0, 14 and then 14 x 16 + 9 = 233.
    unit = unit * 16 + digit;
  }
  return unit;
}

bool isSurrogate(int unit) {
  return unit >= 0xD800 && unit <= 0xDFFF;
}

// The text with the escape of every surrogate that is not half of a pair turned into the
// escape of U+FFFD (the same length, so offsets stay), or nothing when it holds none. Such
// escapes are legal JSON, common from JavaScript, and the parser refuses them.
std::optional<std::string> withLoneSurrogatesReplaced(std::string_view text) {
  std::optional<std::string> out;
  bool inString = false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    // Escaped quotes never get here, since the escape's second character is skipped below, so each
    // quote seen opens or closes a string.
    if (c == '"') inString = !inString;
    if (!inString || c != '\\' || i + 1 >= text.size()) continue;
    if (text[i + 1] != 'u') {
      ++i;  // a two-character escape, such as an escaped quote or backslash
      continue;
    }
    int unit = hexUnit(text, i + 2);
    // A malformed escape gives -1 and counts as no surrogate; it is left as it is for the scanner
    // to report.
    if (!isSurrogate(unit)) {
      // With the loop's own step this passes the six characters of the escape.
      i += 5;
      continue;
    }
    // A pair is a first half, D800 to DBFF, directly followed by an escape of DC00 to DFFF. A
    // second half on its own, or two first halves in a row, do not pass, and then only the current
    // escape is replaced.
    bool paired = unit < 0xDC00 && i + 8 <= text.size() && text[i + 6] == '\\' &&
                  text[i + 7] == 'u' && hexUnit(text, i + 8) >= 0xDC00 &&
                  hexUnit(text, i + 8) <= 0xDFFF;
    if (paired) {
      // Both escapes, twelve characters, are passed together, or the second half would be taken
      // for a lone one.
      i += 11;
      continue;
    }
    // The copy is made at the first hit only. The scan goes on over the original text, whose
    // offsets fit the copy.
    if (!out) out.emplace(text);
    out->replace(i + 2, 4, "fffd");
    i += 5;
  }
  return out;
}

// The double nearest the decimal text of a number; approx is the parser's own reading, which
// can land a step off for long mantissas. Beyond the double range the value is infinite, and
// decoding it into a field fails naming the field; below it, zero of the number's sign.
double nearestDouble(std::string_view text, [[maybe_unused]] double approx) {
#if defined(__cpp_lib_to_chars) && __cpp_lib_to_chars >= 201611L
  double d = 0;
  auto res = std::from_chars(text.data(), text.data() + text.size(), d);
  // from_chars leaves d unchanged in this case and does not say whether the number was too large
  // or too small: 1e400 has to become infinity and 1e-400 zero.
  if (res.ec == std::errc::result_out_of_range) {
    // Out of range either way: the approximation, a step off at most, tells which way.
    double magnitude = std::fabs(approx) < 1 ? 0.0 : std::numeric_limits<double>::infinity();
    d = std::copysign(magnitude, text.front() == '-' ? -1.0 : 1.0);
  }
  return d;
#else
  // Without from_chars for doubles, strtod (as exact) on a terminated copy.
  std::string copy(text);
  return std::strtod(copy.c_str(), nullptr);
#endif
}

// Builds the value as the library's own parser does, except that a number which is not an
// exact integer is read from its text.
class ValueBuilder {
 public:
  // The parser reads these limits from its handler type and stops with an error beyond them.
  static constexpr size_t max_object_size = Object::max_size();
  static constexpr size_t max_array_size = Array::max_size();
  static constexpr size_t max_key_size = boost::json::string::max_size();
  static constexpr size_t max_string_size = boost::json::string::max_size();

  using ErrorCode = boost::system::error_code;
  using StringView = boost::json::string_view;

  // The parse's working stack starts in temp, and only what outgrows it is allocated.
  ValueBuilder(unsigned char* temp, size_t size) : st_(boost::json::storage_ptr(), temp, size) {}

  void reset() { st_.reset(); }
  Value release() { return st_.release(); }

  bool on_document_begin(ErrorCode&) { return true; }
  bool on_document_end(ErrorCode&) { return true; }
  bool on_object_begin(ErrorCode&) { return true; }
  // Nothing is done when a container begins, because its size comes with its end: the stack then
  // folds the last n members, already complete, into one object. Arrays work the same way.
  bool on_object_end(size_t n, ErrorCode&) {
    st_.push_object(n);
    return true;
  }
  bool on_array_begin(ErrorCode&) { return true; }
  bool on_array_end(size_t n, ErrorCode&) {
    st_.push_array(n);
    return true;
  }
  // A key or string may come in pieces. These collect on the stack, and the final call adds the
  // last piece and completes the string.
  bool on_key_part(StringView s, size_t, ErrorCode&) {
    st_.push_chars(s);
    return true;
  }
  bool on_key(StringView s, size_t, ErrorCode&) {
    st_.push_key(s);
    return true;
  }
  bool on_string_part(StringView s, size_t, ErrorCode&) {
    st_.push_chars(s);
    return true;
  }
  bool on_string(StringView s, size_t, ErrorCode&) {
    st_.push_string(s);
    return true;
  }
  // The head of a number that a buffer boundary cut; the rest comes with the number.
  bool on_number_part(StringView s, ErrorCode&) {
    number_.append(s.data(), s.size());
    return true;
  }
  bool on_int64(int64_t i, StringView, ErrorCode&) {
    // Parts collected for this number are dropped, or they would be put in front of the next one
    // read from text.
    number_.clear();
    st_.push_int64(i);
    return true;
  }
  bool on_uint64(uint64_t u, StringView, ErrorCode&) {
    number_.clear();
    st_.push_uint64(u);
    return true;
  }
  bool on_double(double approx, StringView s, ErrorCode&) {
    std::string_view text(s.data(), s.size());
    if (!number_.empty()) {
      number_.append(text);
      // text now points into number_, so number_ may be cleared only after the conversion below.
      text = number_;
    }
    st_.push_double(nearestDouble(text, approx));
    number_.clear();
    return true;
  }
  bool on_bool(bool b, ErrorCode&) {
    st_.push_bool(b);
    return true;
  }
  bool on_null(ErrorCode&) {
    st_.push_null();
    return true;
  }
  // Comments are not enabled in the parse options, but the parser requires its handler to have
  // these two functions.
  bool on_comment_part(StringView, ErrorCode&) { return true; }
  bool on_comment(StringView, ErrorCode&) { return true; }

 private:
  boost::json::value_stack st_;
  std::string number_;
};

// Parses the whole text, or only its first value when first is set. The error's wording is chosen
// after the parser has failed, so a good text pays nothing for it.
Result<Value> parseText(std::string_view text, bool first) {
  boost::json::parse_options opt;
  opt.max_depth = maxDepth;
  opt.allow_invalid_utf8 = true;  // such bytes are written back as U+FFFD
  boost::system::error_code ec;
  try {
    // Declared before the parser, so it is still there when the parser and the stack inside it are
    // destroyed.
    alignas(std::max_align_t) unsigned char temp[1024];
    boost::json::basic_parser<ValueBuilder> p(opt, temp, sizeof temp);
    p.handler().reset();
    // The whole text at once: no more input follows.
    size_t used = p.write_some(false, text.data(), text.size(), ec);
    // Text left over after the value is an error only when the whole text was to be one value.
    if (!ec && !first && used < text.size()) ec = boost::json::error::extra_data;
    if (!ec) return p.handler().release();
  } catch (const std::exception& e) {
    // Exceptions, such as one for lack of memory, become an ordinary error result here.
    return fail(std::string("json: ") + e.what());
  }
  // This calls itself at most once: the mended text holds no lone surrogate, so the second run
  // gets nothing back here.
  if (auto mended = withLoneSurrogatesReplaced(text)) return parseText(*mended, first);
  if (auto msg = SyntaxScanner(first).scan(text)) return fail(*msg);
  // Reached only when the scanner finds no error in a text that the parser refused; the parser's
  // own reason is used then.
  if (ec == boost::json::error::incomplete) return fail("unexpected end of JSON input");
  return fail("json: " + ec.message());
}

}  // namespace

Result<Value> parse(std::string_view text) {
  return parseText(text, false);
}

// Whatever follows the first value is ignored, even if it is not JSON.
Result<Value> parseFirst(std::string_view text) {
  return parseText(text, true);
}

// ---- records ----

Value fromHeaders(const HeaderMap& h) {
  Object o;
  o.reserve(h.size());
  // Each header becomes an array, even with a single value, and one without values becomes an
  // empty array.
  for (const auto& [name, values] : h) {
    Array a;
    a.reserve(values.size());
    for (const auto& v : values) a.emplace_back(boost::json::string_view(v.data(), v.size()));
    o.emplace(boost::json::string_view(name.data(), name.size()), std::move(a));
  }
  return o;
}

// The words used in error messages; the three ways a number can be held are one kind to the reader
// of a message.
std::string_view kindName(const Value& v) {
  switch (v.kind()) {
    case boost::json::kind::null:
      return "null";
    case boost::json::kind::bool_:
      return "bool";
    case boost::json::kind::int64:
    case boost::json::kind::uint64:
    case boost::json::kind::double_:
      return "number";
    case boost::json::kind::string:
      return "string";
    case boost::json::kind::array:
      return "array";
    case boost::json::kind::object:
      return "object";
  }
  return "value";
}

namespace {

char asciiLower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c;
}

}  // namespace

bool keyMatches(std::string_view key, std::string_view name) {
  // Each character of name matches one to three bytes of key.
  if (key.size() < name.size() || key.size() > 3 * name.size()) return false;
  // i runs over the bytes of key and j over the characters of name. They drift apart when a
  // character of key takes more than one byte.
  size_t j = 0;
  for (size_t i = 0; i < key.size(); ++j) {
    if (j == name.size()) return false;
    char want = name[j];
    auto b = static_cast<unsigned char>(key[i]);
    if (b < 0x80) {
      if (asciiLower(key[i]) != asciiLower(want)) return false;
      ++i;
      continue;
    }
    size_t len;
    int32_t r = decodeRune(key, i, len);
    // Two characters beyond ASCII fold to ASCII letters: the Kelvin sign to k and the long s to s.
    // Other non-ASCII characters make the key differ.
    bool folds = (r == 0x212A && (want == 'k' || want == 'K')) ||
                 (r == 0x017F && (want == 's' || want == 'S'));
    if (!folds) return false;
    i += len;
  }
  // The key may have run out first, as when its few characters take many bytes; then part of name
  // is unmatched.
  return j == name.size();
}

namespace {

// An integer that fits int64; fractions, exponents and larger numbers do not.
std::optional<int64_t> exactInt64(const Value& v) {
  if (v.is_int64()) return v.get_int64();
  // The parser uses the unsigned kind only above the int64 range, so the smaller values accepted
  // here come from values built in code.
  if (v.is_uint64() && v.get_uint64() <= uint64_t(std::numeric_limits<int64_t>::max())) {
    return int64_t(v.get_uint64());
  }
  return std::nullopt;
}

// Uses the writer, so a number in a message looks as it does in written JSON.
std::string numberText(const Value& v) {
  std::string s;
  Writer(s, false).value(v);
  return s;
}

}  // namespace

Reader::Reader(const Value& v, std::string_view record) : record_(record) {
  // Keeps a pointer into v, which must outlive the reader. Null counts as a record without
  // members: no error, and every field keeps its value.
  if (v.is_object()) {
    obj_ = &v.get_object();
  } else if (!v.is_null()) {
    err_ = Error{ErrorKind::plain, "json: cannot unmarshal " + std::string(kindName(v)) +
                                       " into value of type " + record_};
  }
}

const Value* Reader::member(std::string_view key) const {
  if (!obj_) return nullptr;
  const Value* found = nullptr;
  for (const auto& m : *obj_) {
    // The search goes on after a hit, so among keys that differ only in case, such as ID and id,
    // the last one wins.
    if (keyMatches(std::string_view(m.key().data(), m.key().size()), key)) found = &m.value();
  }
  return found;
}

Reader& Reader::typeError(std::string_view key, const Value& got, std::string_view want) {
  // An infinite double is what nearestDouble makes of a number too large for the type. The writer
  // would print it as null, so it gets its own message.
  if (got.is_double() && !std::isfinite(got.get_double())) {
    err_ = Error{ErrorKind::plain, "json: number out of range for field " + record_ + "." +
                                       std::string(key) + " of type " + std::string(want)};
    return *this;
  }
  std::string what(kindName(got));
  // Adds the number itself: 1.5 for an integer field reads "cannot unmarshal number 1.5 into
  // field".
  if (got.is_number()) what += " " + numberText(got);
  err_ = Error{ErrorKind::plain, "json: cannot unmarshal " + what + " into field " + record_ + "." +
                                     std::string(key) + " of type " + std::string(want)};
  return *this;
}

namespace {

// The member to decode, or nullptr when there is none to decode (absent or null) or the
// reader has already failed.
const Value* present(const Reader& r, std::string_view key) {
  // This check is what makes the first error stick: later calls in a chain change nothing.
  if (!r.ok()) return nullptr;
  const Value* v = r.member(key);
  return v && !v->is_null() ? v : nullptr;
}

}  // namespace

Reader& Reader::field(std::string_view key, std::string& out) {
  const Value* v = present(*this, key);
  // Absent and null both leave out as it was, so a caller sets its default before the call. The
  // other plain fields do the same.
  if (!v) return *this;
  if (!v->is_string()) return typeError(key, *v, "string");
  out.assign(view(v->get_string()));
  return *this;
}

Reader& Reader::field(std::string_view key, int64_t& out) {
  const Value* v = present(*this, key);
  if (!v) return *this;
  // 1.0 and 1e3 are refused as well, since the parser holds them as doubles.
  auto n = exactInt64(*v);
  if (!n) return typeError(key, *v, "int64");
  out = *n;
  return *this;
}

Reader& Reader::field(std::string_view key, int& out) {
  const Value* v = present(*this, key);
  if (!v) return *this;
  auto n = exactInt64(*v);
  // Checked before the cast, which would otherwise cut the value to fit.
  if (!n || *n < std::numeric_limits<int>::min() || *n > std::numeric_limits<int>::max()) {
    return typeError(key, *v, "int");
  }
  out = static_cast<int>(*n);
  return *this;
}

Reader& Reader::field(std::string_view key, bool& out) {
  const Value* v = present(*this, key);
  if (!v) return *this;
  if (!v->is_bool()) return typeError(key, *v, "bool");
  out = v->get_bool();
  return *this;
}

Reader& Reader::field(std::string_view key, double& out) {
  const Value* v = present(*this, key);
  if (!v) return *this;
  if (!v->is_number() || (v->is_double() && !std::isfinite(v->get_double()))) {
    return typeError(key, *v, "float64");
  }
  // Integers are accepted too; those beyond 2^53 are rounded to a double.
  out = v->to_number<double>();
  return *this;
}

namespace {

// An array of strings; a null element is an empty string.
bool readStrings(const Value& v, std::vector<std::string>& out, const Value*& bad) {
  // Filled apart from out, so that a bad element leaves the caller's list untouched. The caller
  // has to make sure that v is an array.
  std::vector<std::string> strings;
  strings.reserve(v.get_array().size());
  for (const auto& e : v.get_array()) {
    if (e.is_null()) {
      strings.emplace_back();
    } else if (e.is_string()) {
      strings.emplace_back(view(e.get_string()));
    } else {
      // Points at the offending element, so the message names its kind and not that of the array.
      bad = &e;
      return false;
    }
  }
  out = std::move(strings);
  return true;
}

}  // namespace

Reader& Reader::field(std::string_view key, std::vector<std::string>& out) {
  const Value* v = present(*this, key);
  if (!v) return *this;
  if (!v->is_array()) return typeError(key, *v, "[]string");
  const Value* bad = nullptr;
  if (!readStrings(*v, out, bad)) return typeError(key, *bad, "string");
  return *this;
}

Reader& Reader::field(std::string_view key, HeaderMap& out) {
  const Value* v = present(*this, key);
  if (!v) return *this;
  if (!v->is_object()) return typeError(key, *v, "map[string][]string");
  HeaderMap h;
  for (const auto& m : v->get_object()) {
    // Creates the entry even for a null value, so that header is present with no values.
    auto& values = h[std::string(m.key().data(), m.key().size())];
    if (m.value().is_null()) {
      values.clear();
      continue;
    }
    if (!m.value().is_array()) return typeError(key, m.value(), "[]string");
    const Value* bad = nullptr;
    if (!readStrings(m.value(), values, bad)) return typeError(key, *bad, "string");
  }
  // Reached only when all values were good. Names already in out are replaced, and those that the
  // JSON does not mention stay.
  for (auto& [name, values] : h) out[name] = std::move(values);
  return *this;
}

Reader& Reader::field(std::string_view key, std::optional<std::string>& out) {
  if (!ok()) return *this;
  // present is not used because null has a meaning of its own here: it clears out, while an absent
  // key leaves it alone.
  const Value* v = member(key);
  if (!v) return *this;
  if (v->is_null()) {
    out.reset();
    return *this;
  }
  // Read into a local first, so a wrong type does not leave out holding an empty string.
  std::string s;
  field(key, s);
  if (ok()) out = std::move(s);
  return *this;
}

Reader& Reader::field(std::string_view key, std::optional<int64_t>& out) {
  if (!ok()) return *this;
  const Value* v = member(key);
  if (!v) return *this;
  if (v->is_null()) {
    out.reset();
    return *this;
  }
  int64_t n = 0;
  field(key, n);
  if (ok()) out = n;
  return *this;
}

Reader& Reader::bytes(std::string_view key, Bytes& out) {
  const Value* v = present(*this, key);
  if (!v) return *this;
  if (!v->is_string()) return typeError(key, *v, "[]byte");
  // The bytes travel as base64 text; out changes only when all of it decodes.
  auto decoded = decodeBase64(view(v->get_string()));
  if (!decoded) {
    err_ = Error{ErrorKind::plain,
                 "json: illegal base64 data in field " + record_ + "." + std::string(key)};
    return *this;
  }
  out = std::move(*decoded);
  return *this;
}

Reader& Reader::nested(std::string_view key, const std::function<Status(const Value&)>& decode) {
  const Value* v = present(*this, key);
  if (!v) return *this;
  // decode is not called for an absent or null member. Its error is taken over as it is, without
  // this record's name, and stops the fields that follow.
  if (auto st = decode(*v); !st) err_ = st.error();
  return *this;
}

// Fields read before an error keep their new values, so on failure the record may be half filled.
Status Reader::status() const {
  if (err_) return std::unexpected(*err_);
  return {};
}

}  // namespace qz::json
