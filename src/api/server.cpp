#include "api/server.hpp"

namespace tarnwick::api {

struct Server::Impl {
  std::string addr;
};

Server::Server(std::shared_ptr<const config::Config>, int64_t, std::shared_ptr<collector::Collector>,
               std::shared_ptr<base::Logger>)
    : impl_(std::make_unique<Impl>()) {}
Server::~Server() = default;
const std::string& Server::Addr() const { return impl_->addr; }
base::Status Server::ListenAndServe() { return base::Error{"not implemented", 0}; }
base::Status Server::Shutdown(std::chrono::steady_clock::time_point) { return {}; }

}  // namespace tarnwick::api
