#pragma once

// The executable's commands and the steps they share.

#include <cstdint>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/logger.hpp"
#include "config/config.hpp"

namespace tarnwick::cmd {

/// Where install puts the executable.
inline constexpr const char* kBinaryPath = "/usr/local/bin/tarnwick";

/// Dispatches on the first argument (argv without the program name) and returns the
/// process exit status. Console text goes to std::cout/std::cerr, log lines to fd 1.
int Main(const std::vector<std::string>& args);

/// Writes the usage text.
void Usage(std::ostream& out);

/// The structured text logger on standard output, minimum level INFO. Thread-safe.
std::shared_ptr<base::Logger> NewLogger();

/// A configuration made ready for use, and whether its token is new (file created or
/// token generated).
struct Prepared {
  config::Config cfg;
  bool tokenShown = false;
};

/// Loads the configuration at `path` (empty: the default path), creating the file with
/// defaults when it does not exist, and makes sure it holds a valid token (saved).
base::Result<Prepared> LoadOrCreate(const std::string& path);

/// The agent: flags, configuration, collector and HTTP server until SIGINT/SIGTERM or a
/// listener failure. Returns the exit status (0, 1 for configuration, 2 for flags). The
/// collector is cancelled and joined within the 10 s stop (its children killed and reaped);
/// the listener thread is left running and the caller ends the process.
int RunAgent(const std::vector<std::string>& args);

/// `tarnwick install`: configuration, executable, systemd unit, summary. Exit status.
int CmdInstall(const std::vector<std::string>& args);
/// `tarnwick uninstall`: stops and removes the service and executable. Exit status.
int CmdUninstall(const std::vector<std::string>& args);
/// The opening shared by `tarnwick token|tls WORD [--config path]`: the word and the loaded
/// configuration. Without a configuration, `exitStatus` is what the command returns and the
/// reason (usage, flag error, missing or broken file) is already on std::cerr. The file is
/// looked at before the word, so a missing or broken file is reported ahead of a wrong word.
struct WordCommand {
  std::string word;
  std::optional<config::Config> cfg;
  int exitStatus = 1;
};
WordCommand OpenWordCommand(const char* name, std::string_view usageLine,
                            const std::vector<std::string>& args);

/// `tarnwick token show|rotate [--config path]`. Exit status.
int CmdToken(const std::vector<std::string>& args);

/// `tarnwick notify test [--config path]`: a test message to each enabled channel, one line
/// per channel ("name: ok" on stdout, "name: <error>" on stderr). 0 when all succeed.
int CmdNotify(const std::vector<std::string>& args);

/// `tarnwick tls generate|fingerprint [--config path]`. Exit status.
int CmdTls(const std::vector<std::string>& args);

/// The directory self-signed pairs go to: "tls" beside the configuration file, as an
/// absolute path (/etc/tarnwick/tls for the default path).
std::string TlsDirFor(const std::string& configPath);
/// Creates a self-signed pair for this host in TlsDirFor(cfg.Path()), points the two TLS
/// keys at it and saves the configuration.
base::Status GenerateTls(config::Config& cfg);
/// generateTls unless the configuration already names a pair that loads.
base::Status EnsureTls(config::Config& cfg);

/// `path` made absolute against the working directory and lexically normalised; the
/// default path when empty.
std::string AbsoluteConfigPath(const std::string& path);
/// The configuration path the installed unit must name: empty when `path` is the default
/// one (the unit then stays exactly as it always was), else its absolute form.
std::string UnitConfigPath(const std::string& path);

/// " --config PATH" (PATH absolute, quoted for a POSIX shell when it holds more than plain
/// path characters) when `configPath` is not the default path, else "": what `token show`
/// needs to find the file the agent uses.
std::string TokenShowFlags(const std::string& configPath);

/// Copies the running executable to kBinaryPath (see installBinaryFrom).
base::Status InstallBinary();
/// Copies `source` to `dest` unless both resolve to the same file: the bytes go to a
/// temporary file (mode 0755) in dest's directory, which is then renamed over `dest`, so
/// a failed copy never leaves a truncated executable.
base::Status InstallBinaryFrom(const std::string& source, const std::string& dest);

/// The local address the host would use to reach 8.8.8.8 (no packet is sent), without
/// brackets for IPv6; "SERVER_IP" when there is none.
std::string ServerIP();

/// Writes the install summary with ServerIP(), `port` and the token to `out`: 12 lines with
/// http URLs, or, when `fingerprint` is given (TLS on), https URLs and the certificate's
/// fingerprint.
void PrintInstallSummary(const config::Config& cfg, int64_t port, std::ostream& out,
                         const std::string& fingerprint = "");

}  // namespace tarnwick::cmd
