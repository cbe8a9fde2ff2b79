// Command-line flag parsing and the flag listing.
#include "cmd/flags.hpp"

#include <algorithm>
#include <charconv>
#include <limits>

#include "config/config.hpp"

namespace tarnwick::cmd {

namespace {

// Double-quoted with backslash escapes, as the listing shows text defaults.
std::string quote(const std::string& s) {
  // Quotes and backslashes get a backslash; control bytes and DEL become \x with two hex digits,
  // so a tab shows as "\x09".
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += ch;
    } else if (c < 0x20 || c == 0x7f) {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    } else {
      out += ch;
    }
  }
  out += '"';
  return out;
}

}  // namespace

// Reads an optional sign, then an optional 0x or 0X prefix, then the digits as an unsigned
// magnitude, so the most negative int64 still fits. For example, "-0x10" gives -16. A bare "0x"
// keeps its prefix, because the prefix is stripped only when more than two bytes are present;
// parsing then stops at the 'x' and reports a parse error.
bool ParseFlagInt(const std::string& text, int64_t* out, std::string* why) {
  std::string_view s = text;
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  int base = 10;
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    base = 16;
    s.remove_prefix(2);
  }
  // This catches a second sign after the first sign or after the prefix, as in "--5", "+-1" or
  // "0x-1".
  if (s.empty() || s.front() == '+' || s.front() == '-') {
    *why = "parse error";
    return false;
  }
  uint64_t magnitude = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), magnitude, base);
  // from_chars still consumes every digit when the value overflows, so an over-long number passes
  // this check and is reported as out of range, not as a parse error.
  if (p != s.data() + s.size() || (ec != std::errc() && ec != std::errc::result_out_of_range)) {
    *why = "parse error";
    return false;
  }
  constexpr auto kMax = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  // A negative number may be one larger than INT64_MAX: "-9223372036854775808" passes, while the
  // same digits without a sign fail.
  if (ec == std::errc::result_out_of_range || magnitude > kMax + (negative ? 1 : 0)) {
    *why = "value out of range";
    return false;
  }
  // Negating kMax+1 after the cast would overflow, so that single value is mapped straight to the
  // minimum.
  if (negative) {
    *out = magnitude == kMax + 1 ? std::numeric_limits<int64_t>::min()
                                 : -static_cast<int64_t>(magnitude);
  } else {
    *out = static_cast<int64_t>(magnitude);
  }
  return true;
}

// The target gets the default at once, so a flag that is never given keeps it. A default of 0 is
// left out of the listing.
void FlagSet::Int(const std::string& name, int64_t* target, int64_t def, const std::string& help) {
  *target = def;
  flags_.push_back({name, help, def == 0 ? "" : std::to_string(def), true, target, nullptr});
}

void FlagSet::String(const std::string& name, std::string* target, const std::string& def,
                     const std::string& help) {
  *target = def;
  flags_.push_back({name, help, def.empty() ? "" : quote(def), false, nullptr, target});
}

// Bool flags always default to false, and the listing shows no type or default for them.
void FlagSet::Bool(const std::string& name, bool* target, const std::string& help) {
  *target = false;
  flags_.push_back({name, help, "", false, nullptr, nullptr, target});
}

void DefineServeFlags(FlagSet& flags, int64_t* port, std::string* configPath) {
  flags.Int("port", port, 0, "port to listen on");
  flags.String("config", configPath, config::DefaultPath(), "config file path");
}

FlagSet::Flag* FlagSet::find(const std::string& name) {
  for (auto& f : flags_) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

// Flags are listed by name. Each newline in the help is followed by the same indent, for example "
// -port int" and then "    \tport to listen on".
void FlagSet::PrintUsage(std::ostream& err) const {
  err << "Usage of " << name_ << ":\n";
  std::vector<const Flag*> sorted;
  for (const auto& f : flags_) sorted.push_back(&f);
  std::sort(sorted.begin(), sorted.end(),
            [](const Flag* a, const Flag* b) { return a->name < b->name; });
  for (const Flag* f : sorted) {
    std::string line = "  -" + f->name;
    if (f->boolTarget == nullptr) line += f->isInt ? " int" : " string";
    line += "\n    \t";
    for (char c : f->help) {
      line += c;
      if (c == '\n') line += "    \t";
    }
    if (!f->def.empty()) line += " (default " + f->def + ")";
    err << line << "\n";
  }
}

// One and two dashes are treated alike. Parsing stops at the first argument that is not a flag,
// and repeating a flag lets the last value win. On an error, fail prints the message and the usage
// and returns with rest left empty.
FlagSet::Result FlagSet::Parse(const std::vector<std::string>& args, std::ostream& err) {
  Result res;
  auto fail = [&](const std::string& msg) {
    err << msg << "\n";
    PrintUsage(err);
    res.outcome = Outcome::kError;
    return res;
  };
  size_t i = 0;
  while (i < args.size()) {
    const std::string& s = args[i];
    if (s.size() < 2 || s[0] != '-') break;  // first non-flag ("-" alone included)
    size_t dashes = 1;
    if (s[1] == '-') {
      dashes = 2;
      if (s.size() == 2) {  // "--" ends the flags and is consumed
        ++i;
        break;
      }
    }
    std::string name = s.substr(dashes);
    // This rejects names such as "---x" or "-=x".
    if (name.empty() || name[0] == '-' || name[0] == '=') return fail("bad flag syntax: " + s);
    ++i;
    std::string value;
    bool hasValue = false;
    if (size_t eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
      hasValue = true;
    }
    Flag* f = find(name);
    if (f == nullptr) {
      // help and h are answered only when no flag of that name is defined.
      if (name == "help" || name == "h") {
        PrintUsage(err);
        res.outcome = Outcome::kHelp;
        return res;
      }
      return fail("flag provided but not defined: -" + name);
    }
    // A bool flag never takes the next argument, so "-v false" sets v and leaves "false" as the
    // first positional.
    if (f->boolTarget != nullptr) {
      if (!hasValue || value == "true" || value == "1") {
        *f->boolTarget = true;
      } else if (value == "false" || value == "0") {
        *f->boolTarget = false;
      } else {
        return fail("invalid boolean value " + quote(value) + " for -" + name + ": parse error");
      }
      continue;
    }
    if (!hasValue) {
      if (i >= args.size()) return fail("flag needs an argument: -" + name);
      value = args[i++];
    }
    if (f->isInt) {
      int64_t v = 0;
      std::string why;
      if (!ParseFlagInt(value, &v, &why)) {
        return fail("invalid value " + quote(value) + " for flag -" + name + ": " + why);
      }
      *f->intTarget = v;
    } else {
      *f->stringTarget = value;
    }
  }
  // rest holds the first non-flag argument and everything after it; a "--" that ended the flags is
  // not included.
  res.rest.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return res;
}

}  // namespace tarnwick::cmd
