/*
 * Exercises FlagSet, which binds named flags to caller variables, parses an argument list, and
 * writes any error or help text to the stream it is given. Parse returns a Result holding an
 * outcome, the arguments left after the flags, and an exit status. PrintUsage writes the same
 * listing that errors and help print. Each case builds a new set through ParseRun, so values from
 * one case never carry into the next.
 */
#include "cmd/flags.hpp"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

using tarnwick::cmd::FlagSet;
using Outcome = FlagSet::Outcome;

namespace {

// The listing shows config before port although port is defined first, so it is not in definition
// order. port's zero default is not shown.
const char* kRunListing =
    "Usage of run:\n"
    "  -config string\n"
    "    \tconfig file path (default \"/etc/tarnwick/config.json\")\n"
    "  -port int\n"
    "    \tport to listen on\n";

// Holds the bound variables and the captured error text of one parse.
struct Parsed {
  FlagSet::Result result;
  int64_t port = 0;
  std::string config;
  std::string err;
};

// Parses `args` with the flags of the run command.
Parsed ParseRun(const std::vector<std::string>& args) {
  Parsed p;
  FlagSet fs("run");
  // Int and String set the variable to the given default when the flag is defined; the defaults
  // are visible in the "nothing" case.
  fs.Int("port", &p.port, 0, "port to listen on");
  fs.String("config", &p.config, "/etc/tarnwick/config.json", "config file path");
  std::ostringstream err;
  p.result = fs.Parse(args, err);
  p.err = err.str();
  return p;
}

}  // namespace

// A flag may use one or two dashes, with its value after "=" or in the next argument, even when
// that argument starts with a dash. Parsing stops at the first non-flag, where a lone "-" counts
// as a non-flag. "--" is consumed and ends the flags. rest holds everything after the point where
// parsing stopped.
TEST(Flags, AcceptedForms) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int64_t port;
    std::string config;
    std::vector<std::string> rest;
  } cases[] = {
      {"nothing", {}, 0, "/etc/tarnwick/config.json", {}},
      {"one dash, next argument", {"-port", "8000"}, 8000, "/etc/tarnwick/config.json", {}},
      {"two dashes, next argument", {"--port", "8000"}, 8000, "/etc/tarnwick/config.json", {}},
      {"one dash, equals", {"-port=8000"}, 8000, "/etc/tarnwick/config.json", {}},
      {"two dashes, equals", {"--config=/x.json"}, 0, "/x.json", {}},
      {"both flags", {"--config", "/x.json", "-port=1"}, 1, "/x.json", {}},
      {"last one wins", {"--port", "1", "--port", "2"}, 2, "/etc/tarnwick/config.json", {}},
      {"empty text value", {"--config="}, 0, "", {}},
      {"value starting with a dash", {"--config", "-x"}, 0, "-x", {}},
      {"signed and hex ints", {"--port", "+0x1F"}, 31, "/etc/tarnwick/config.json", {}},
      {"negative int", {"-port", "-5"}, -5, "/etc/tarnwick/config.json", {}},
      {"stops at the first non-flag",
       {"foo", "--port", "8000"},
       0,
       "/etc/tarnwick/config.json",
       {"foo", "--port", "8000"}},
      {"stops after flags",
       {"--port", "8000", "extra", "-x"},
       8000,
       "/etc/tarnwick/config.json",
       {"extra", "-x"}},
      {"double dash ends flags",
       {"--", "--port", "1"},
       0,
       "/etc/tarnwick/config.json",
       {"--port", "1"}},
      {"single dash is not a flag",
       {"-", "--port", "1"},
       0,
       "/etc/tarnwick/config.json",
       {"-", "--port", "1"}},
  };
  for (const auto& c : cases) {
    auto p = ParseRun(c.args);
    EXPECT_EQ(p.result.outcome, Outcome::kOk) << c.name << ": " << p.err;
    EXPECT_EQ(p.port, c.port) << c.name;
    EXPECT_EQ(p.config, c.config) << c.name;
    EXPECT_EQ(p.result.rest, c.rest) << c.name;
    // Successful parses write nothing to the error stream.
    EXPECT_EQ(p.err, "") << c.name;
  }
}

// Undefined flags are reported with a single dash whatever was typed, and only after the valid
// flags before them are parsed. Three dashes, or "=" with no name, are a syntax error rather than
// an unknown flag.
TEST(Flags, ErrorsPrintALineAndTheListingAndExitTwo) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string line;
  } cases[] = {
      {"undefined flag", {"--bogus"}, "flag provided but not defined: -bogus"},
      {"undefined one-letter flag", {"-x"}, "flag provided but not defined: -x"},
      {"undefined after a good one", {"--port", "1", "-y=2"}, "flag provided but not defined: -y"},
      {"bad int", {"-port", "abc"}, "invalid value \"abc\" for flag -port: parse error"},
      {"fraction", {"--port=1.5"}, "invalid value \"1.5\" for flag -port: parse error"},
      {"blank in int", {"--port", " 80"}, "invalid value \" 80\" for flag -port: parse error"},
      {"empty int", {"--port="}, "invalid value \"\" for flag -port: parse error"},
      {"int too large",
       {"--port", "9223372036854775808"},
       "invalid value \"9223372036854775808\" for flag -port: value out of range"},
      {"missing value", {"--port"}, "flag needs an argument: -port"},
      {"three dashes", {"---port", "1"}, "bad flag syntax: ---port"},
      {"equals without name", {"-=1"}, "bad flag syntax: -=1"},
  };
  for (const auto& c : cases) {
    auto p = ParseRun(c.args);
    EXPECT_EQ(p.result.outcome, Outcome::kError) << c.name;
    EXPECT_EQ(p.result.ExitStatus(), 2) << c.name;
    // Each error is one line followed by the full listing, and ExitStatus maps kError to 2.
    EXPECT_EQ(p.err, c.line + "\n" + kRunListing) << c.name;
  }
}

TEST(Flags, HelpPrintsTheListingAndExitsZero) {
  const std::vector<std::vector<std::string>> cases = {
      {"-h"}, {"-help"}, {"--help"}, {"--h"}, {"--port", "1", "-h"}, {"-help=1"}};
  for (const auto& args : cases) {
    auto p = ParseRun(args);
    EXPECT_EQ(p.result.outcome, Outcome::kHelp) << args.back();
    EXPECT_EQ(p.result.ExitStatus(), 0);
    EXPECT_EQ(p.err, kRunListing) << args.back();
  }
  // After the first non-flag nothing is looked at, help included.
  EXPECT_EQ(ParseRun({"foo", "-h"}).result.outcome, Outcome::kOk);
}

// Leading zeros stay decimal, so "08080" gives 8080, while 0x or 0X, with an optional sign, is
// read as hex. The whole int64 range is accepted, from INT64_MIN to INT64_MAX. Underscores,
// exponents, a bare "0x", a doubled sign, and values one past either end are rejected.
TEST(Flags, IntegerSpellings) {
  struct Case {
    const char* in;
    bool ok;
    int64_t want;
  } cases[] = {
      {"0", true, 0},
      {"08080", true, 8080},
      {"-9223372036854775808", true, INT64_MIN},
      {"9223372036854775807", true, INT64_MAX},
      {"0x10", true, 16},
      {"-0X10", true, -16},
      {"0x", false, 0},
      {"--1", false, 0},
      {"1_000", false, 0},
      {"1e3", false, 0},
      {"-9223372036854775809", false, 0},
      {"99999999999999999999999", false, 0},
  };
  for (const auto& c : cases) {
    int64_t v = 0;
    std::string why;
    EXPECT_EQ(tarnwick::cmd::ParseFlagInt(c.in, &v, &why), c.ok) << c.in;
    if (c.ok) {
      EXPECT_EQ(v, c.want) << c.in;
    }
  }
}

TEST(Flags, ListingShowsNonEmptyDefaultsQuoted) {
  FlagSet fs("token");
  std::string config;
  int64_t n = 0;
  fs.String("config", &config, "a \"b\"", "config file path");
  // A newline in the usage text continues on a new "    \t" line, and the default goes at the end
  // of the last line.
  fs.Int("count", &n, 3, "how many\nat most");
  std::ostringstream out;
  fs.PrintUsage(out);
  // String defaults are quoted with inner quotes escaped; int defaults are not quoted.
  EXPECT_EQ(out.str(),
            "Usage of token:\n"
            "  -config string\n"
            "    \tconfig file path (default \"a \\\"b\\\"\")\n"
            "  -count int\n"
            "    \thow many\n"
            "    \tat most (default 3)\n");
}

// A bare switch sets true and never takes the next word, so "--tls false" leaves "false" in rest;
// only "=value" can set false. Defining the Bool resets tls to false, which is why "absent"
// expects false although tls starts out true.
TEST(Flags, SwitchesNeverTakeTheNextArgument) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    Outcome outcome;
    bool tls;
    std::vector<std::string> rest;
  } cases[] = {
      {"absent", {}, Outcome::kOk, false, {}},
      {"alone", {"--tls"}, Outcome::kOk, true, {}},
      {"before another flag", {"-tls", "--port", "1"}, Outcome::kOk, true, {}},
      {"next word stays", {"--tls", "false"}, Outcome::kOk, true, {"false"}},
      {"explicit false", {"--tls=false"}, Outcome::kOk, false, {}},
      {"explicit 1", {"--tls=1"}, Outcome::kOk, true, {}},
      {"bad value", {"--tls=yes"}, Outcome::kError, false, {}},
  };
  for (const auto& c : cases) {
    FlagSet fs("install");
    int64_t port = 0;
    bool tls = true;
    fs.Int("port", &port, 0, "port to listen on");
    fs.Bool("tls", &tls, "serve HTTPS with a new self-signed certificate");
    std::ostringstream err;
    auto r = fs.Parse(c.args, err);
    EXPECT_EQ(r.outcome, c.outcome) << c.name;
    if (c.outcome != Outcome::kOk) {
      EXPECT_EQ(err.str().rfind("invalid boolean value \"yes\" for -tls: parse error\n", 0), 0U)
          << err.str();
      continue;
    }
    EXPECT_EQ(tls, c.tls) << c.name;
    EXPECT_EQ(r.rest, c.rest) << c.name;
  }
  FlagSet fs("install");
  bool tls = false;
  fs.Bool("tls", &tls, "serve HTTPS");
  std::ostringstream listing;
  fs.PrintUsage(listing);
  // A switch is listed with no type word, and its false default is not shown.
  EXPECT_EQ(listing.str(), "Usage of install:\n  -tls\n    \tserve HTTPS\n");
}
