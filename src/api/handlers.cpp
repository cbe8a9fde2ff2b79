#include "api/handlers.hpp"

#include "api/views.hpp"
#include "response/records.hpp"
#include "response/timestamp.hpp"
#include "version/version.hpp"

namespace tarnwick::api {

namespace r = tarnwick::response;
using response::JsonWriter;
using response::WriteJson;

namespace {

// Length of a list that may be absent, as the int the records use.
template <class T>
int32_t count(const r::List<T>& list) {
  return list ? static_cast<int32_t>(list->size()) : 0;
}

}  // namespace

std::shared_ptr<const collector::Snapshot> handlers::requireReady(Writer& w) const {
  auto snap = ServedSnapshot(*Col);
  if (!snap) {
    writeError(w, http::status::service_unavailable, "collecting", "Metrics are not ready yet");
  }
  return snap;
}

void handlers::health(Writer& w, const Request&) const {
  r::HealthResponse h;
  h.Success = true;
  h.Service = "tarnwick";
  h.Status = "online";
  h.Version = std::string(version::Version());
  h.Timestamp = r::NowRFC3339();
  writeJSON(w, http::status::ok, h);
}

void handlers::status(Writer& w, const Request&) const {
  cached(w, AnswerCache::kStatus, [&](Writer& out) { writeSuccess(out, StatusView(*Col)); });
}
void handlers::cpu(Writer& w, const Request&) const {
  cached(w, AnswerCache::kCPU, [&](Writer& out) { writeSuccess(out, CPUView(*Col)); });
}
void handlers::memory(Writer& w, const Request&) const {
  cached(w, AnswerCache::kMemory, [&](Writer& out) { writeSuccess(out, MemoryView(*Col)); });
}
void handlers::history(Writer& w, const Request&) const {
  cached(w, AnswerCache::kHistory,
         [&](Writer& out) { writeSuccess(out, GeneralHistoryView(*Col)); });
}
void handlers::historyProcesses(Writer& w, const Request&) const {
  cached(w, AnswerCache::kHistoryProcesses,
         [&](Writer& out) { writeSuccess(out, ProcessHistoryView(*Col)); });
}
void handlers::dashboard(Writer& w, const Request&) const {
  cached(w, AnswerCache::kDashboard, [&](Writer& out) { writeSuccess(out, DashboardView(*Col)); });
}

// The snapshot routes write straight from the shared, never-modified snapshot: the inner
// objects are emitted member by member instead of being assembled from copied lists.

void handlers::disks(Writer& w, const Request&) const {
  cached(w, AnswerCache::kDisks, [&](Writer& out) {
    auto s = requireReady(out);
    if (!s) return;
    writeSuccessWith(out, [&](JsonWriter& json) {
      json.BeginObject();
      json.Key("disks");
      WriteJson(json, s->Disks);
      json.EndObject();
    });
  });
}

void handlers::diskIO(Writer& w, const Request&) const {
  cached(w, AnswerCache::kDiskIO, [&](Writer& out) {
    auto s = requireReady(out);
    if (!s) return;
    writeSuccessWith(out, [&](JsonWriter& json) {
      json.BeginObject();
      json.Key("disks");
      WriteJson(json, s->DiskIO);
      json.EndObject();
    });
  });
}

void handlers::network(Writer& w, const Request&) const {
  cached(w, AnswerCache::kNetwork, [&](Writer& out) {
    auto s = requireReady(out);
    if (!s) return;
    writeSuccess(out, s->Network);
  });
}

void handlers::networkConnections(Writer& w, const Request&) const {
  cached(w, AnswerCache::kConnections, [&](Writer& out) {
    auto s = requireReady(out);
    if (!s) return;
    writeSuccessWith(out, [&](JsonWriter& json) {
      json.BeginObject();
      json.Key("connections");
      WriteJson(json, s->Connections);
      json.Key("total");
      json.Int(s->ConnectionsTotal);
      json.EndObject();
    });
  });
}

void handlers::ping(Writer& w, const Request&) const {
  cached(w, AnswerCache::kPing, [&](Writer& out) {
    auto s = requireReady(out);
    if (!s) return;
    writeSuccess(out, s->Ping);
  });
}

void handlers::dns(Writer& w, const Request&) const {
  cached(w, AnswerCache::kDNS, [&](Writer& out) {
    auto s = requireReady(out);
    if (!s) return;
    writeSuccess(out, s->DNS);
  });
}

void handlers::processes(Writer& w, const Request&) const {
  cached(w, AnswerCache::kProcesses, [&](Writer& out) {
    auto s = requireReady(out);
    if (!s) return;
    writeSuccess(out, s->Processes);
  });
}

void handlers::processesTop(Writer& w, const Request&) const {
  cached(w, AnswerCache::kProcessesTop, [&](Writer& out) {
    auto s = requireReady(out);
    if (!s) return;
    // The members of ProcessesTopData, in its order, top_io left out when empty.
    writeSuccessWith(out, [&](JsonWriter& json) {
      json.BeginObject();
      json.Key("top_cpu");
      WriteJson(json, s->TopCPU);
      json.Key("top_memory");
      WriteJson(json, s->TopMemory);
      if (!r::IsEmptyValue(s->TopIO)) {
        json.Key("top_io");
        WriteJson(json, s->TopIO);
      }
      json.EndObject();
    });
  });
}

void handlers::ports(Writer& w, const Request&) const {
  cached(w, AnswerCache::kPorts, [&](Writer& out) {
    auto s = requireReady(out);
    if (!s) return;
    writeSuccessWith(out, [&](JsonWriter& json) {
      json.BeginObject();
      json.Key("ports");
      WriteJson(json, s->Ports);
      json.EndObject();
    });
  });
}

void handlers::services(Writer& w, const Request&) const {
  cached(w, AnswerCache::kServices, [&](Writer& out) {
    auto s = requireReady(out);
    if (!s) return;
    writeSuccessWith(out, [&](JsonWriter& json) {
      json.BeginObject();
      json.Key("services");
      WriteJson(json, s->Services);
      json.Key("total");
      json.Int(count(s->Services));
      json.EndObject();
    });
  });
}

void handlers::users(Writer& w, const Request&) const {
  cached(w, AnswerCache::kUsers, [&](Writer& out) {
    auto s = requireReady(out);
    if (!s) return;
    writeSuccessWith(out, [&](JsonWriter& json) {
      json.BeginObject();
      json.Key("users");
      WriteJson(json, s->Users);
      json.EndObject();
    });
  });
}

void handlers::system(Writer& w, const Request&) const {
  cached(w, AnswerCache::kSystem, [&](Writer& out) {
    auto s = requireReady(out);
    if (!s) return;
    writeSuccess(out, s->System);
  });
}

void handlers::alerts(Writer& w, const Request&) const {
  cached(w, AnswerCache::kAlerts, [&](Writer& out) {
    auto s = requireReady(out);
    if (!s) return;
    // The members of AlertsData, in its order.
    writeSuccessWith(out, [&](JsonWriter& json) {
      json.BeginObject();
      json.Key("alerts");
      WriteJson(json, s->Alerts);
      json.Key("total");
      json.Int(count(s->Alerts));
      json.EndObject();
    });
  });
}

}  // namespace tarnwick::api
