/*
 * Holds one process-wide wake signal and notifies it on request, so code that changes replication
 * can wake the reconcile loop without a reference to it.
 */
#include "node/reconcile_nudge.hpp"

#include "fenra/base/log.hpp"
#include "node/config_plane/reconcile.hpp"

namespace fenra::server::node {

namespace {

constexpr std::string_view kTarget = "fenra_server::replication_reconcile";

}  // namespace

std::shared_ptr<node::config_plane::ConfigWake> replication_reconcile_signal() {
  // A function-local static: made on first use, with concurrent first calls synchronised by the
  // language.
  static const auto signal = std::make_shared<node::config_plane::ConfigWake>();
  return signal;
}

void nudge_replication_reconcile(std::string_view reason) {
  base::log::debug(kTarget, "replication reconcile nudged \u2014 converging the peer set now",
                   {{"reason", reason}});
  replication_reconcile_signal()->notify();
}

}  // namespace fenra::server::node
