/*
 * Exercises loading, saving and token handling for the configuration record, plus the port and
 * history-size helpers, against real files in per-test temporary directories. Most tests write a
 * JSON text with WriteFile, call config::Load, and compare the result with config::Default()
 * edited by hand, compared through config::Encode so that every member is checked at once. Save
 * tests check the exact bytes written, file and directory modes, symbolic links, and that a failed
 * write leaves the earlier file in place with no stray files beside it. Error tests match the full
 * message text, whose prefix names the step that failed.
 */
#include "config/config.hpp"

#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "auth/token.hpp"
#include "support/test_support.hpp"

using namespace tarnwick;
using config::Config;
namespace fs = std::filesystem;
using tarnwick::testing::ModeOf;
using tarnwick::testing::ReadFile;
using tarnwick::testing::TempDir;
using tarnwick::testing::WriteFile;

namespace {

// Sets or clears an environment variable for the lifetime of the guard.
class EnvGuard {
 public:
  // The earlier value is read before anything is changed, so the destructor can put back either
  // that value or the unset state. The name pointer is stored, not copied, so the string it points
  // to must outlive the guard; every use here passes a literal.
  EnvGuard(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  // Restores exactly what was there before: a variable that did not exist before the guard is
  // removed again, not set to an empty value.
  ~EnvGuard() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// Forty letters and digits; the EnsureToken cases treat a string of this shape as valid and keep
// it.
const std::string kValidToken = "abcdefghijABCDEFGHIJ0123456789abcdefghij";

}  // namespace

// The default record carries its own default path, so Path() is set even when nothing has been
// loaded.
TEST(ConfigDefaults, DefaultRecord) {
  Config c = config::Default();
  EXPECT_EQ(c.Path(), "/etc/tarnwick/config.json");
  EXPECT_EQ(c.ServerName, "My Linux Server");
  EXPECT_EQ(c.ListenHost, "0.0.0.0");
  EXPECT_EQ(c.ListenPort, 9091);
  EXPECT_EQ(c.Token, "");
  EXPECT_EQ(c.HistoryMinutes, 30);
  EXPECT_EQ(c.CollectIntervalSeconds, 10);
  EXPECT_EQ(c.PingIntervalSeconds, 60);
  EXPECT_EQ(c.PortCheckIntervalSeconds, 30);
  ASSERT_TRUE(c.MonitoredPorts);
  ASSERT_EQ(c.MonitoredPorts->size(), 6u);
  EXPECT_EQ((*c.MonitoredPorts)[3].Name, "PostgreSQL");
  EXPECT_EQ((*c.MonitoredPorts)[3].Port, 5432);
  EXPECT_FALSE((*c.MonitoredPorts)[3].Enabled);
  EXPECT_EQ(c.PingTargets->size(), 2u);
  EXPECT_EQ((*c.DNSTargets)[1].Server, "8.8.8.8");
  EXPECT_EQ(c.Thresholds.DiskCriticalPercent, 95);
  EXPECT_EQ(c.Thresholds.LoadWarningMultiplier, 2);
  EXPECT_FALSE(c.Demonstration);
}

// Each case loads a file over the defaults; the wanted record is the default record with
// `edit` applied, compared through the file encoding (which covers every member).
TEST(ConfigLoad, DecodeAndRepair) {
  using Edit = std::function<void(Config&)>;
  // Each case runs against the same file path, which is overwritten on every iteration.
  struct Case {
    const char* name;
    std::string json;
    Edit edit;
  } cases[] = {
      {"empty object", "{}", [](Config&) {}},
      {"top-level null", "null", [](Config&) {}},
      {"unknown keys ignored", R"({"colour": "blue", "nested": {"a": [1, 2]}})", [](Config&) {}},
      {"listen_port 0 repaired", R"({"listen_port": 0})", [](Config&) {}},
      {"listen_port -5 kept", R"({"listen_port": -5})", [](Config& c) { c.ListenPort = -5; }},
      {"history_minutes 0", R"({"history_minutes": 0})", [](Config&) {}},
      {"collect interval -1", R"({"collect_interval_seconds": -1})", [](Config&) {}},
      {"ping and port intervals 0", R"({"ping_interval_seconds": 0,
          "port_check_interval_seconds": -3})",
       [](Config&) {}},
      {"intervals kept", R"({"history_minutes": 60, "collect_interval_seconds": 7})",
       [](Config& c) {
         c.HistoryMinutes = 60;
         c.CollectIntervalSeconds = 7;
       }},
      {"empty texts repaired", R"({"server_name": "", "listen_host": ""})", [](Config&) {}},
      {"null scalars keep defaults",
       R"({"server_name": null, "listen_port": null, "demonstration": null, "thresholds": null})",
       [](Config&) {}},
      {"texts and switch", R"({"server_name": "web-1", "listen_host": "::", "token": "x",
          "demonstration": true})",
       [](Config& c) {
         c.ServerName = "web-1";
         c.ListenHost = "::";
         c.Token = "x";
         c.Demonstration = true;
       }},
      {"monitored_ports empty list", R"({"monitored_ports": []})", [](Config&) {}},
      {"monitored_ports null", R"({"monitored_ports": null})", [](Config&) {}},
      {"one port entry over the first default", R"({"monitored_ports": [{"name": "Web",
          "port": 8080}]})",
       [](Config& c) {
         c.MonitoredPorts = {{"Web", 8080, "tcp", true}};
       }},
      {"null entry keeps the default entry", R"({"monitored_ports": [null, {"port": 1}]})",
       [](Config& c) {
         c.MonitoredPorts = {{"HTTP", 80, "tcp", true}, {"HTTPS", 1, "tcp", true}};
       }},
      {"entries past the defaults start empty", R"({"ping_targets": [{}, {}, {"name": "third"}]})",
       [](Config& c) {
         c.PingTargets = {{"Cloudflare DNS", "1.1.1.1", true},
                          {"Google DNS", "8.8.8.8", true},
                          {"third", "", false}};
       }},
      {"dns target disabled", R"({"dns_targets": [{"enabled": false}]})",
       [](Config& c) {
         c.DNSTargets = {{"Cloudflare", "1.1.1.1", false}};
       }},
      {"thresholds partial", R"({"thresholds": {"cpu_warning_percent": 50}})",
       [](Config& c) { c.Thresholds.CPUWarningPercent = 50; }},
      {"threshold 0 repaired", R"({"thresholds": {"cpu_warning_percent": 0}})", [](Config&) {}},
      {"threshold -1 kept", R"({"thresholds": {"cpu_warning_percent": -1,
          "ping_latency_warning_ms": 12.5}})",
       [](Config& c) {
         c.Thresholds.CPUWarningPercent = -1;
         c.Thresholds.PingLatencyWarningMs = 12.5;
       }},
      {"keys ignore case", R"({"LISTEN_PORT": 1234, "Server_Name": "A",
          "Monitored_Ports": [{"NAME": "B", "Port": 2}], "THRESHOLDS": {"Cpu_Warning_Percent": 7}})",
       [](Config& c) {
         c.ListenPort = 1234;
         c.ServerName = "A";
         c.MonitoredPorts = {{"B", 2, "tcp", true}};
         c.Thresholds.CPUWarningPercent = 7;
       }},
      {"exact key wins after a folded one", R"({"Listen_Port": 1, "listen_port": 2})",
       [](Config& c) { c.ListenPort = 2; }},
      {"exact key wins before a folded one", R"({"listen_port": 2, "LISTEN_PORT": 1})",
       [](Config& c) { c.ListenPort = 2; }},
      {"large port kept as given", R"({"listen_port": 70000})",
       [](Config& c) { c.ListenPort = 70000; }},
  };
  TempDir dir;
  const std::string path = dir / "config.json";
  for (const auto& c : cases) {
    WriteFile(path, c.json);
    // The result is either a loaded record or an error; got.error() is printed only when ok() is
    // false, which is why it sits after the ASSERT in the streamed message.
    auto got = config::Load(path);
    ASSERT_TRUE(got.ok()) << c.name << ": " << got.error().message;
    // Building the expectation from Default() means a repaired value, such as listen_port 0, needs
    // no edit: the case passes only if the loader put the default back. Negative values such as -5
    // are kept, so repair applies to zero and not to every out-of-range number.
    Config want = config::Default();
    c.edit(want);
    // Encoded text is compared instead of members, so a member added to the record is covered here
    // without changing the test.
    EXPECT_EQ(config::Encode(*got), config::Encode(want)) << c.name;
    EXPECT_EQ(got->Path(), path) << c.name;
  }
}

// Each threshold at 0 in the file, alone, comes back as its default; the others keep the
// file's values. An unrepaired disk_critical_percent of 0 would put every disk in a
// critical alert. The expected values are written out, not taken from the defaults.
TEST(ConfigLoad, EveryThresholdAtZeroIsRepairedOnItsOwn) {
  // field is a pointer to a double member of Thresholds, so one loop can read any of the eight
  // thresholds through got->Thresholds.*field.
  struct Case {
    const char* key;
    double config::Thresholds::*field;
    double want;
  } cases[] = {
      {"cpu_warning_percent", &config::Thresholds::CPUWarningPercent, 90},
      {"memory_warning_percent", &config::Thresholds::MemoryWarningPercent, 90},
      {"disk_warning_percent", &config::Thresholds::DiskWarningPercent, 90},
      {"disk_critical_percent", &config::Thresholds::DiskCriticalPercent, 95},
      {"swap_warning_percent", &config::Thresholds::SwapWarningPercent, 80},
      {"load_warning_multiplier", &config::Thresholds::LoadWarningMultiplier, 2},
      {"ping_latency_warning_ms", &config::Thresholds::PingLatencyWarningMs, 200},
      {"process_cpu_warning_percent", &config::Thresholds::ProcessCPUWarningPercent, 80},
  };
  TempDir dir;
  const std::string path = dir / "config.json";
  for (const auto& c : cases) {
    // Every threshold 7, the one under test 0.
    std::string json = R"({"thresholds": {)";
    // Builds one thresholds object naming all eight keys, with the key under test at 0 and every
    // other at 7; for disk_critical_percent the text holds "disk_critical_percent": 0 between swap
    // and the entries before it set to 7.
    for (const auto& other : cases) {
      json += std::string("\"") + other.key + "\": " + (&other == &c ? "0" : "7") +
              (&other == &cases[7] ? "" : ", ");
    }
    json += "}}";
    WriteFile(path, json);
    auto got = config::Load(path);
    ASSERT_TRUE(got.ok()) << c.key << ": " << got.error().message;
    for (const auto& other : cases) {
      // Only the zeroed field may change; seeing 7 everywhere else shows a repair does not reset
      // neighbouring thresholds.
      EXPECT_EQ(got->Thresholds.*(other.field), &other == &c ? c.want : 7)
          << other.key << " with " << c.key << " at 0";
    }
  }
}

// Unlike the port list case, where an empty list also gives the defaults, here the two default
// entries of each target list are checked member by member, for both an empty list and null.
TEST(ConfigLoad, EmptyOrNullTargetListsAreRefilled) {
  const std::vector<config::PingTarget> pings = {{"Cloudflare DNS", "1.1.1.1", true},
                                                 {"Google DNS", "8.8.8.8", true}};
  const std::vector<config::DNSTarget> servers = {{"Cloudflare", "1.1.1.1", true},
                                                  {"Google", "8.8.8.8", true}};
  TempDir dir;
  const std::string path = dir / "config.json";
  for (const char* json : {R"({"ping_targets": [], "dns_targets": []})",
                           R"({"ping_targets": null, "dns_targets": null})"}) {
    WriteFile(path, json);
    auto got = config::Load(path);
    ASSERT_TRUE(got.ok()) << json << ": " << got.error().message;
    // Both lists must be present after loading, since a null in the file does not leave the
    // optional empty.
    ASSERT_TRUE(got->PingTargets && got->DNSTargets) << json;
    ASSERT_EQ(got->PingTargets->size(), 2u) << json;
    ASSERT_EQ(got->DNSTargets->size(), 2u) << json;
    for (size_t i = 0; i < 2; ++i) {
      EXPECT_EQ((*got->PingTargets)[i].Name, pings[i].Name) << json;
      EXPECT_EQ((*got->PingTargets)[i].Host, pings[i].Host) << json;
      EXPECT_EQ((*got->PingTargets)[i].Enabled, pings[i].Enabled) << json;
      EXPECT_EQ((*got->DNSTargets)[i].Name, servers[i].Name) << json;
      EXPECT_EQ((*got->DNSTargets)[i].Server, servers[i].Server) << json;
      EXPECT_EQ((*got->DNSTargets)[i].Enabled, servers[i].Enabled) << json;
    }
  }
}

TEST(ConfigLoad, WrongTypesAndSyntaxErrorsFail) {
  struct Case {
    const char* name;
    std::string json;
    // The full message is "parsing config <path>: " followed by this text, which begins with the
    // key path of the bad value, with list indexes in brackets and nested keys joined by dots.
    std::string want;  // the decoder's description after the path
  } cases[] = {
      {"string for an integer", R"({"listen_port": "9091"})",
       "listen_port: cannot use string as integer"},
      {"fraction for an integer", R"({"listen_port": 90.5})",
       "listen_port: number is not an integer"},
      {"exponent for an integer", R"({"history_minutes": 1e3})",
       "history_minutes: number is not an integer"},
      {"integer out of range", R"({"listen_port": 9223372036854775808})",
       "listen_port: number out of integer range"},
      {"number for a text", R"({"server_name": 5})", "server_name: cannot use number as text"},
      {"string for a boolean", R"({"demonstration": "yes"})",
       "demonstration: cannot use string as boolean"},
      {"object for a list", R"({"monitored_ports": {"name": "x"}})",
       "monitored_ports: cannot use object as list"},
      {"number as a list entry", R"({"ping_targets": [1]})",
       "ping_targets[0]: cannot use number as object"},
      {"wrong type inside an entry", R"({"monitored_ports": [{}, {"enabled": 1}]})",
       "monitored_ports[1].enabled: cannot use number as boolean"},
      {"string threshold", R"({"thresholds": {"disk_warning_percent": "90"}})",
       "thresholds.disk_warning_percent: cannot use string as number"},
      {"thresholds not an object", R"({"thresholds": 5})",
       "thresholds: cannot use number as object"},
      {"top-level list", "[]", "configuration: cannot use array as object"},
  };
  TempDir dir;
  const std::string path = dir / "config.json";
  for (const auto& c : cases) {
    WriteFile(path, c.json);
    auto got = config::Load(path);
    ASSERT_FALSE(got.ok()) << c.name;
    EXPECT_EQ(got.error().message, "parsing config " + path + ": " + c.want) << c.name;
  }
  // Syntax failures: an empty file, an unclosed object, a trailing comma, two top-level values,
  // single-quoted keys and a truncated literal.
  const char* syntax[] = {"", "{", R"({"listen_port": 1,})", "{} {}", "{'a': 1}", "nul"};
  for (const char* text : syntax) {
    WriteFile(path, text);
    auto got = config::Load(path);
    ASSERT_FALSE(got.ok()) << text;
    // rfind with a start position of 0 can only match at the beginning, so a result of 0 means the
    // message starts with this prefix; the offset value itself is not checked.
    EXPECT_EQ(got.error().message.rfind("parsing config " + path + ": invalid JSON at offset ", 0),
              0u)
        << got.error().message;
  }
}

TEST(ConfigLoad, MissingFileGivesDefaultsAndNotFound) {
  TempDir dir;
  const std::string path = dir / "absent.json";
  Config defaults;
  // The second argument receives the default record even though loading fails, with its path set
  // to the requested file.
  auto got = config::Load(path, &defaults);
  ASSERT_FALSE(got.ok());
  // A missing file is reported with a distinct not-found flag, which the directory and
  // special-file tests below expect to stay false.
  EXPECT_TRUE(got.error().notFound());
  EXPECT_EQ(defaults.Path(), path);
  Config want = config::Default();
  EXPECT_EQ(config::Encode(defaults), config::Encode(want));
}

TEST(ConfigLoad, DirectoryInPlaceOfTheFile) {
  TempDir dir;
  const std::string path = dir / "config.json";
  fs::create_directory(path);
  Config defaults;
  auto got = config::Load(path, &defaults);
  ASSERT_FALSE(got.ok());
  EXPECT_FALSE(got.error().notFound());
  // A directory at the path is an error of its own, reported under the reading step rather than as
  // a missing file.
  EXPECT_EQ(got.error().message, "reading config " + path + ": is a directory");
}

TEST(ConfigLoad, OnlyRegularFilesOfSaneSizeAreRead) {
  TempDir dir;
  const std::string fifo = dir / "fifo.json";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string big = dir / "big.json";
  {
    // A valid document padded with blanks past 16 MiB.
    std::ofstream out(big);
    // 16u << 20 is 16,777,216; two braces plus 16,777,217 blanks make 16,777,219 bytes, just past
    // the limit.
    out << "{}" << std::string((16u << 20) + 1, ' ');
  }
  const std::string edge = dir / "edge.json";
  {
    std::ofstream out(edge);
    // Two braces plus 16,777,214 blanks come to exactly 16,777,216 bytes, which must still load,
    // so the size limit is inclusive.
    out << "{}" << std::string((16u << 20) - 2, ' ');
  }
  const std::string link = dir / "link.json";
  // A link to the file at the limit must load, so the regular-file check follows symbolic links
  // instead of rejecting them.
  fs::create_symlink(edge, link);
  struct Case {
    std::string name;
    std::string path;
    std::optional<std::string> wantError;  // nullopt: loads
  } cases[] = {
      {"fifo", fifo, "reading config " + fifo + ": not a regular file"},
      {"character device", "/dev/zero", "reading config /dev/zero: not a regular file"},
      {"over 16 MiB", big, "reading config " + big + ": larger than 16 MiB"},
      {"exactly 16 MiB", edge, std::nullopt},
      {"link to a regular file", link, std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = config::Load(c.path);
    if (c.wantError) {
      ASSERT_FALSE(got.ok()) << c.name;
      EXPECT_FALSE(got.error().notFound()) << c.name;
      EXPECT_EQ(got.error().message, *c.wantError) << c.name;
    } else {
      EXPECT_TRUE(got.ok()) << c.name << ": " << got.error().message;
    }
  }
}

// Runs in a child with its own mount namespace and an empty tmpfs over /etc, so the host's
// own configuration is never read; the child reports the first mismatch and exits 1.
TEST(ConfigLoad, EmptyPathMeansTheDefaultPath) {
  // unshare and mount need root; other users skip this test instead of failing.
  if (::geteuid() != 0) GTEST_SKIP() << "a private mount namespace needs root";
  // The threadsafe death-test style runs the child as a freshly started copy of the test binary,
  // not a bare fork, so the namespace changes happen in a process that does nothing else.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        auto check = [](bool ok, const std::string& what) {
          if (ok) return;
          std::fprintf(stderr, "MISMATCH: %s\n", what.c_str());
          // _Exit ends the child at once, skipping destructors and exit handlers, so only the exit
          // code and stderr reach the parent.
          std::_Exit(1);
        };
        check(::unshare(CLONE_NEWNS) == 0, "unshare");
        check(::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0, "private");
        check(::mount("tmpfs", "/etc", "tmpfs", 0, "mode=0755") == 0, "tmpfs over /etc");
        const std::string path = "/etc/tarnwick/config.json";

        Config defaults;
        auto got = config::Load("", &defaults);
        check(!got.ok() && got.error().notFound(), "absent: not the not-found error");
        check(defaults.Path() == path, "absent: path " + defaults.Path());

        check(::mkdir("/etc/tarnwick", 0755) == 0 && ::mkdir(path.c_str(), 0755) == 0, "mkdir");
        got = config::Load("");
        check(!got.ok() && !got.error().notFound(), "a directory: not another error");
        check(!got.ok() && got.error().message == "reading config " + path + ": is a directory",
              "a directory: " + (got.ok() ? std::string("loaded") : got.error().message));

        check(::rmdir(path.c_str()) == 0, "rmdir");
        WriteFile(path, R"({"server_name": "from the default path"})");
        got = config::Load("");
        check(got.ok(), "a file: " + (got.ok() ? std::string() : got.error().message));
        check(got->ServerName == "from the default path", "a file: " + got->ServerName);
        check(got->Path() == path, "a file: path " + got->Path());
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(ConfigSave, FileFormatByteForByte) {
  Config c = config::Default();
  c.ServerName = "<web & db>";
  c.Token = kValidToken;
  c.MonitoredPorts = {{"SSH", 22, "tcp", false}};
  // An empty list and an absent list encode differently: the empty vector is written as [] and the
  // reset optional as null.
  c.PingTargets = std::vector<config::PingTarget>{};
  c.DNSTargets.reset();
  c.Thresholds.PingLatencyWarningMs = 12.5;
  const std::string want = R"({
  "server_name": "\u003cweb \u0026 db\u003e",
  "listen_host": "0.0.0.0",
  "listen_port": 9091,
  "token": "abcdefghijABCDEFGHIJ0123456789abcdefghij",
  "history_minutes": 30,
  "collect_interval_seconds": 10,
  "ping_interval_seconds": 60,
  "port_check_interval_seconds": 30,
  "monitored_ports": [
    {
      "name": "SSH",
      "port": 22,
      "protocol": "tcp",
      "enabled": false
    }
  ],
  "ping_targets": [],
  "dns_targets": null,
  "thresholds": {
    "cpu_warning_percent": 90,
    "memory_warning_percent": 90,
    "disk_warning_percent": 90,
    "disk_critical_percent": 95,
    "swap_warning_percent": 80,
    "load_warning_multiplier": 2,
    "ping_latency_warning_ms": 12.5,
    "process_cpu_warning_percent": 80
  },
  "demonstration": false
}
)";
  EXPECT_EQ(config::Encode(c), want);
  TempDir dir;
  // Save writes to the path member, assigned directly here, instead of the default system path.
  c.path = dir / "config.json";
  ASSERT_TRUE(c.Save().ok());
  // Save must write exactly the bytes Encode produced.
  EXPECT_EQ(ReadFile(c.path), want);
}

TEST(ConfigSave, RoundTripThroughLoad) {
  TempDir dir;
  Config c = config::Default();
  c.path = dir / "config.json";
  // The name mixes a two-byte UTF-8 sequence, quotes, a backslash and a tab, all of which must
  // survive encoding and decoding unchanged.
  c.ServerName = "caf\xc3\xa9 \"quoted\" \\ tab\t";
  c.ListenPort = 8088;
  // 0.1 has no exact binary form, so this checks that number formatting reads back to the same
  // double.
  c.Thresholds.SwapWarningPercent = 0.1;
  ASSERT_TRUE(c.Save().ok());
  auto back = config::Load(c.path);
  ASSERT_TRUE(back.ok()) << back.error().message;
  EXPECT_EQ(config::Encode(*back), config::Encode(c));
}

TEST(ConfigSave, TlsFilesAreWrittenOnlyWhenSet) {
  Config c = config::Default();
  c.Token = kValidToken;
  const std::string plain = config::Encode(c);
  // Neither TLS key is written while both paths are empty, so files without TLS keep the plain
  // layout.
  EXPECT_EQ(plain.find("tls_"), std::string::npos);
  EXPECT_FALSE(c.TlsEnabled());

  c.TlsCertFile = "/etc/tarnwick/tls/cert.pem";
  const std::string certOnly = config::Encode(c);
  // Dropping the last three characters removes the closing "\n}\n"; the TLS key is then appended
  // as the last member, after demonstration.
  EXPECT_EQ(certOnly, plain.substr(0, plain.size() - 3) +
                          ",\n  \"tls_cert_file\": \"/etc/tarnwick/tls/cert.pem\"\n}\n");
  EXPECT_FALSE(c.TlsEnabled());

  c.TlsKeyFile = "/etc/tarnwick/tls/key.pem";
  // TLS counts as enabled only once both the certificate and the key paths are set.
  EXPECT_TRUE(c.TlsEnabled());
  const std::string both = config::Encode(c);
  EXPECT_EQ(both, certOnly.substr(0, certOnly.size() - 3) +
                      ",\n  \"tls_key_file\": \"/etc/tarnwick/tls/key.pem\"\n}\n");

  TempDir dir;
  c.path = dir / "config.json";
  ASSERT_TRUE(c.Save().ok());
  auto back = config::Load(c.path);
  ASSERT_TRUE(back.ok()) << back.error().message;
  EXPECT_EQ(back->TlsCertFile, c.TlsCertFile);
  EXPECT_EQ(back->TlsKeyFile, c.TlsKeyFile);
  EXPECT_EQ(config::Encode(*back), both);

  // Keys match without regard to case here too, and a null path decodes to an empty string, as
  // with other null texts.
  WriteFile(c.path, R"({"TLS_Cert_File": "/c.pem", "tls_key_file": null})");
  back = config::Load(c.path);
  ASSERT_TRUE(back.ok()) << back.error().message;
  EXPECT_EQ(back->TlsCertFile, "/c.pem");
  EXPECT_EQ(back->TlsKeyFile, "");
  WriteFile(c.path, R"({"tls_key_file": 5})");
  EXPECT_FALSE(config::Load(c.path).ok());
}

TEST(ConfigNotifications, DecodedOverTheirDefaultsAndWrittenOnlyWhenSet) {
  TempDir dir;
  const std::string path = dir / "config.json";
  struct Case {
    const char* name;
    const char* text;
    int64_t notifyAfter;
    bool failedServices;
    // Each channel is flattened into one string so a whole list can be compared at once; Enabled
    // prints as 1 or 0.
    std::vector<std::string> channels;  // name|type|url|token|min_level|enabled|ca_file
  } cases[] = {
      {"absent: nothing configured", "{}", 60, false, {}},
      {"a channel without enabled is on",
       R"({"notifications": [{"name": "p", "type": "ntfy", "url": "https://n/t"}],
           "notify_after_seconds": 0, "alert_failed_services": true})",
       0,
       true,
       {"p|ntfy|https://n/t|||1|"}},
      {"every member, and a negative hold repaired",
       R"({"notifications": [{"name": "a", "type": "alertmanager", "url": "http://am",
           "token": "t", "min_level": "critical", "enabled": false, "ca_file": "/ca.pem"}],
           "notify_after_seconds": -5})",
       60,
       false,
       {"a|alertmanager|http://am|t|critical|0|/ca.pem"}},
  };
  for (const auto& c : cases) {
    WriteFile(path, c.text);
    auto loaded = config::Load(path);
    ASSERT_TRUE(loaded.ok()) << c.name << ": " << loaded.error().message;
    EXPECT_EQ(loaded->NotifyAfter(), c.notifyAfter) << c.name;
    EXPECT_EQ(loaded->AlertFailedServices, c.failedServices) << c.name;
    std::vector<std::string> got;
    for (const auto& ch :
         loaded->Notifications.value_or(std::vector<config::NotificationChannel>{})) {
      got.push_back(ch.Name + "|" + ch.Type + "|" + ch.Url + "|" + ch.Token + "|" + ch.MinLevel +
                    "|" + (ch.Enabled ? "1" : "0") + "|" + ch.CaFile);
    }
    EXPECT_EQ(got, c.channels) << c.name;
    // What was read is what is written back, and read again the same.
    const std::string text = config::Encode(*loaded);
    // Notification keys are written only when something differs from the defaults: a channel
    // exists or the hold is not 60.
    EXPECT_EQ(text.find("notif") == std::string::npos, c.channels.empty() && c.notifyAfter == 60)
        << c.name;
    WriteFile(path, text);
    auto again = config::Load(path);
    ASSERT_TRUE(again.ok()) << c.name;
    // Encoding the reloaded record must give the same text, so the written form is stable across a
    // second round.
    EXPECT_EQ(config::Encode(*again), text) << c.name;
  }
  WriteFile(path, R"({"notify_after_seconds": "soon"})");
  EXPECT_FALSE(config::Load(path).ok());
}

TEST(ConfigSave, ModesAndDirectoryCreation) {
  TempDir dir;
  // The umask is fixed to 022 so the created directories come out as 0755 whatever the process
  // mask was.
  const mode_t oldMask = ::umask(022);
  struct Case {
    const char* name;
    std::string path;
    std::optional<mode_t> existingMode;  // a file already there with this mode
  } cases[] = {
      {"new file", dir / "new.json", std::nullopt},
      {"existing 0644 narrowed", dir / "wide.json", 0644},
      {"existing 0666 narrowed", dir / "wider.json", 0666},
      {"missing directories created", dir / "a/b/config.json", std::nullopt},
  };
  for (const auto& c : cases) {
    // Existing files are given wider modes first, to show that Save sets the file to 0600 instead
    // of keeping the old mode.
    if (c.existingMode) WriteFile(c.path, "old", *c.existingMode);
    Config cfg = config::Default();
    cfg.path = c.path;
    auto st = cfg.Save();
    ASSERT_TRUE(st.ok()) << c.name << ": " << st.error().message;
    EXPECT_EQ(ModeOf(c.path), 0600u) << c.name;
    EXPECT_EQ(ReadFile(c.path), config::Encode(cfg)) << c.name;
  }
  EXPECT_EQ(ModeOf(dir / "a"), 0755u);
  EXPECT_EQ(ModeOf(dir / "a/b"), 0755u);
  ::umask(oldMask);
  // No temporary files are left next to the saved files.
  size_t entries = 0;
  // Exactly the three files and the created directory remain, so any temporary file used while
  // writing has been renamed or removed.
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir.path())) ++entries;
  EXPECT_EQ(entries, 4u);  // new.json wide.json wider.json a
}

TEST(ConfigSave, SymbolicLinkIsWrittenThrough) {
  TempDir dir;
  WriteFile(dir / "real.json", "{}");
  fs::create_symlink(dir / "real.json", dir / "config.json");
  Config c = config::Default();
  c.path = dir / "config.json";
  ASSERT_TRUE(c.Save().ok());
  // The link itself must stay a link; the new contents land in the file it points to.
  EXPECT_TRUE(fs::is_symlink(dir / "config.json"));
  EXPECT_EQ(ReadFile(dir / "real.json"), config::Encode(c));
}

TEST(ConfigSave, ErrorsNameTheFailingStep) {
  TempDir dir;
  WriteFile(dir / "file", "x");
  Config c = config::Default();
  // A parent path component is a regular file, so creating the directories fails and the message
  // starts with the directory step.
  c.path = dir / "file/config.json";
  auto st = c.Save();
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message.rfind("creating config dir: ", 0), 0u) << st.error().message;

  fs::create_directory(dir / "isdir");
  c.path = dir / "isdir";
  st = c.Save();
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message.rfind("writing config: ", 0), 0u) << st.error().message;

  c = config::Default();
  c.path = dir / "nan.json";
  // A NaN threshold cannot be written as JSON, so encoding fails before any file is created at the
  // path.
  c.Thresholds.CPUWarningPercent = std::numeric_limits<double>::quiet_NaN();
  st = c.Save();
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message.rfind("encoding config: ", 0), 0u) << st.error().message;
  EXPECT_FALSE(fs::exists(dir / "nan.json"));
}

// A write that fails midway (here: the file size limit) must leave the old file whole.
TEST(ConfigSave, FailedWriteKeepsThePreviousFile) {
  // The write is made to fail through the file size limit while an earlier version of the file
  // exists.
  TempDir dir;
  const std::string path = dir / "config.json";
  WriteFile(path, "previous contents", 0600);
  struct sigaction ignore {
  }, old{};
  // Going over RLIMIT_FSIZE raises SIGXFSZ, which ends the process by default; with it ignored the
  // write fails with EFBIG instead, which the message reports as file too large.
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGXFSZ, &ignore, &old);
  rlimit oldLimit{};
  ::getrlimit(RLIMIT_FSIZE, &oldLimit);
  rlimit small = oldLimit;
  // 64 bytes is smaller than the encoded default record, so the write fails partway through.
  small.rlim_cur = 64;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  Config c = config::Default();
  c.path = path;
  auto st = c.Save();
  ::setrlimit(RLIMIT_FSIZE, &oldLimit);
  ::sigaction(SIGXFSZ, &old, nullptr);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message, "writing config: file too large");
  EXPECT_EQ(ReadFile(path), "previous contents");
  size_t entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir.path())) ++entries;
  // One entry means no partly written temporary file is left next to the original.
  EXPECT_EQ(entries, 1u);
}

TEST(ConfigToken, EnsureToken) {
  struct Case {
    const char* name;
    std::string token;
    // generated is what EnsureToken must return: true only when the token was replaced.
    bool generated;
  } cases[] = {
      {"valid token kept", kValidToken, false},
      {"letters only kept", std::string(40, 'Q'), false},
      {"empty replaced", "", true},
      {"digits only replaced", std::string(40, '1'), true},
      {"39 chars replaced", kValidToken.substr(1), true},
      {"41 chars replaced", kValidToken + "a", true},
      {"dash replaced", kValidToken.substr(1) + "-", true},
  };
  for (const auto& c : cases) {
    TempDir dir;
    Config cfg = config::Default();
    cfg.path = dir / "config.json";
    cfg.Token = c.token;
    auto got = cfg.EnsureToken();
    ASSERT_TRUE(got.ok()) << c.name << ": " << got.error().message;
    EXPECT_EQ(*got, c.generated) << c.name;
    if (c.generated) {
      EXPECT_NE(cfg.Token, c.token) << c.name;
      // A newly made token must be valid and contain at least one digit.
      EXPECT_TRUE(auth::IsValidToken(cfg.Token) && auth::HasDigit(cfg.Token)) << c.name;
      auto back = config::Load(cfg.path);
      ASSERT_TRUE(back.ok()) << c.name;
      EXPECT_EQ(back->Token, cfg.Token) << c.name;
    } else {
      EXPECT_EQ(cfg.Token, c.token) << c.name;
      // When the token is kept EnsureToken writes nothing, so the file is never created.
      EXPECT_FALSE(fs::exists(cfg.path)) << c.name << ": nothing is written";
    }
  }
}

TEST(ConfigToken, RotateTokenSavesANewToken) {
  TempDir dir;
  Config cfg = config::Default();
  cfg.path = dir / "config.json";
  cfg.Token = kValidToken;
  // Each rotation must give a new valid token and save it, with the file at mode 0600.
  ASSERT_TRUE(cfg.RotateToken().ok());
  EXPECT_NE(cfg.Token, kValidToken);
  EXPECT_TRUE(auth::IsValidToken(cfg.Token));
  const std::string first = cfg.Token;
  ASSERT_TRUE(cfg.RotateToken().ok());
  EXPECT_NE(cfg.Token, first);
  auto back = config::Load(cfg.path);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->Token, cfg.Token);
  EXPECT_EQ(ModeOf(cfg.path), 0600u);
}

TEST(ConfigPort, ResolvePort) {
  struct Case {
    const char* name;
    std::optional<std::string> env;
    // Zero or a negative flag counts as not given, as does a flag above 65535.
    int64_t flag;
    std::optional<int64_t> listenPort;  // nullopt: no configuration given
    int64_t want;
  } cases[] = {
      {"env 8080", "8080", 0, 9091, 8080},
      {"env with plus sign", "+8080", 0, 9091, 8080},
      {"env abc ignored", "abc", 0, 9100, 9100},
      {"env 0 ignored", "0", 0, 9100, 9100},
      {"env negative ignored", "-1", 0, 9100, 9100},
      {"env leading blank ignored", " 8080", 0, 9100, 9100},
      {"env trailing blank ignored", "8080 ", 0, 9100, 9100},
      {"env empty ignored", "", 0, 9100, 9100},
      {"flag wins over env and config", "8080", 7000, 9100, 7000},
      {"negative flag means not given", std::nullopt, -3, 9100, 9100},
      {"config port", std::nullopt, 0, 9100, 9100},
      {"negative config port", std::nullopt, 0, -5, 9091},
      {"no configuration", std::nullopt, 0, std::nullopt, 9091},
      {"highest port from the flag", std::nullopt, 65535, 9100, 65535},
      {"flag above the port range means not given", "8080", 70000, 9100, 8080},
      {"env above the port range ignored", "65536", 0, 9100, 9100},
      {"config above the port range", std::nullopt, 0, 70000, 9091},
      {"config at the top of the range", std::nullopt, 0, 65535, 65535},
      {"all three out of range", "99999", 100000, 65536, 9091},
  };
  for (const auto& c : cases) {
    EnvGuard env("TARNWICK_PORT", c.env);
    Config cfg = config::Default();
    if (c.listenPort) cfg.ListenPort = *c.listenPort;
    // Passing a null record stands for no configuration at all, which also yields 9091.
    EXPECT_EQ(config::ResolvePort(c.flag, c.listenPort ? &cfg : nullptr), c.want) << c.name;
  }
}

TEST(ConfigHistory, Capacity) {
  struct Case {
    // Capacity is the history minutes times 60, divided by the collection interval; 60 minutes at
    // 7 s is 3600 / 7 = 514.28, truncated to 514.
    int64_t minutes, interval, want;
  } cases[] = {
      {30, 10, 180},
      {60, 7, 514},
      {1, 3600, 180},
      {60, 1, 3600},
      {5, 600, 180},
      {0, 0, 180},  // both fall back to 30 and 10
      {-4, 5, 360},
      {1440, 10, 8640},
      {10081, 60, config::kMaxHistoryCapacity},
      {INT64_MAX / 60, 1, config::kMaxHistoryCapacity},
      {INT64_MAX, 1, config::kMaxHistoryCapacity},
      {INT64_MAX, INT64_MAX, 60},
      {INT64_MAX, INT64_MAX / 2, 120},
      {INT64_MAX - 1, INT64_MAX, 59},
  };
  for (const auto& c : cases) {
    Config cfg = config::Default();
    cfg.HistoryMinutes = c.minutes;
    cfg.CollectIntervalSeconds = c.interval;
    EXPECT_EQ(cfg.HistoryCapacity(), c.want) << c.minutes << "/" << c.interval;
  }
}
