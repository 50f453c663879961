/*
 * Binds flag names to the caller's variables and fills those variables from a list of words.
 * Declaring a flag writes its default and stores a typed pointer in a map; the parse method looks
 * up each flag word there, converts its value and writes through the pointer, so the variables
 * must outlive the parsing. What it does not consume goes to rest, from which the free parse
 * function takes one positional at a time before parsing again. Bad input and help requests both
 * end in finish, which exits or returns an error.
 */
#include "flags.hpp"

#include <cstdio>
#include <cstdlib>
#include <limits>
#include <map>
#include <optional>
#include <variant>

#include "terminal.hpp"
#include "text.hpp"

namespace qz {

namespace {

const char* const parseError = "parse error";
const char* const rangeError = "value out of range";

// The value of one digit in any base up to 36, or 36 for a character that is no digit.
unsigned digitValue(char c) {
  if (c >= '0' && c <= '9') return static_cast<unsigned>(c - '0');
  char lower = static_cast<char>(c | 0x20);
  if (lower >= 'a' && lower <= 'z') return static_cast<unsigned>(lower - 'a' + 10);
  // 36 is no smaller than any base in use here, so the caller's test d >= base rejects the
  // character.
  return 36;
}

// Setting bit 0x20 turns 'X' (0x58) into 'x' (0x78) and leaves digits alone, but it alters some
// other characters too ('_' becomes 0x7f), so the result is only good for comparing with letters.
char lowerAscii(char c) {
  return static_cast<char>(c | 0x20);
}

// Underscores may only separate digits (or follow a base prefix): "1_000" and "0x_1f" are
// fine, "_1", "1__0" and "1_" are not.
bool underscoresOk(std::string_view s) {
  char saw = '^';  // '^' start, '0' digit or prefix, '_' underscore, '!' anything else
  size_t i = 0;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  bool hexDigits = false;
  if (s.size() >= 2 && s[0] == '0' &&
      (lowerAscii(s[1]) == 'b' || lowerAscii(s[1]) == 'o' || lowerAscii(s[1]) == 'x')) {
    i = 2;
    // The prefix counts as a digit, which lets "0x_1f" have an underscore right after it.
    saw = '0';
    hexDigits = lowerAscii(s[1]) == 'x';
  }
  for (; i < s.size(); ++i) {
    char c = s[i];
    char lower = lowerAscii(c);
    if ((c >= '0' && c <= '9') || (hexDigits && lower >= 'a' && lower <= 'f')) {
      saw = '0';
      continue;
    }
    if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    if (saw == '_') return false;
    saw = '!';
  }
  return saw != '_';
}

// The magnitude of an unsigned number with the base taken from its prefix: 0x/0X hex,
// 0o/0O octal, 0b/0B binary, a leading 0 octal, decimal otherwise.
std::expected<uint64_t, const char*> parseMagnitude(std::string_view s) {
  if (s.empty()) return std::unexpected(parseError);
  const std::string_view whole = s;
  unsigned base = 10;
  if (s[0] == '0') {
    // A prefix needs at least one character after it. "0x" therefore counts as octal and fails on
    // the x, while a lone "0" leaves nothing to read and gives 0.
    char second = s.size() >= 3 ? lowerAscii(s[1]) : '\0';
    if (second == 'b') {
      base = 2, s.remove_prefix(2);
    } else if (second == 'o') {
      base = 8, s.remove_prefix(2);
    } else if (second == 'x') {
      base = 16, s.remove_prefix(2);
    } else {
      base = 8, s.remove_prefix(1);
    }
  }
  const uint64_t max = std::numeric_limits<uint64_t>::max();
  // The smallest n for which n * base no longer fits 64 bits. In base 10 it is
  // 1844674407370955162, whose tenfold is 18446744073709551620, just above the maximum of
  // 18446744073709551615.
  const uint64_t cutoff = max / base + 1;
  uint64_t n = 0;
  bool underscores = false;
  for (char c : s) {
    if (c == '_') {
      underscores = true;
      continue;
    }
    unsigned d = digitValue(c);
    if (d >= base) return std::unexpected(parseError);
    if (n >= cutoff) return std::unexpected(rangeError);
    n *= base;
    uint64_t next = n + d;
    // The product can fit while the added digit wraps: 18446744073709551610 + 6 becomes 0, which
    // is less than n.
    if (next < n) return std::unexpected(rangeError);
    n = next;
  }
  // The loop skips underscores wherever they stand, so their places are checked here; "0x_" would
  // otherwise pass as 0.
  if (underscores && !underscoresOk(whole)) return std::unexpected(parseError);
  return n;
}

// A signed integer written with an optional sign and a base prefix; the error is the
// message part "parse error" or "value out of range".
template <class Int>
std::expected<Int, const char*> parseInteger(std::string_view s) {
  if (s.empty()) return std::unexpected(parseError);
  bool negative = false;
  if (s[0] == '+' || s[0] == '-') {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  auto magnitude = parseMagnitude(s);
  if (!magnitude) return std::unexpected(magnitude.error());
  const uint64_t limit = static_cast<uint64_t>(std::numeric_limits<Int>::max());
  if (!negative) {
    if (*magnitude > limit) return std::unexpected(rangeError);
    return static_cast<Int>(*magnitude);
  }
  // The negative side reaches one further: for int the limit is 2147483647, but after a minus a
  // magnitude of 2147483648 is accepted.
  if (*magnitude > limit + 1) return std::unexpected(rangeError);
  // The magnitude of the minimum does not fit Int, so the minimum cannot be made by negating and
  // is returned directly.
  if (*magnitude == limit + 1) return std::numeric_limits<Int>::min();
  return static_cast<Int>(-static_cast<Int>(*magnitude));
}

std::optional<bool> parseBool(std::string_view s) {
  for (std::string_view yes : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (s == yes) return true;
  }
  for (std::string_view no : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (s == no) return false;
  }
  return std::nullopt;
}

using Target = std::variant<std::string*, bool*, int*, int64_t*, std::vector<std::string>*>;

struct Flag {
  // The alternative held here is the flag's kind: it selects the conversion, the usage word and
  // whether a value is needed. The pointer is borrowed from the caller.
  Target target;
  std::string help;
  // " (default ...)" when the default is not the kind's zero value, else empty.
  std::string defaultNote;

  bool isBool() const { return std::holds_alternative<bool*>(target); }

  // The word after the name in the usage entry; booleans take no value and show none.
  const char* kindWord() const {
    if (std::holds_alternative<std::string*>(target)) return "string";
    if (isBool()) return "";
    if (std::holds_alternative<std::vector<std::string>*>(target)) return "value";
    return "int";
  }

  // Stores a value given on the command line; the error is the reason for the message.
  std::expected<void, const char*> set(std::string_view value) const {
    // Each conversion finishes before the variable is written, so a bad value leaves it as it was.
    // A list grows by one entry per call.
    if (auto* s = std::get_if<std::string*>(&target)) {
      **s = value;
    } else if (auto* b = std::get_if<bool*>(&target)) {
      auto parsed = parseBool(value);
      if (!parsed) return std::unexpected(parseError);
      **b = *parsed;
    } else if (auto* i = std::get_if<int*>(&target)) {
      auto parsed = parseInteger<int>(value);
      if (!parsed) return std::unexpected(parsed.error());
      **i = *parsed;
    } else if (auto* i64 = std::get_if<int64_t*>(&target)) {
      auto parsed = parseInteger<int64_t>(value);
      if (!parsed) return std::unexpected(parsed.error());
      **i64 = *parsed;
    } else if (auto* list = std::get_if<std::vector<std::string>*>(&target)) {
      (*list)->emplace_back(value);
    }
    return {};
  }
};

// from must not be empty, or the search would find the same place forever. Text put in is not
// searched again, so to may contain from, as it does when usage indents the lines of a help text.
std::string replaceAll(std::string_view s, std::string_view from, std::string_view to) {
  std::string out;
  size_t start = 0;
  for (size_t at; (at = s.find(from, start)) != std::string_view::npos; start = at + from.size()) {
    out.append(s.substr(start, at - start));
    out.append(to);
  }
  out.append(s.substr(start));
  return out;
}

}  // namespace

struct FlagSet::Impl {
  std::string name;
  OnError mode;
  std::function<void(std::string_view)> write = [](std::string_view text) { writeErr(text); };
  std::map<std::string, Flag> flags;  // std::string orders by unsigned bytes
  // Written only when parse stops without an error, so after a failed parse it still holds the
  // previous words.
  std::vector<std::string> rest;

  void declare(std::string flagName, Target target, std::string help, std::string defaultNote) {
    if (flags.contains(flagName)) {
      // Declaring a flag twice is a fault in the calling code, never in the input.
      write(name + " flag redefined: " + flagName + "\n");
      std::abort();
    }
    flags.emplace(std::move(flagName), Flag{target, std::move(help), std::move(defaultNote)});
  }

  // Writes the message line and the usage, then ends the process or hands back the error.
  Status failWith(std::string msg, std::string_view usageText) {
    write(msg + "\n");
    write(usageText);
    return finish(std::move(msg), 2);
  }

  Status finish(std::string msg, int exitStatus) {
    // std::exit does not unwind the stack: in this mode the callers' locals are not destroyed and
    // none of their code after the failed parse runs.
    if (mode == OnError::exitProcess) {
      std::fflush(nullptr);
      std::exit(exitStatus);
    }
    return fail(std::move(msg));
  }
};

FlagSet::FlagSet(std::string name, OnError mode) : impl_(std::make_unique<Impl>()) {
  impl_->name = std::move(name);
  impl_->mode = mode;
}

// Defined here because destroying the unique_ptr needs the complete Impl.
FlagSet::~FlagSet() = default;

void FlagSet::stringFlag(std::string* target, std::string name, std::string def, std::string help) {
  std::string note = def.empty() ? "" : " (default " + quote(def) + ")";
  *target = std::move(def);
  impl_->declare(std::move(name), target, std::move(help), std::move(note));
}

void FlagSet::boolFlag(bool* target, std::string name, bool def, std::string help) {
  *target = def;
  impl_->declare(std::move(name), target, std::move(help), def ? " (default true)" : "");
}

void FlagSet::intFlag(int* target, std::string name, int def, std::string help) {
  *target = def;
  std::string note = def == 0 ? "" : " (default " + std::to_string(def) + ")";
  impl_->declare(std::move(name), target, std::move(help), std::move(note));
}

void FlagSet::int64Flag(int64_t* target, std::string name, int64_t def, std::string help) {
  *target = def;
  std::string note = def == 0 ? "" : " (default " + std::to_string(def) + ")";
  impl_->declare(std::move(name), target, std::move(help), std::move(note));
}

void FlagSet::listFlag(std::vector<std::string>* target, std::string name, std::string help) {
  target->clear();
  impl_->declare(std::move(name), target, std::move(help), "");
}

Status FlagSet::parse(const std::vector<std::string>& args) {
  Impl& s = *impl_;
  size_t next = 0;
  auto stop = [&]() -> Status {
    s.rest.assign(args.begin() + static_cast<std::ptrdiff_t>(next), args.end());
    return {};
  };
  while (next < args.size()) {
    const std::string& word = args[next];
    // A lone "-" and an empty word are not flags and stay in rest as positionals.
    if (word.size() < 2 || word[0] != '-') return stop();
    size_t dashes = word[1] == '-' ? 2 : 1;
    if (word.size() == 2 && dashes == 2) {  // "--" ends the flags
      ++next;
      return stop();
    }
    std::string_view name = std::string_view(word).substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return s.failWith("bad flag syntax: " + word, usage());
    }
    ++next;
    // Optional, so that "-method=" (an empty value) differs from "-method" (the value is the next
    // word).
    std::optional<std::string_view> value;
    // The first '=' splits the word: "body=a=b" gives the name body and the value a=b.
    if (auto eq = name.find('=', 1); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }
    std::string flagName(name);
    // Looked up before the help words are tested, so a declared h or help flag takes precedence
    // over the built-in one.
    auto it = s.flags.find(flagName);
    if (it == s.flags.end()) {
      if (name == "help" || name == "h") {
        s.write(usage());
        return s.finish(std::string(helpRequestedMessage), 0);
      }
      return s.failWith("flag provided but not defined: -" + flagName, usage());
    }
    const Flag& flag = it->second;
    // A boolean never takes the next word as its value: in "-x false", false remains as a
    // positional, and it takes "-x=false" to turn the flag off.
    if (flag.isBool()) {
      if (value) {
        if (auto ok = flag.set(*value); !ok) {
          return s.failWith(
              "invalid boolean value " + quote(*value) + " for -" + flagName + ": " + ok.error(),
              usage());
        }
      } else if (auto ok = flag.set("true"); !ok) {
        return s.failWith("invalid boolean flag " + flagName + ": " + ok.error(), usage());
      }
      continue;
    }
    if (!value && next < args.size()) value = args[next++];  // even when it starts with '-'
    if (!value) return s.failWith("flag needs an argument: -" + flagName, usage());
    if (auto ok = flag.set(*value); !ok) {
      return s.failWith(
          "invalid value " + quote(*value) + " for flag -" + flagName + ": " + ok.error(), usage());
    }
  }
  return stop();
}

const std::vector<std::string>& FlagSet::rest() const {
  return impl_->rest;
}

Status FlagSet::usageError(std::string msg) {
  return impl_->failWith(std::move(msg), usage());
}

std::string FlagSet::usage() const {
  std::string out = impl_->name.empty() ? "Usage:\n" : "Usage of " + impl_->name + ":\n";
  for (const auto& [name, flag] : impl_->flags) {
    std::string entry = "  -" + name;
    if (*flag.kindWord()) entry += std::string(" ") + flag.kindWord();
    // A one-letter boolean keeps its help on the same line.
    entry += entry.size() <= 4 ? "\t" : "\n    \t";
    entry += replaceAll(flag.help, "\n", "\n    \t");
    entry += flag.defaultNote;
    out += entry + "\n";
  }
  return out;
}

const std::string& FlagSet::name() const {
  return impl_->name;
}

std::vector<FlagName> FlagSet::flagNames() const {
  std::vector<FlagName> out;
  for (const auto& [name, flag] : impl_->flags) out.push_back({name, !flag.isBool()});
  return out;
}

void FlagSet::setOutput(std::function<void(std::string_view)> write) {
  impl_->write = std::move(write);
}

Result<std::vector<std::string>> parse(FlagSet& flags, const std::vector<std::string>& args) {
  std::vector<std::string> positionals;
  std::vector<std::string> current = args;
  while (true) {
    // Variables set by flags before the bad one keep their new values; the positionals gathered so
    // far are dropped.
    if (auto ok = flags.parse(current); !ok) return std::unexpected(ok.error());
    const auto& rest = flags.rest();
    if (rest.empty()) return positionals;
    positionals.push_back(rest.front());
    // At least one word leaves per round, so the loop ends. It also makes "--" cover just the word
    // after it: in "-- 42 --json", 42 is taken here and --json is parsed as a flag in the next
    // round.
    current.assign(rest.begin() + 1, rest.end());
  }
}

}  // namespace qz
