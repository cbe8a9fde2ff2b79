#include "collector/probes/users.hpp"

namespace tarnwick::collector {

r::List<r::UserInfo> CollectUsers(const base::Context&) { return std::nullopt; }

}  // namespace tarnwick::collector
