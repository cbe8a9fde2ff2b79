#include "systemd/service.hpp"

#include "base/runner.hpp"

namespace tarnwick::systemd {

bool Available() { return base::LookPath("systemctl").has_value(); }

}  // namespace tarnwick::systemd
