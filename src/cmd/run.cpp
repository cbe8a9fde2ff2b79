// `tarnwick run`: the agent from start to stop.
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <exception>
#include <iostream>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>

#include "api/server.hpp"
#include "base/context.hpp"
#include "base/host_fs.hpp"
#include "base/own_process.hpp"
#include "base/runner.hpp"
#include "cmd/commands.hpp"
#include "cmd/flags.hpp"
#include "cmd/signals.hpp"
#include "collector/collector.hpp"
#include "collector/probes/probes.hpp"
#include "history/store.hpp"
#include "notify/channel.hpp"
#include "notify/notifier.hpp"
#include "tls/tls.hpp"

namespace tarnwick::cmd {

namespace {

constexpr auto kShutdownTimeout = std::chrono::seconds(10);
// What queued notifications get of the stop.
constexpr auto kNotifyGrace = std::chrono::seconds(2);

// Hands each installed alert set to the notifier, with what each alert is about.
collector::AlertsHook AlertsHookFor(std::shared_ptr<notify::Notifier> notifier) {
  return [notifier](const records::List<records::Alert>& alerts,
                    const std::vector<collector::AlertSubject>& subjects, records::Time at) {
    std::vector<notify::ActiveAlert> active;
    if (alerts) {
      active.reserve(alerts->size());
      for (std::size_t i = 0; i < alerts->size(); ++i) {
        const auto& a = (*alerts)[i];
        collector::AlertSubject about =
            i < subjects.size() ? subjects[i] : collector::AlertSubject{a.Type, "", ""};
        active.push_back({std::move(about.Rule), a.Type, a.Level, a.Message, a.Value,
                          std::move(about.Label), std::move(about.Value)});
      }
    }
    notifier->Observe(active, at);
  };
}

// Room for exactly one listener error, so the listener never waits on the main flow.
class ErrorSlot {
 public:
  void Put(base::Error e) {
    std::lock_guard lock(mu_);
    if (!err_) err_ = std::move(e);
  }
  std::optional<base::Error> Take() {
    std::lock_guard lock(mu_);
    return std::move(err_);
  }

 private:
  std::mutex mu_;
  std::optional<base::Error> err_;
};

}  // namespace

std::string TokenShowFlags(const std::string& configPath) {
  const std::string path = UnitConfigPath(configPath);
  if (path.empty()) return "";
  const bool plain = std::all_of(path.begin(), path.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) != 0 ||
           std::string_view("/._+,:@=-").find(c) != std::string_view::npos;
  });
  if (plain) return " --config " + path;
  std::string quoted = "'";
  for (char c : path) {
    if (c == '\'') {
      quoted += "'\\''";
    } else {
      quoted += c;
    }
  }
  return " --config " + quoted + "'";
}

base::Result<Prepared> LoadOrCreate(const std::string& path) {
  config::Config defaults;
  auto loaded = config::Load(path, &defaults);
  Prepared p;
  if (loaded.ok()) {
    p.cfg = std::move(*loaded);
  } else if (loaded.error().notFound()) {
    // First start: write the defaults at once (empty token), then add a token below.
    p.cfg = std::move(defaults);
    if (auto s = p.cfg.Save(); !s.ok()) return s.error();
    p.tokenShown = true;
  } else {
    return loaded.error();
  }
  auto generated = p.cfg.EnsureToken();
  if (!generated.ok()) return generated.error();
  if (*generated) p.tokenShown = true;
  return p;
}

int RunAgent(const std::vector<std::string>& args) {
  FlagSet flags("run");
  int64_t port = 0;
  std::string configPath;
  DefineServeFlags(flags, &port, &configPath);
  auto parsed = flags.Parse(args, std::cerr);
  if (parsed.outcome != FlagSet::Outcome::kOk) return parsed.ExitStatus();
  // Client connections are capped below the soft descriptor limit: take all the hard one allows.
  base::RaiseDescriptorLimit();
  base::KeepFreedMemoryForReuse();

  auto log = NewLogger();
  auto prepared = LoadOrCreate(configPath);
  if (!prepared.ok()) {
    log->Error("could not load configuration", {{"error", prepared.error().message}});
    return 1;
  }
  auto cfg = std::make_shared<const config::Config>(std::move(prepared->cfg));
  // A TLS pair that is half set or does not load stops the start: falling back to plain
  // HTTP would send the tokens in the clear to clients that expect HTTPS.
  if (auto st = tls::CheckPairSet(cfg->TlsCertFile, cfg->TlsKeyFile); !st.ok()) {
    log->Error("could not load configuration", {{"error", st.error().message}});
    return 1;
  }
  std::shared_ptr<tls::Context> tlsContext;
  if (cfg->TlsEnabled()) {
    auto loaded = tls::LoadServerContext(cfg->TlsCertFile, cfg->TlsKeyFile);
    if (!loaded.ok()) {
      log->Error("could not load configuration", {{"error", loaded.error().message}});
      return 1;
    }
    tlsContext = std::move(*loaded);
  }

  if (cfg->Notifications) {
    if (auto st = notify::ValidateChannels(*cfg->Notifications); !st.ok()) {
      log->Error("could not load configuration", {{"error", st.error().message}});
      return 1;
    }
  }

  if (prepared->tokenShown) {
    // Under a service manager standard output ends up in the system journal, readable by
    // more people than the configuration file; the token is shown only on a terminal.
    if (::isatty(STDOUT_FILENO) == 1) {
      std::cout << "Generated API token (store it safely):\n" << cfg->Token << "\n";
    } else {
      // The hint names the file that holds the token, which need not be the default one.
      std::cout << "Generated a new API token; print it with: tarnwick token show"
                << TokenShowFlags(configPath) << "\n";
    }
  }
  if (cfg->Demonstration) {
    log->Warn("demonstration mode enabled \u2014 sensitive data is masked in API responses");
  }

  const int64_t listenPort = config::ResolvePort(port, cfg.get());
  auto store = std::make_shared<history::Store>(cfg->HistoryCapacity(), cfg->CollectIntervalSeconds,
                                                cfg->HistoryMinutes);

  base::Context run = base::Context::Background().WithCancel();
  // Must come before the first thread so every thread inherits the blocked signals.
  SignalCapture signals(run);

  auto col = std::make_shared<collector::Collector>(
      cfg, store, log, collector::Probes::ForHost(base::HostFs(), log));
  auto notifier =
      std::make_shared<notify::Notifier>(notify::EnabledChannels(*cfg), notify::OriginOf(*cfg),
                                         std::chrono::seconds(cfg->NotifyAfter()), log);
  if (!notify::EnabledChannels(*cfg).empty()) col->SetAlertsHook(AlertsHookFor(notifier));
  // Ended when the collector's loop has returned, which it does soon after the run context
  // is cancelled: every wait inside a collection (CPU samples, children, DNS) watches it.
  base::Context collectorDone = base::Context::Background().WithCancel();
  std::thread collectorThread([col, run, log, collectorDone] {
    try {
      col->Start(run);
    } catch (const std::exception& e) {
      log->Error("collector stopped", {{"error", e.what()}});
    } catch (...) {
      log->Error("collector stopped", {{"error", "unknown exception"}});
    }
    collectorDone.Cancel();
  });

  api::ServerTuning tuning;
  tuning.heldElsewhere = base::HeldFileBudget();
  tuning.notificationCounts = [notifier] {
    std::vector<api::ChannelFigures> out;
    for (auto& c : notifier->Counts()) out.push_back({c.Name, c.Sent, c.Failed, c.Dropped});
    return out;
  };
  auto server = std::make_shared<api::Server>(cfg, listenPort, col, log, std::move(tuning),
                                              std::move(tlsContext));
  auto slot = std::make_shared<ErrorSlot>();
  // Ends on a listener error as well as on the run context's cancellation.
  base::Context wake = run.WithCancel();
  std::thread([server, slot, wake] {
    base::Status st;
    try {
      st = server->ListenAndServe();
    } catch (const std::exception& e) {
      st = base::Error{e.what(), 0};
    } catch (...) {
      st = base::Error{"unknown exception", 0};
    }
    if (!st.ok()) {
      slot->Put(st.error());
      wake.Cancel();
    }
  }).detach();

  wake.Wait();
  if (auto err = slot->Take()) {
    log->Error("server error", {{"error", err->message}});
  } else {
    log->Info("shutdown signal received");
  }

  // One 10-second stop for everything: the collector is cancelled first, so its children
  // are killed and reaped while the server drains its requests.
  run.Cancel();
  const auto deadline = std::chrono::steady_clock::now() + kShutdownTimeout;
  // Queued notifications get their short grace while the server drains.
  std::thread notifierStop([notifier, deadline] {
    notifier->Stop(std::min(deadline, std::chrono::steady_clock::now() + kNotifyGrace));
  });
  if (auto st = server->Shutdown(deadline); !st.ok()) {
    log->Error("graceful shutdown failed", {{"error", st.error().message}});
  }
  notifierStop.join();
  collectorDone.WithDeadline(deadline).Wait();
  if (collectorDone.Cancelled()) {
    collectorThread.join();
  } else {
    // A probe stuck in the kernel (a hung network mount) cannot be joined; its children are
    // ended here so none outlives the agent, and the thread ends with the process.
    base::KillRunningChildren();
    collectorThread.detach();
    log->Error("graceful shutdown failed", {{"error", "collector did not stop in time"}});
  }
  return 0;
}

}  // namespace tarnwick::cmd
