// The structured log line writer.
#include "base/logger.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <ctime>

#include "base/utf8.hpp"

namespace tarnwick::base {

namespace {

// Short writes are resumed from where they stopped; any error other than EINTR drops the rest of
// the line without a report.
void writeAll(int fd, std::string_view s) {
  while (!s.empty()) {
    ssize_t n = ::write(fd, s.data(), s.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    s.remove_prefix(static_cast<size_t>(n));
  }
}

// White space in the Unicode sense (besides ASCII, which is handled byte-wise).
bool isUnicodeSpace(uint32_t r) {
  return r == 0x85 || r == 0xA0 || r == 0x1680 || (r >= 0x2000 && r <= 0x200A) || r == 0x2028 ||
         r == 0x2029 || r == 0x202F || r == 0x205F || r == 0x3000;
}

// Non-printing code points outside ASCII: C1 controls, format characters, separators,
// surrogates and non-characters. A close approximation of the Unicode "printable" class.
bool isNonPrinting(uint32_t r) {
  return (r >= 0x80 && r <= 0x9F) || r == 0xAD || (r >= 0x600 && r <= 0x605) || r == 0x61C ||
         r == 0x6DD || r == 0x70F || r == 0x180E || (r >= 0x200B && r <= 0x200F) ||
         (r >= 0x202A && r <= 0x202E) || (r >= 0x2060 && r <= 0x206F) || r == 0xFEFF ||
         (r >= 0xFFF9 && r <= 0xFFFB) || (r >= 0xE000 && r <= 0xF8FF) || r == 0xFFFE ||
         r == 0xFFFF || r >= 0xF0000 || isUnicodeSpace(r);
}

bool needsQuoting(std::string_view s) {
  // An empty value is written as "" so the key=value pair stays visible in the line.
  if (s.empty()) return true;
  size_t i = 0;
  while (i < s.size()) {
    auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      if (b == ' ' || b == '=' || b == '"' || b < 0x20 || b == 0x7F) return true;
      ++i;
      continue;
    }
    // Non-ASCII bytes are decoded as UTF-8; a zero size is taken as an invalid sequence, which
    // forces quoting.
    auto [r, size] = DecodeUtf8(s.substr(i));
    if (size == 0 || isNonPrinting(r)) return true;
    i += size;
  }
  return false;
}

void appendHex(std::string& out, uint32_t v, int digits) {
  static constexpr char kHex[] = "0123456789abcdef";
  // Writes exactly `digits` lower-case hex digits, most significant first: v 0x1F with 2 digits
  // gives "1f", 0x200B with 4 gives "200b".
  for (int d = digits - 1; d >= 0; --d) out += kHex[(v >> (4 * d)) & 0xF];
}

void appendQuoted(std::string& out, std::string_view s) {
  out += '"';
  size_t i = 0;
  while (i < s.size()) {
    auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      switch (b) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\a':
          out += "\\a";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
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
        case '\v':
          out += "\\v";
          break;
        default:
          // Remaining C0 controls and DEL become two-digit escapes: byte 0x1B becomes \x1b.
          if (b < 0x20 || b == 0x7F) {
            out += "\\x";
            appendHex(out, b, 2);
          } else {
            out += static_cast<char>(b);
          }
      }
      ++i;
      continue;
    }
    auto [r, size] = DecodeUtf8(s.substr(i));
    // A byte that starts no valid sequence is escaped alone and decoding resumes at the next byte,
    // so the text after one bad byte is still written as it is.
    if (size == 0) {
      out += "\\x";
      appendHex(out, b, 2);
      ++i;
      continue;
    }
    if (isNonPrinting(r)) {
      if (r < 0x10000) {
        out += "\\u";
        appendHex(out, r, 4);
      } else {
        out += "\\U";
        appendHex(out, r, 8);
      }
    } else {
      out.append(s.substr(i, size));
    }
    i += size;
  }
  out += '"';
}

void appendTime(std::string& out, std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  const auto ms = duration_cast<milliseconds>(t.time_since_epoch()).count();
  time_t secs = static_cast<time_t>(ms / 1000);
  long frac = static_cast<long>(ms % 1000);
  // The remainder of a negative count is negative, so for times before the epoch a second is
  // borrowed: ms -1 gives secs -1 and frac 999.
  if (frac < 0) {
    frac += 1000;
    --secs;
  }
  struct tm tm {};
  localtime_r(&secs, &tm);
  char buf[64];
  size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  out.append(buf, n);
  char fbuf[8];
  std::snprintf(fbuf, sizeof fbuf, ".%03ld", frac);
  out += fbuf;
  // tm_gmtoff is the local zone's offset east of UTC in seconds: 3600 gives "+01:00", -16200 gives
  // "-04:30", and 0 gives "Z".
  long off = tm.tm_gmtoff;
  if (off == 0) {
    out += 'Z';
  } else {
    char sign = off < 0 ? '-' : '+';
    if (off < 0) off = -off;
    char obuf[32];
    std::snprintf(obuf, sizeof obuf, "%c%02ld:%02ld", sign, off / 3600, (off % 3600) / 60);
    out += obuf;
  }
}

}  // namespace

Logger::Logger() : sink_([](std::string_view line) { writeAll(STDOUT_FILENO, line); }) {}

Logger::Logger(Sink sink) : sink_(std::move(sink)) {}

void Logger::AppendValue(std::string& out, std::string_view s) {
  if (needsQuoting(s)) {
    appendQuoted(out, s);
  } else {
    out += s;
  }
}

std::string Logger::FormatLine(std::chrono::system_clock::time_point t, std::string_view level,
                               std::string_view msg, std::initializer_list<LogAttr> attrs) {
  std::string line;
  line.reserve(96);
  line += "time=";
  appendTime(line, t);
  line += " level=";
  // The level is written bare, unlike the message and attribute values.
  line += level;
  line += " msg=";
  AppendValue(line, msg);
  for (const auto& a : attrs) {
    line += ' ';
    AppendValue(line, a.key);
    line += '=';
    AppendValue(line, a.value);
  }
  line += '\n';
  return line;
}

void Logger::log(std::string_view level, std::string_view msg,
                 std::initializer_list<LogAttr> attrs) {
  // The line is built before the lock is taken, so only the sink call is serialized; each line
  // reaches the sink whole, in a single call.
  std::string line = FormatLine(std::chrono::system_clock::now(), level, msg, attrs);
  std::lock_guard lock(mu_);
  sink_(line);
}

void Logger::Info(std::string_view msg, std::initializer_list<LogAttr> attrs) {
  log("INFO", msg, attrs);
}
void Logger::Warn(std::string_view msg, std::initializer_list<LogAttr> attrs) {
  log("WARN", msg, attrs);
}
void Logger::Error(std::string_view msg, std::initializer_list<LogAttr> attrs) {
  log("ERROR", msg, attrs);
}

}  // namespace tarnwick::base
