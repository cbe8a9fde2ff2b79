#pragma once

// systemd's manager read over the system bus: the unit listing and unit-file states.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"

struct sd_bus;

namespace tarnwick::systemd {

/// One row of the manager's unit listing, as ListUnits gives it.
struct UnitRow {
  std::string Name;         ///< unit name, "ssh.service"
  std::string Description;  ///< as the manager gives it (the name when the unit has none)
  std::string ActiveState;  ///< "active", "inactive", "failed", …
  std::string ObjectPath;   ///< the unit's object on the bus

  bool operator==(const UnitRow&) const = default;
};

/// The calls the services probe makes of systemd's manager; the probe's seam (tests use a
/// fake). Errors carry errno ETIMEDOUT when the manager did not answer before the deadline.
class ManagerClient {
 public:
  virtual ~ManagerClient() = default;
  /// Sends the question ListServices answers without waiting for the answer, so that it
  /// comes in while the caller does other work. Never fails: a failure to send shows in
  /// ListServices.
  virtual void Prefetch() {}
  /// Every service unit the manager has loaded, whatever its state (what
  /// `systemctl list-units --type=service --all` lists), in the manager's order: the answer
  /// to the question Prefetch sent, or to one sent now. Waits at most until `ctx` ends.
  virtual base::Result<std::vector<UnitRow>> ListServices(const base::Context& ctx) = 0;
  /// The UnitFileState property of the unit at each object path, in the order given;
  /// nullopt for a unit whose property could not be read. An error when the bus broke or
  /// `ctx` ended before every answer came (what did come is lost).
  virtual base::Result<std::vector<std::optional<std::string>>> UnitFileStates(
      const base::Context& ctx, const std::vector<std::string>& paths) = 0;
};

/// ManagerClient over one kept connection to the system bus (sd-bus; DBUS_SYSTEM_BUS_ADDRESS
/// names another bus). Opened on the first call; once it breaks it is dropped and the next
/// call opens a new one (a silent manager does not break it). Each call is answered within
/// kCallTimeout of being sent or counts as timed out, and no wait goes past the context's
/// deadline. Prefetch sends only on a connection that is already up. Not thread-safe: one
/// caller at a time.
class SystemBus final : public ManagerClient {
 public:
  /// The longest a call waits for the manager.
  static constexpr auto kCallTimeout = std::chrono::seconds(1);
  /// Property reads sent before their answers are awaited, under the bus daemon's limit on
  /// a connection's pending replies.
  static constexpr size_t kInFlight = 32;

  SystemBus();
  ~SystemBus() override;
  SystemBus(const SystemBus&) = delete;
  SystemBus& operator=(const SystemBus&) = delete;

  void Prefetch() override;
  base::Result<std::vector<UnitRow>> ListServices(const base::Context& ctx) override;
  base::Result<std::vector<std::optional<std::string>>> UnitFileStates(
      const base::Context& ctx, const std::vector<std::string>& paths) override;

 private:
  struct Listing;  // a listing question sent and not yet taken by ListServices
  base::Status open();
  void drop();
  // Drops the connection when the error `e` has ended it; passes `e` on.
  base::Error dropIfBroken(base::Error e);
  base::Status sendListing();
  // Runs the bus until `done` holds. False when `end` or the context's end came first; an
  // error when the connection failed.
  base::Result<bool> waitFor(const std::function<bool()>& done,
                             base::Context::Clock::time_point end, const base::Context& ctx);

  sd_bus* bus_ = nullptr;
  std::unique_ptr<Listing> listing_;
  // Set once the manager answered ListUnitsByPatterns with UnknownMethod (systemd before
  // 230); forgotten with the connection.
  bool noPatterns_ = false;
};

}  // namespace tarnwick::systemd
