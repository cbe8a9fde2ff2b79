#include "cmd/commands.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "auth/token.hpp"
#include "support/test_support.hpp"

using namespace tarnwick;
namespace fs = std::filesystem;
using tarnwick::testing::ModeOf;
using tarnwick::testing::ReadFile;
using tarnwick::testing::TempDir;
using tarnwick::testing::WriteFile;

namespace {

const std::string kValidToken = "abcdefghijABCDEFGHIJ0123456789abcdefghij";

}  // namespace

TEST(Usage, SeventeenLines) {
  std::ostringstream out;
  cmd::Usage(out);
  const std::string text = out.str();
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 17);
  EXPECT_NE(text.find("\n  tarnwick tls fingerprint  Print"), std::string::npos);
  EXPECT_NE(text.find("\n  tarnwick notify test      Send"), std::string::npos);
  EXPECT_EQ(text.rfind("tarnwick - read-only Linux server monitoring agent\n\nUsage:\n", 0), 0u);
  EXPECT_NE(text.find("\n\nFlags (run/install):\n"), std::string::npos);
}

TEST(LoadOrCreate, CreatesRepairsOrKeeps) {
  struct Case {
    const char* name;
    std::optional<std::string> file;  // nullopt: no file
    bool tokenShown;
    std::optional<std::string> wantToken;  // nullopt: a new valid token
  } cases[] = {
      {"no file", std::nullopt, true, std::nullopt},
      {"valid token kept", R"({"token": ")" + kValidToken + R"("})", false, kValidToken},
      {"empty token replaced", R"({"token": ""})", true, std::nullopt},
      {"invalid token replaced", R"({"token": "not-a-token"})", true, std::nullopt},
  };
  for (const auto& c : cases) {
    TempDir dir;
    const std::string path = dir / "sub/config.json";
    if (c.file) {
      fs::create_directory(dir / "sub");
      WriteFile(path, *c.file);
    }
    auto got = cmd::LoadOrCreate(path);
    ASSERT_TRUE(got.ok()) << c.name << ": " << got.error().message;
    EXPECT_EQ(got->tokenShown, c.tokenShown) << c.name;
    if (c.wantToken) {
      EXPECT_EQ(got->cfg.Token, *c.wantToken) << c.name;
    } else {
      EXPECT_TRUE(auth::IsValidToken(got->cfg.Token)) << c.name;
      EXPECT_NE(ReadFile(path).find(got->cfg.Token), std::string::npos) << c.name;
      EXPECT_EQ(ModeOf(path), 0600u) << c.name;
    }
  }
}

TEST(LoadOrCreate, BrokenFileIsAnError) {
  TempDir dir;
  WriteFile(dir / "config.json", "{");
  auto got = cmd::LoadOrCreate(dir / "config.json");
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().message.rfind("parsing config " + (dir / "config.json") + ": ", 0), 0u);
  EXPECT_EQ(ReadFile(dir / "config.json"), "{");
}

TEST(InstallBinary, CopiesThroughATemporaryFile) {
  TempDir dir;
  WriteFile(dir / "source", "#!/bin/sh\necho new\n", 0700);
  const std::string dest = dir / "bin/tarnwick";
  fs::create_directory(dir / "bin");

  // Fresh copy: mode 0755, same bytes.
  ASSERT_TRUE(cmd::InstallBinaryFrom(dir / "source", dest).ok());
  EXPECT_EQ(ReadFile(dest), "#!/bin/sh\necho new\n");
  EXPECT_EQ(ModeOf(dest), 0755u);

  // An older copy is replaced by a new file, not rewritten in place: an open handle on
  // the old one (a running executable) keeps the old bytes.
  WriteFile(dest, "old", 0644);
  std::ifstream running(dest);
  ASSERT_TRUE(cmd::InstallBinaryFrom(dir / "source", dest).ok());
  std::string seen;
  std::getline(running, seen);
  EXPECT_EQ(seen, "old");
  EXPECT_EQ(ReadFile(dest), "#!/bin/sh\necho new\n");
  EXPECT_EQ(ModeOf(dest), 0755u);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir / "bin"), fs::directory_iterator()), 1);
}

TEST(InstallBinary, SameFileIsNotCopied) {
  TempDir dir;
  WriteFile(dir / "tarnwick", "installed", 0700);
  fs::create_symlink(dir / "tarnwick", dir / "link");
  // Running from a link to the installed file: both resolve to the same path.
  ASSERT_TRUE(cmd::InstallBinaryFrom(dir / "link", dir / "tarnwick").ok());
  EXPECT_EQ(ModeOf(dir / "tarnwick"), 0700u);  // untouched
}

TEST(InstallBinary, Failures) {
  TempDir dir;
  WriteFile(dir / "source", "x", 0700);
  // The source cannot be resolved: it is empty and the open fails.
  auto st = cmd::InstallBinaryFrom(dir / "missing", dir / "dest");
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message, "open : no such file or directory");
  // The destination directory does not exist: nothing is created.
  st = cmd::InstallBinaryFrom(dir / "source", dir / "nodir/dest");
  ASSERT_FALSE(st.ok());
  EXPECT_FALSE(fs::exists(dir / "nodir"));
  // A directory in the destination's place: the temporary file is cleaned up.
  fs::create_directory(dir / "dest");
  st = cmd::InstallBinaryFrom(dir / "source", dir / "dest");
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 2);
}

// The IPv4 addresses a client would reach this host on, read independently of the code
// under test: those of the interface that carries the default route in /proc/net/route;
// empty when there is no default route.
std::set<std::string> defaultRouteAddresses() {
  std::ifstream routes("/proc/net/route");
  std::string line, iface;
  std::getline(routes, line);  // the column names
  while (std::getline(routes, line)) {
    std::istringstream fields(line);
    std::string name, destination;
    if (fields >> name >> destination && destination == "00000000") {
      iface = name;
      break;
    }
  }
  std::set<std::string> out;
  ifaddrs* list = nullptr;
  if (iface.empty() || ::getifaddrs(&list) != 0) return out;
  for (const ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
    if (a->ifa_addr == nullptr || a->ifa_addr->sa_family != AF_INET || iface != a->ifa_name) {
      continue;
    }
    char text[INET_ADDRSTRLEN] = {};
    const auto* in = reinterpret_cast<const sockaddr_in*>(a->ifa_addr);
    if (::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text) != nullptr) out.insert(text);
  }
  ::freeifaddrs(list);
  return out;
}

// The address the summary names, checked against the host's own: one of the default
// route's interface, or the placeholder when there is no route out.
void expectServerAddress(const std::string& ip) {
  const auto own = defaultRouteAddresses();
  if (own.empty()) {
    EXPECT_EQ(ip, "SERVER_IP");
  } else {
    EXPECT_EQ(own.count(ip), 1u) << ip << " is not an address of the default route's interface";
  }
}

TEST(InstallSummary, TwelveLinesWithAddressPortAndToken) {
  config::Config cfg = config::Default();
  cfg.Token = kValidToken;
  std::ostringstream out;
  cmd::PrintInstallSummary(cfg, 8088, out);
  const std::string text = out.str();
  const std::string head = "\nTarnwick installed successfully.\n\nAPI URL:\nhttp://";
  ASSERT_EQ(text.rfind(head, 0), 0U) << text;
  const std::string ip = text.substr(head.size(), text.find(':', head.size()) - head.size());
  expectServerAddress(ip);
  EXPECT_EQ(cmd::ServerIP(), ip);
  EXPECT_EQ(text, head + ip + ":8088\n\nHealth:\nhttp://" + ip +
                      ":8088/health\n\nServer Token (register in Android app):\n" + kValidToken +
                      "\n\n");
}

TEST(InstallSummary, HttpsAndTheFingerprintWhenTlsIsOn) {
  config::Config cfg = config::Default();
  cfg.Token = kValidToken;
  std::ostringstream out;
  cmd::PrintInstallSummary(cfg, 9443, out, "AB:CD");
  const std::string ip = cmd::ServerIP();
  expectServerAddress(ip);
  EXPECT_EQ(out.str(), "\nTarnwick installed successfully.\n\nAPI URL:\nhttps://" + ip +
                           ":9443\n\nHealth:\nhttps://" + ip +
                           ":9443/health\n\nCertificate SHA-256 fingerprint (pin it in the "
                           "app):\nAB:CD\n\nServer Token (register in Android app):\n" +
                           kValidToken + "\n\n");
}

TEST(TlsDir, BesideTheConfigurationFile) {
  EXPECT_EQ(cmd::TlsDirFor(""), "/etc/tarnwick/tls");
  EXPECT_EQ(cmd::TlsDirFor("/etc/tarnwick/config.json"), "/etc/tarnwick/tls");
  EXPECT_EQ(cmd::TlsDirFor("/srv/agent/a.json"), "/srv/agent/tls");
  // Relative configuration paths give the absolute directory the service will find.
  const std::string cwd = std::filesystem::current_path().string();
  EXPECT_EQ(cmd::TlsDirFor("a.json"), cwd + "/tls");
  EXPECT_EQ(cmd::TlsDirFor("sub/./my.json"), cwd + "/sub/tls");
}

TEST(ConfigPathFlags, UnitAndTokenHintNameTheFileInUse) {
  const std::string cwd = std::filesystem::current_path().string();
  struct Case {
    const char* name;
    std::string given;
    std::string wantUnit;  // "" keeps the default unit
    std::string wantHint;
  } cases[] = {
      {"flag left at its default", "/etc/tarnwick/config.json", "", ""},
      {"empty means the default", "", "", ""},
      {"default written another way", "/etc/tarnwick//./config.json", "", ""},
      {"another file", "/srv/x/config.json", "/srv/x/config.json", " --config /srv/x/config.json"},
      {"relative to the working directory", "conf/agent.json", cwd + "/conf/agent.json",
       " --config " + cwd + "/conf/agent.json"},
      {"blank and quote", "/srv/my dir/it's.json", "/srv/my dir/it's.json",
       " --config '/srv/my dir/it'\\''s.json'"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(cmd::UnitConfigPath(c.given), c.wantUnit) << c.name;
    EXPECT_EQ(cmd::TokenShowFlags(c.given), c.wantHint) << c.name;
  }
}
