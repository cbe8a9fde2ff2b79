#pragma once

// A streaming JSON text writer with the API's exact number and string rules.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwick::records {

/// Streaming JSON text writer with the API's exact rules:
/// - numbers: doubles in ECMAScript shortest round-trip form (50 → "50", 1e-7 → "1e-7",
///   1e21 → "1e+21", -0 → "-0"); integers in full, uint64 included;
/// - strings: quotes, backslashes and control characters escaped, '<' '>' '&' as
///   \u003c \u003e \u0026, U+2028/U+2029 escaped, each invalid UTF-8 byte as \ufffd;
/// - compact by default, or indented by two blanks per level (the configuration file).
/// A non-finite double marks the writer failed (Ok() false) and writes null in its place.
/// Not thread-safe; one writer per output.
class JsonWriter {
 public:
  explicit JsonWriter(bool indent = false) : indent_(indent) {}

  void BeginObject();
  void EndObject();
  void BeginArray();
  void EndArray();
  /// Writes an object key; the next value call writes its value.
  void Key(std::string_view key);

  void Null();
  void Bool(bool v);
  void Int(int64_t v);
  void Uint(uint64_t v);
  void Double(double v);
  void String(std::string_view v);

  /// False when a value could not be encoded (NaN or an infinity).
  [[nodiscard]] bool Ok() const { return ok_; }
  [[nodiscard]] const std::string& Text() const { return out_; }
  std::string Take() { return std::move(out_); }

  /// ECMAScript Number-to-String of a finite double.
  static void AppendDouble(std::string& out, double v);
  /// A JSON string literal with the escaping rules above.
  static void AppendString(std::string& out, std::string_view v);

 private:
  void beforeValue();
  void newline();

  std::string out_;
  // One entry per open container: number of members/elements written so far.
  std::vector<int> counts_;
  bool afterKey_ = false;
  bool indent_ = false;
  bool ok_ = true;
};

}  // namespace tarnwick::records
