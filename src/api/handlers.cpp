// The JSON API's routes as one table: each names the snapshot member or the view it serves.
#include "api/handlers.hpp"

#include <utility>

#include "api/views.hpp"
#include "base/version.hpp"
#include "records/records.hpp"
#include "records/timestamp.hpp"

namespace tarnwick::api {

namespace r = tarnwick::records;
using collector::Snapshot;

namespace {

// What the routes share: the collector they answer from and the answers kept per route.
struct Shared {
  std::shared_ptr<collector::Collector> Col;
  AnswerCache Answers;

  // Serves `route` from the answer cache once a collection is ready, in the form `req`
  // asks for; before that `make` writes each answer afresh (it carries the time of the
  // request), and such an answer, made for one request, is not compressed.
  template <class Make>
  void Cached(Writer& w, const Request& req, size_t slot, Make&& make) {
    const collector::SnapshotState st = Col->GetSnapshot();
    if (!st.Ready || !st.Current) {
      Writer fresh;
      std::forward<Make>(make)(fresh);
      const Representations once(fresh.res.result(), std::move(fresh.res.body()));
      WriteRepresentation(w, req, once, false);
      return;
    }
    const auto answer = Answers.Get(slot, AnswerCache::Key{st.Current, Col->HistoryAppends()},
                                    std::forward<Make>(make));
    WriteRepresentation(w, req, *answer);
  }
};

// A route answering the record that `view` builds from the collector; its answer is kept.
template <class View>
Handler viewRoute(const std::shared_ptr<Shared>& shared, View view) {
  return [shared, slot = shared->Answers.AddSlot(), view](Writer& w, const Request& req) {
    shared->Cached(w, req, slot, [&](Writer& out) { WriteSuccess(out, view(*shared->Col)); });
  };
}

// A route answering one member of the served snapshot as it is held, or 503 "collecting"
// while no collection is ready; its answer is kept.
template <class M>
Handler snapshotRoute(const std::shared_ptr<Shared>& shared, M Snapshot::*member) {
  return [shared, slot = shared->Answers.AddSlot(), member](Writer& w, const Request& req) {
    shared->Cached(w, req, slot, [&](Writer& out) {
      const auto snap = ServedSnapshot(*shared->Col);
      if (!snap) {
        WriteError(out, http::status::service_unavailable, "collecting",
                   "Metrics are not ready yet");
        return;
      }
      WriteSuccess(out, (*snap).*member);
    });
  };
}

void health(Writer& w, const Request&) {
  r::HealthResponse h;
  h.Success = true;
  h.Service = "tarnwick";
  h.Status = "online";
  h.Version = std::string(base::Version());
  h.Timestamp = r::Now();
  WriteJSON(w, http::status::ok, h);
}

// The Prometheus exposition of the served snapshot and of the agent itself.
Handler metricsRoute(std::shared_ptr<collector::Collector> col, ServerFigures server) {
  return [col = std::move(col), server = std::move(server)](Writer& w, const Request& req) {
    AgentFigures agent;
    agent.Version = std::string(base::Version());
    const auto& stats = col->Stats();
    for (auto k : {collector::ScheduleKind::General, collector::ScheduleKind::Ping,
                   collector::ScheduleKind::Ports}) {
      auto f = stats.Get(k);
      agent.Schedules.push_back(
          {std::string(collector::ScheduleName(k)), f.Runs, f.LastDurationSeconds});
    }
    agent.LastGeneralSuccessSeconds = stats.LastGeneralSuccess();
    if (server.Requests) agent.Requests = server.Requests();
    agent.OpenConnections = server.OpenConnections ? server.OpenConnections() : 0;
    agent.Process = ReadProcessFigures();
    if (server.Notifications) agent.Notifications = server.Notifications();
    // What the snapshot routes hand out (masked in demonstration mode); never collects.
    const auto snap = ServedSnapshot(*col);
    // The agent's own figures (its request counters among them) change with every scrape,
    // so this answer is never kept: a scrape that asks for gzip gets its own compression.
    const Representations answer(http::status::ok,
                                 SerializeMetrics(BuildMetricFamilies(snap.get(), agent)));
    w.res.set(http::field::content_type, kMetricsContentType);
    WriteRepresentation(w, req, answer);
  };
}

}  // namespace

std::vector<ApiRoute> ApiRoutes(std::shared_ptr<collector::Collector> col, ServerFigures server) {
  auto s = std::make_shared<Shared>();
  s->Col = col;
  return {
      {"/health", false, true, health},
      {"/v1/status", true, true, viewRoute(s, StatusView)},
      {"/v1/cpu", true, true, viewRoute(s, CPUView)},
      {"/v1/memory", true, true, viewRoute(s, MemoryView)},
      {"/v1/disks", true, true, snapshotRoute(s, &Snapshot::Disks)},
      {"/v1/disk-io", true, true, snapshotRoute(s, &Snapshot::DiskIO)},
      {"/v1/network", true, true, snapshotRoute(s, &Snapshot::Network)},
      {"/v1/network/connections", true, true, snapshotRoute(s, &Snapshot::Connections)},
      {"/v1/ping", true, true, snapshotRoute(s, &Snapshot::Ping)},
      {"/v1/dns", true, true, snapshotRoute(s, &Snapshot::DNS)},
      {"/v1/processes", true, true, snapshotRoute(s, &Snapshot::Processes)},
      {"/v1/processes/top", true, true, snapshotRoute(s, &Snapshot::Top)},
      {"/v1/ports", true, true, snapshotRoute(s, &Snapshot::Ports)},
      {"/v1/services", true, true, snapshotRoute(s, &Snapshot::Services)},
      {"/v1/users", true, true, snapshotRoute(s, &Snapshot::Users)},
      {"/v1/system", true, true, snapshotRoute(s, &Snapshot::System)},
      {"/v1/alerts", true, true, snapshotRoute(s, &Snapshot::Alerts)},
      {"/v1/history", true, true, viewRoute(s, GeneralHistoryView)},
      {"/v1/history/processes", true, true, viewRoute(s, ProcessHistoryView)},
      {"/v1/dashboard", true, true, viewRoute(s, DashboardView)},
      // Prometheus sends a bearer token but no other header, and it is not the phone app.
      {"/metrics", true, false, metricsRoute(std::move(col), std::move(server))},
  };
}

}  // namespace tarnwick::api
