// The manager's unit listing and unit-file states over one kept sd-bus connection.
#include "systemd/bus.hpp"

#include <systemd/sd-bus.h>

#include <algorithm>
#include <cerrno>

namespace tarnwick::systemd {

namespace {

constexpr const char* kDestination = "org.freedesktop.systemd1";
constexpr const char* kManagerPath = "/org/freedesktop/systemd1";
constexpr const char* kManager = "org.freedesktop.systemd1.Manager";
constexpr const char* kUnit = "org.freedesktop.systemd1.Unit";
constexpr const char* kProperties = "org.freedesktop.DBus.Properties";
constexpr const char* kRowType = "(ssssssouso)";
constexpr const char* kRowFields = "ssssssouso";
// sd-bus's own limit for a listing call; ListServices applies kCallTimeout itself.
constexpr auto kForgottenCall = std::chrono::seconds(60);
// How long one wait for the bus lasts before the context's cancellation is looked at.
constexpr auto kWaitSlice = std::chrono::milliseconds(100);

using Clock = base::Context::Clock;

// The end of one call's wait: kCallTimeout from now, or the context's deadline if sooner.
Clock::time_point callDeadline(const base::Context& ctx) {
  Clock::time_point end = Clock::now() + SystemBus::kCallTimeout;
  if (auto d = ctx.Deadline()) end = std::min(end, *d);
  return end;
}

// Microseconds left before `end`, at least 1: sd-bus reads 0 as "its default timeout".
uint64_t usecUntil(Clock::time_point end) {
  const auto left = std::chrono::duration_cast<std::chrono::microseconds>(end - Clock::now());
  return static_cast<uint64_t>(std::max<int64_t>(1, left.count()));
}

base::Error timedOut(std::string_view what) {
  return base::Error{"system bus: " + std::string(what) + ": timed out", ETIMEDOUT};
}

// `r` is a negative errno; `err` the error the peer or sd-bus named, when there is one.
base::Error busError(std::string_view what, int r, const sd_bus_error* err) {
  const std::string prefix = "system bus: " + std::string(what);
  if (err != nullptr && sd_bus_error_is_set(err) != 0 && err->message != nullptr) {
    return base::Error{prefix + ": " + err->message, -r};
  }
  return base::SystemError(-r, prefix);
}

// Owns one sd-bus message reference.
struct MessageRef {
  sd_bus_message* m = nullptr;
  MessageRef() = default;
  MessageRef(const MessageRef&) = delete;
  MessageRef& operator=(const MessageRef&) = delete;
  ~MessageRef() { sd_bus_message_unref(m); }
};

// Takes the answer to a call in `userdata` (a MessageRef) when it comes.
int keepReply(sd_bus_message* m, void* userdata, sd_bus_error* /*unused*/) {
  static_cast<MessageRef*>(userdata)->m = sd_bus_message_ref(m);
  return 0;
}

// The rows of a listing reply; with `servicesOnly`, those named "*.service". Each row is read
// field by field, and the fields no record uses (load and sub state, the unit followed, the
// pending job) are skipped: a varargs read of the whole row parses its signature and copies
// every text each time.
int readRows(sd_bus_message* reply, bool servicesOnly, std::vector<UnitRow>& out) {
  int r = sd_bus_message_enter_container(reply, SD_BUS_TYPE_ARRAY, kRowType);
  if (r < 0) return r;
  const auto text = [&](char type, const char*& value) {
    return sd_bus_message_read_basic(reply, type, &value);
  };
  for (;;) {
    r = sd_bus_message_enter_container(reply, SD_BUS_TYPE_STRUCT, kRowFields);
    if (r <= 0) break;
    const char *name = nullptr, *description = nullptr, *active = nullptr, *path = nullptr;
    r = text('s', name);
    if (r == 0) r = -EBADMSG;  // a row shorter than its signature
    if (r < 0) break;
    const std::string_view n(name);
    if (servicesOnly && (n.size() < 8 || n.substr(n.size() - 8) != ".service")) {
      r = sd_bus_message_skip(reply, "sssssouso");
    } else {
      r = text('s', description);
      if (r > 0) r = sd_bus_message_skip(reply, "s");
      if (r > 0) r = text('s', active);
      if (r > 0) r = sd_bus_message_skip(reply, "ss");
      if (r > 0) r = text('o', path);
      if (r > 0) r = sd_bus_message_skip(reply, "uso");
      if (r == 0) r = -EBADMSG;  // a row shorter than its signature
      if (r > 0) out.push_back(UnitRow{std::string(n), description, active, path});
    }
    if (r >= 0) r = sd_bus_message_exit_container(reply);
    if (r < 0) break;
  }
  if (r < 0) return r;
  return sd_bus_message_exit_container(reply);
}

// The replies of one batch of property reads.
struct Batch {
  std::vector<std::optional<std::string>> states;
  size_t answered = 0;
  std::optional<base::Error> failure;  // the connection broke or the manager fell silent
};

struct PendingRead {
  Batch* batch;
  size_t index;
};

int onUnitFileState(sd_bus_message* m, void* userdata, sd_bus_error* /*unused*/) {
  auto* read = static_cast<PendingRead*>(userdata);
  Batch& batch = *read->batch;
  ++batch.answered;
  if (sd_bus_message_is_method_error(m, nullptr) != 0) {
    const sd_bus_error* err = sd_bus_message_get_error(m);
    // sd-bus answers a call itself with NoReply when it times out or the connection ends:
    // that fails the batch. Any other error is the manager's about this one unit (it may
    // have gone since the listing), which leaves only its state unknown.
    if (sd_bus_error_has_name(err, SD_BUS_ERROR_NO_REPLY) != 0 && !batch.failure) {
      batch.failure = busError("reading UnitFileState", -sd_bus_error_get_errno(err), err);
    }
    return 0;
  }
  const char* state = nullptr;
  if (sd_bus_message_read(m, "v", "s", &state) > 0 && state != nullptr) {
    batch.states[read->index] = std::string(state);
  }
  return 0;
}

// Owns the slots of pending calls: releasing one forgets its call and callback.
struct Slots {
  std::vector<sd_bus_slot*> slots;
  Slots() = default;
  Slots(const Slots&) = delete;
  Slots& operator=(const Slots&) = delete;
  ~Slots() {
    for (sd_bus_slot* s : slots) sd_bus_slot_unref(s);
  }
};

}  // namespace

// A listing question on the wire: its answer once it came, and when it is overdue.
struct SystemBus::Listing {
  bool patterns = true;
  Clock::time_point deadline;
  sd_bus_slot* slot = nullptr;
  MessageRef reply;
  Listing() = default;
  Listing(const Listing&) = delete;
  Listing& operator=(const Listing&) = delete;
  ~Listing() { sd_bus_slot_unref(slot); }
};

SystemBus::SystemBus() = default;
SystemBus::~SystemBus() { drop(); }

base::Status SystemBus::open() {
  if (bus_ != nullptr) return {};
  sd_bus* bus = nullptr;
  // Honours DBUS_SYSTEM_BUS_ADDRESS. Connecting does not wait for the bus daemon: the
  // authentication finishes during the first call, under that call's deadline.
  const int r = sd_bus_open_system(&bus);
  if (r < 0) return busError("connecting", r, nullptr);
  sd_bus_set_method_call_timeout(
      bus, std::chrono::duration_cast<std::chrono::microseconds>(kCallTimeout).count());
  bus_ = bus;
  noPatterns_ = false;
  return {};
}

void SystemBus::drop() {
  // The pending listing holds a reference to the connection: released first.
  listing_.reset();
  // Without flushing: a peer that stopped reading must not hold the caller.
  if (bus_ != nullptr) bus_ = sd_bus_close_unref(bus_);
  noPatterns_ = false;
}

base::Error SystemBus::dropIfBroken(base::Error e) {
  if (bus_ != nullptr && sd_bus_is_open(bus_) <= 0) {
    drop();
    // sd-bus ends the calls of a closed connection with NoReply, as it ends overdue ones:
    // an ended connection is not a silent manager.
    if (e.code == ETIMEDOUT) e.code = ECONNRESET;
  }
  return e;
}

base::Status SystemBus::sendListing() {
  if (auto s = open(); !s.ok()) return s;
  auto listing = std::make_unique<Listing>();
  listing->patterns = !noPatterns_;
  const char* method = listing->patterns ? "ListUnitsByPatterns" : "ListUnits";
  MessageRef call;
  int r =
      sd_bus_message_new_method_call(bus_, &call.m, kDestination, kManagerPath, kManager, method);
  if (r >= 0 && listing->patterns) {
    char* noStates[] = {nullptr};
    char service[] = "*.service";
    char* names[] = {service, nullptr};
    r = sd_bus_message_append_strv(call.m, noStates);
    if (r >= 0) r = sd_bus_message_append_strv(call.m, names);
  }
  // sd-bus looks at its calls' timeouts before it reads what came in, so a prefetched
  // answer that has waited in the socket would count as overdue: whether the answer came
  // within kCallTimeout is decided in ListServices, after reading, and sd-bus's own limit
  // only keeps a forgotten call from lasting for ever.
  const auto timeout = std::chrono::duration_cast<std::chrono::microseconds>(kForgottenCall);
  if (r >= 0) {
    r = sd_bus_call_async(bus_, &listing->slot, call.m, keepReply, &listing->reply,
                          static_cast<uint64_t>(timeout.count()));
  }
  if (r < 0) {
    auto e = busError(method, r, nullptr);
    drop();
    return e;
  }
  listing->deadline = Clock::now() + kCallTimeout;
  listing_ = std::move(listing);
  return {};
}

base::Result<bool> SystemBus::waitFor(const std::function<bool()>& done, Clock::time_point end,
                                      const base::Context& ctx) {
  if (auto d = ctx.Deadline()) end = std::min(end, *d);
  for (;;) {
    int r = sd_bus_process(bus_, nullptr);
    if (r < 0) return busError("processing", r, nullptr);
    if (done()) return true;
    if (r > 0) continue;
    if (Clock::now() >= end || ctx.Done()) return false;
    r = sd_bus_wait(bus_, usecUntil(std::min<Clock::time_point>(end, Clock::now() + kWaitSlice)));
    if (r < 0) return busError("waiting", r, nullptr);
  }
}

void SystemBus::Prefetch() {
  // On a connection still being set up the question would wait unsent, and time out, until
  // the bus is next processed: such a connection is asked in ListServices instead.
  if (listing_ || bus_ == nullptr || sd_bus_is_ready(bus_) <= 0) return;
  (void)sendListing();
}

base::Result<std::vector<UnitRow>> SystemBus::ListServices(const base::Context& ctx) {
  if (ctx.Done()) return timedOut("listing units");
  for (;;) {
    if (!listing_) {
      if (auto s = sendListing(); !s.ok()) return s.error();
    }
    Listing& listing = *listing_;
    const char* method = listing.patterns ? "ListUnitsByPatterns" : "ListUnits";
    auto came = waitFor([&] { return listing.reply.m != nullptr; }, listing.deadline, ctx);
    if (!came.ok()) return dropIfBroken(came.error().wrap(method));
    if (!*came) {
      // Left pending: its answer may still come before the next collection asks.
      if (Clock::now() >= listing.deadline) listing_.reset();
      return timedOut(method);
    }
    std::unique_ptr<Listing> answered = std::move(listing_);
    sd_bus_message* reply = answered->reply.m;
    if (sd_bus_message_is_method_error(reply, nullptr) != 0) {
      const sd_bus_error* err = sd_bus_message_get_error(reply);
      if (answered->patterns && sd_bus_error_has_name(err, SD_BUS_ERROR_UNKNOWN_METHOD) != 0) {
        noPatterns_ = true;  // systemd before 230: asked again with ListUnits
        continue;
      }
      const int code = sd_bus_error_get_errno(err);
      return dropIfBroken(busError(method, -(code > 0 ? code : EIO), err));
    }
    std::vector<UnitRow> rows;
    if (const int r = readRows(reply, !answered->patterns, rows); r < 0) {
      return busError("reading the unit listing", r, nullptr);
    }
    return rows;
  }
}

base::Result<std::vector<std::optional<std::string>>> SystemBus::UnitFileStates(
    const base::Context& ctx, const std::vector<std::string>& paths) {
  if (paths.empty()) return std::vector<std::optional<std::string>>{};
  if (ctx.Done()) return timedOut("reading UnitFileState");
  if (auto s = open(); !s.ok()) return s.error();
  const Clock::time_point end = callDeadline(ctx);
  Batch batch;
  batch.states.resize(paths.size());
  std::vector<PendingRead> reads(paths.size());
  // Declared after `batch` and `reads`, so released first: no callback outlives them.
  Slots slots;
  slots.slots.reserve(paths.size());
  size_t sent = 0;
  while (batch.answered < paths.size()) {
    while (sent < paths.size() && sent - batch.answered < kInFlight) {
      reads[sent] = PendingRead{&batch, sent};
      sd_bus_slot* slot = nullptr;
      const int r = sd_bus_call_method_async(bus_, &slot, kDestination, paths[sent].c_str(),
                                             kProperties, "Get", onUnitFileState, &reads[sent],
                                             "ss", kUnit, "UnitFileState");
      if (r < 0) return dropIfBroken(busError("reading UnitFileState", r, nullptr));
      slots.slots.push_back(slot);
      ++sent;
    }
    const size_t before = batch.answered;
    auto came = waitFor([&] { return batch.answered > before || batch.failure; }, end, ctx);
    if (!came.ok()) return dropIfBroken(came.error().wrap("reading UnitFileState"));
    if (batch.failure) return dropIfBroken(*batch.failure);
    if (!*came) return timedOut("reading UnitFileState");
  }
  return std::move(batch.states);
}

}  // namespace tarnwick::systemd
