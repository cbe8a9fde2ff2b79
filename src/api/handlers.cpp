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
  void Cached(Writer& w, const Request& req, AnswerCache::Route route, Make&& make) {
    const collector::SnapshotState st = Col->GetSnapshot();
    if (!st.Ready || !st.Current) {
      Writer fresh;
      std::forward<Make>(make)(fresh);
      const Representations once(fresh.res.result(), std::move(fresh.res.body()));
      WriteRepresentation(w, req, once, false);
      return;
    }
    const auto answer = Answers.Get(route, AnswerCache::Key{st.Current, Col->HistoryAppends()},
                                    std::forward<Make>(make));
    WriteRepresentation(w, req, *answer);
  }
};

// A route answering the record that `view` builds from the collector.
template <class View>
Handler viewRoute(const std::shared_ptr<Shared>& shared, AnswerCache::Route route, View view) {
  return [shared, route, view](Writer& w, const Request& req) {
    shared->Cached(w, req, route, [&](Writer& out) { WriteSuccess(out, view(*shared->Col)); });
  };
}

// A route answering one member of the served snapshot as it is held, or 503 "collecting"
// while no collection is ready.
template <class M>
Handler snapshotRoute(const std::shared_ptr<Shared>& shared, AnswerCache::Route route,
                      M Snapshot::*member) {
  return [shared, route, member](Writer& w, const Request& req) {
    shared->Cached(w, req, route, [&](Writer& out) {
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

}  // namespace

std::vector<ApiRoute> ApiRoutes(std::shared_ptr<collector::Collector> col) {
  auto s = std::make_shared<Shared>();
  s->Col = std::move(col);
  using A = AnswerCache;
  return {
      {"/health", false, health},
      {"/v1/status", true, viewRoute(s, A::kStatus, StatusView)},
      {"/v1/cpu", true, viewRoute(s, A::kCPU, CPUView)},
      {"/v1/memory", true, viewRoute(s, A::kMemory, MemoryView)},
      {"/v1/disks", true, snapshotRoute(s, A::kDisks, &Snapshot::Disks)},
      {"/v1/disk-io", true, snapshotRoute(s, A::kDiskIO, &Snapshot::DiskIO)},
      {"/v1/network", true, snapshotRoute(s, A::kNetwork, &Snapshot::Network)},
      {"/v1/network/connections", true, snapshotRoute(s, A::kConnections, &Snapshot::Connections)},
      {"/v1/ping", true, snapshotRoute(s, A::kPing, &Snapshot::Ping)},
      {"/v1/dns", true, snapshotRoute(s, A::kDNS, &Snapshot::DNS)},
      {"/v1/processes", true, snapshotRoute(s, A::kProcesses, &Snapshot::Processes)},
      {"/v1/processes/top", true, snapshotRoute(s, A::kProcessesTop, &Snapshot::Top)},
      {"/v1/ports", true, snapshotRoute(s, A::kPorts, &Snapshot::Ports)},
      {"/v1/services", true, snapshotRoute(s, A::kServices, &Snapshot::Services)},
      {"/v1/users", true, snapshotRoute(s, A::kUsers, &Snapshot::Users)},
      {"/v1/system", true, snapshotRoute(s, A::kSystem, &Snapshot::System)},
      {"/v1/alerts", true, snapshotRoute(s, A::kAlerts, &Snapshot::Alerts)},
      {"/v1/history", true, viewRoute(s, A::kHistory, GeneralHistoryView)},
      {"/v1/history/processes", true, viewRoute(s, A::kHistoryProcesses, ProcessHistoryView)},
      {"/v1/dashboard", true, viewRoute(s, A::kDashboard, DashboardView)},
  };
}

}  // namespace tarnwick::api
