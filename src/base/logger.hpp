#pragma once

// Structured log lines: time, level, message and key=value fields.

#include <chrono>
#include <functional>
#include <initializer_list>
#include <mutex>
#include <string>
#include <string_view>

namespace tarnwick::base {

/// One attribute of a log line: key and value text, written in the order given.
struct LogAttr {
  std::string_view key;
  std::string value;
};

/// Structured text logger: one line per record,
///   time=2024-01-15T09:00:00.123+01:00 level=INFO msg="starting agent" addr=0.0.0.0:9091
/// Local time with three fractional digits, levels INFO/WARN/ERROR (minimum INFO).
/// Values and messages are quoted when empty or holding blanks, '=', '"', control,
/// non-printing or invalid UTF-8 bytes. Safe for concurrent use; lines never interleave.
/// Secrets (the API token) must never be passed to it.
class Logger {
 public:
  using Sink = std::function<void(std::string_view line)>;

  /// A logger writing to standard output.
  Logger();
  /// A logger writing each finished line (with its line feed) to `sink`.
  explicit Logger(Sink sink);

  void Info(std::string_view msg, std::initializer_list<LogAttr> attrs = {});
  void Warn(std::string_view msg, std::initializer_list<LogAttr> attrs = {});
  void Error(std::string_view msg, std::initializer_list<LogAttr> attrs = {});

  /// Builds one line without writing it (for tests): the same text the sink receives.
  static std::string FormatLine(std::chrono::system_clock::time_point t, std::string_view level,
                                std::string_view msg, std::initializer_list<LogAttr> attrs);
  /// Writes `s` bare or quoted by the rule above (appended to `out`).
  static void AppendValue(std::string& out, std::string_view s);

 private:
  void log(std::string_view level, std::string_view msg, std::initializer_list<LogAttr> attrs);

  Sink sink_;
  std::mutex mu_;
};

}  // namespace tarnwick::base
