#pragma once

// The node core's diagnostic vocabulary and small shared helpers of its source files.

#include <string>
#include <string_view>

#include "bravindle/core/node.hpp"
#include "fenra/base/log.hpp"

namespace bravindle::node_detail {

namespace log = fenra::base::log;

inline constexpr std::string_view kNode = "bravindle_core::node";
inline constexpr std::string_view kLinkManagement = "bravindle_core::node::link_management";
inline constexpr std::string_view kLink = "bravindle_core::link";

inline std::string hex(const LinkId& id) { return to_hex(id.bytes); }
inline std::string hex(const DestinationHash& d) { return to_hex(d.bytes); }
inline std::string iface(const StdNodeCore& core, InterfaceId id) {
  return interface_label(core.transport.interface_names, id);
}
inline const char* yes_no(bool v) { return v ? "true" : "false"; }
std::string phase_debug(const LinkPhase& phase);

inline std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) {
  return a > UINT64_MAX - b ? UINT64_MAX : a + b;
}
inline std::uint64_t sat_mul(std::uint64_t a, std::uint64_t b) {
  return b != 0 && a > UINT64_MAX / b ? UINT64_MAX : a * b;
}
inline std::uint64_t sat_sub(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }

// The two-hourly announce cycle of the management destinations, the tick's last timer.
void run_management_announces(StdNodeCore& core, std::uint64_t tick_start_ms);

// Establishment threshold of a link whose phase is pending: T + T * jitter / 1000, with
// T = max(hops, 1) * 6000 + (initiator: airtime per MTU + 6000; responder: 54000).
std::uint64_t establishment_threshold_ms(const Link& link);

// Tells the host and the peer that a link has gone, in the one order every caller uses: the
// caller's reason, remove_link, then close_link_bookkeeping.
void end_link(StdNodeCore& core, const LinkId& link_id, LinkCloseReason reason);

}  // namespace bravindle::node_detail
