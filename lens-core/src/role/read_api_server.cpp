// The lens read API server: the route table on an HTTP listener of its own, which counts every
// request until its response is written and drains without cutting one.

#include <chrono>
#include <stdexcept>
#include <system_error>

#include "fenra/server/http/listener.hpp"
#include "fenra/base/log.hpp"
#include "fenra/engine/runtime.hpp"
#include "fenra/lens/read_api.hpp"
#include "role/read_api_state.hpp"

namespace fenra::lens {

namespace {
constexpr std::string_view kTarget = "fenra_lens_core::role::node";
}  // namespace

// Keeps the address as the caller asked for it, not one read back from the listener.
// drain_read_api uses it to name the server in its log lines.
struct ReadApiHandle::Impl {
  server::http::SocketAddress listen_addr;
  std::unique_ptr<server::http::Listener> server;
};

ReadApiHandle::ReadApiHandle(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defaulted here rather than in the class, because destroying the unique_ptr member needs Impl to
// be a complete type.
ReadApiHandle::~ReadApiHandle() = default;

// Builds the whole route state before the listener starts, so no request can meet a half-filled
// one. The settings come by value, which lets the access list and the fidelity setting be moved
// out of them.
std::unique_ptr<ReadApiHandle> start_read_api(engine::Runtime& runtime,
                                              const server::http::SocketAddress& listen_addr,
                                              ReadApiSettings settings,
                                              std::shared_ptr<const engine::EngineHandle> engine) {
  if (settings.api_root.empty() || settings.api_root == "/") {
    throw std::invalid_argument("api_root " + settings.api_root +
                                " cannot be mounted: give a path below the root");
  }
  ReadApiState state;
  state.api_root = settings.api_root;
  state.peer_acl = std::make_shared<const PeerAcl>(std::move(settings.peer_acl));
  state.engine = std::move(engine);
  state.serve_fidelity = std::move(settings.serve_fidelity);
  state.vantrel_calibration_version = settings.vantrel_calibration_version;
  auto router = std::make_shared<const server::http::Router>(lens_read_api_router(state));
  auto impl = std::make_unique<ReadApiHandle::Impl>();
  impl->listen_addr = listen_addr;
  // Only a system_error is rewritten, so that the message names the address beside the system's
  // own text. Other exceptions pass through unchanged, and in either case no handle is returned.
  try {
    impl->server = server::http::Listener::start(runtime, std::move(router), listen_addr);
  } catch (const std::system_error& e) {
    throw std::runtime_error("bind " + listen_addr.to_string() + ": " + e.code().message());
  }
  return std::make_unique<ReadApiHandle>(std::move(impl));
}

std::uint64_t read_api_in_flight(const ReadApiHandle& handle) {
  return handle.impl().server->in_flight();
}

// Takes the handle by value, so the server is gone once this returns and can't be queried or
// drained again. The calling thread blocks until the drain ends.
void drain_read_api(std::unique_ptr<ReadApiHandle> handle) {
  ReadApiHandle::Impl& h = handle->impl();
  const std::string addr = h.listen_addr.to_string();
  // Read before the drain, since the count falls as requests finish. The closing log line reports
  // this snapshot as "drained", next to a fresh count taken afterwards.
  const std::uint64_t in_flight = h.server->in_flight();
  const auto started = std::chrono::steady_clock::now();
  base::log::info(kTarget,
                  "lens read API draining — accepting stops now; requests already inside "
                  "complete and their responses are written before the listener closes",
                  {{"listen_addr", addr}, {"in_flight", in_flight}});
  // No time limit: every request inside finishes and writes its response.
  h.server->drain(std::chrono::hours(24 * 365));
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - started);
  base::log::info(kTarget, "lens read API stopped — listener closed; no response was cut",
                  {{"listen_addr", addr},
                   {"drained", in_flight},
                   {"still_in_flight", h.server->in_flight()},
                   {"took_ms", static_cast<std::uint64_t>(took.count())}});
}

}  // namespace fenra::lens
