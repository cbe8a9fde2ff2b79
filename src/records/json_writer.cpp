// The streaming JSON text writer.
#include "records/json_writer.hpp"

#include <charconv>
#include <cmath>
#include <cstring>

#include "base/utf8.hpp"

namespace tarnwick::records {

// Indents by two spaces per open container, taken from counts_.size(). Callers push or pop first,
// so the depth already matches the line being started: members of a top-level object get 2 spaces,
// and its closing brace gets 0.
void JsonWriter::newline() {
  out_ += '\n';
  out_.append(counts_.size() * 2, ' ');
}

// Runs before every value and key. After a Key, the key has already written the comma and counted
// the member, so the value skips both. Otherwise the post-increment writes a comma only from the
// second entry on. At the top level, with no open container, nothing is added.
void JsonWriter::beforeValue() {
  if (afterKey_) {
    afterKey_ = false;
    return;
  }
  if (!counts_.empty()) {
    if (counts_.back()++ > 0) out_ += ',';
    if (indent_) newline();
  }
}

void JsonWriter::BeginObject() {
  beforeValue();
  out_ += '{';
  counts_.push_back(0);
}

void JsonWriter::EndObject() {
  // Emptiness is read before the pop. An empty container closes on the same line as "{}" or "[]",
  // and a non-empty one closes on a fresh line at the parent's depth.
  const bool empty = counts_.back() == 0;
  counts_.pop_back();
  if (indent_ && !empty) newline();
  out_ += '}';
}

void JsonWriter::BeginArray() {
  beforeValue();
  out_ += '[';
  counts_.push_back(0);
}

void JsonWriter::EndArray() {
  const bool empty = counts_.back() == 0;
  counts_.pop_back();
  if (indent_ && !empty) newline();
  out_ += ']';
}

// The key, not its value, advances the member count. afterKey_ then stops the next value call from
// counting again or adding a comma.
void JsonWriter::Key(std::string_view key) {
  beforeValue();
  AppendString(out_, key);
  out_ += indent_ ? ": " : ":";
  afterKey_ = true;
}

void JsonWriter::Null() {
  beforeValue();
  out_ += "null";
}

void JsonWriter::Bool(bool v) {
  beforeValue();
  out_ += v ? "true" : "false";
}

void JsonWriter::Int(int64_t v) {
  beforeValue();
  // 24 bytes cover the longest output: the int64 minimum is 20 characters with its sign, and the
  // uint64 maximum is 20 digits.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, r.ptr);
}

void JsonWriter::Uint(uint64_t v) {
  beforeValue();
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, r.ptr);
}

void JsonWriter::Double(double v) {
  beforeValue();
  if (!std::isfinite(v)) {
    ok_ = false;
    out_ += "null";
    return;
  }
  AppendDouble(out_, v);
}

void JsonWriter::String(std::string_view v) {
  beforeValue();
  AppendString(out_, v);
}

// Reshapes to_chars' shortest scientific form. Digits k and point position n = exp10 + 1 choose
// the layout. "5e+01": digits "5", n=2, k=1, giving "50". "1.5e+00": digits "15", n=1, giving
// "1.5". "1e-03": n=-2, giving "0.001". "1e-07": n=-6, giving "1e-7". "1e+21": n=22, giving
// "1e+21".
void JsonWriter::AppendDouble(std::string& out, double v) {
  // Zero is handled apart so that negative zero keeps its sign as "-0".
  if (v == 0) {
    out += std::signbit(v) ? "-0" : "0";
    return;
  }
  // Shortest round-trip digits in scientific form: "-d.ddde+XX".
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view s(buf, static_cast<size_t>(r.ptr - buf));
  if (s.front() == '-') {
    out += '-';
    s.remove_prefix(1);
  }
  const size_t e = s.find('e');
  std::string digits;
  for (char c : s.substr(0, e)) {
    if (c != '.') digits += c;
  }
  int exp10 = 0;
  // from_chars rejects a leading '+', so it is skipped; a '-' is left for from_chars to read.
  std::from_chars(s.data() + e + 1 + (s[e + 1] == '+' ? 1 : 0), s.data() + s.size(), exp10);
  const int k = static_cast<int>(digits.size());
  const int n = exp10 + 1;  // decimal point position relative to the digits
  // Fewer or equal digits than the point position, up to 21: trailing zeros are padded with no
  // fraction.
  if (k <= n && n <= 21) {
    out += digits;
    out.append(static_cast<size_t>(n - k), '0');
  } else if (0 < n && n <= 21) {
    out.append(digits, 0, static_cast<size_t>(n));
    out += '.';
    out.append(digits, static_cast<size_t>(n), std::string::npos);
  } else if (-6 < n && n <= 0) {
    out += "0.";
    out.append(static_cast<size_t>(-n), '0');
    out += digits;
  } else {
    out += digits[0];
    if (k > 1) {
      out += '.';
      out.append(digits, 1, std::string::npos);
    }
    out += 'e';
    out += n - 1 >= 0 ? '+' : '-';
    out += std::to_string(n - 1 >= 0 ? n - 1 : -(n - 1));
  }
}

// Bytes that need no escape are not appended one by one. run marks where the pending unchanged
// stretch starts, and flush(i) copies it just before an escape is written.
void JsonWriter::AppendString(std::string& out, std::string_view v) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  size_t i = 0;
  size_t run = 0;  // start of the pending run of bytes copied as they are
  auto flush = [&](size_t upto) { out.append(v.data() + run, upto - run); };
  while (i < v.size()) {
    auto b = static_cast<unsigned char>(v[i]);
    if (b < 0x80) {
      const char* esc = nullptr;
      switch (b) {
        case '"':
          esc = "\\\"";
          break;
        case '\\':
          esc = "\\\\";
          break;
        case '\n':
          esc = "\\n";
          break;
        case '\r':
          esc = "\\r";
          break;
        case '\t':
          esc = "\\t";
          break;
        case '\b':
          esc = "\\b";
          break;
        case '\f':
          esc = "\\f";
          break;
        default:
          break;
      }
      if (esc != nullptr) {
        flush(i);
        out += esc;
        run = ++i;
      } else if (b < 0x20 || b == '<' || b == '>' || b == '&') {
        flush(i);
        out += "\\u00";
        out += kHex[b >> 4];
        out += kHex[b & 0xF];
        run = ++i;
      } else {
        ++i;
      }
      continue;
    }
    auto [cp, size] = base::DecodeUtf8(v.substr(i));
    // A zero decoded size stands for an invalid sequence. Only its first byte is replaced and
    // skipped, and decoding resumes at the next byte.
    if (size == 0) {
      flush(i);
      out += "\\ufffd";
      run = ++i;
      continue;
    }
    if (cp == 0x2028 || cp == 0x2029) {
      flush(i);
      out += cp == 0x2028 ? "\\u2028" : "\\u2029";
      run = i += size;
      continue;
    }
    i += size;
  }
  // Copies the last unchanged stretch, which may be the whole input when nothing was escaped.
  flush(i);
  out += '"';
}

}  // namespace tarnwick::records
