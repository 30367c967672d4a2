#pragma once

// The remote status responder: a "/status" request that the core admitted on the
// remote-management destination (its allow list is checked there, before the event exists) is
// answered with the interface statistics document, and on request the number of routed links,
// as one Response packet when it fits the link or else as a response resource. Failures are
// logged here; the requester only sees its request time out.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bravindle/core/node_driver.hpp"
#include "bravindle/driver/completions.hpp"
#include "bravindle/driver/identity_file.hpp"
#include "management_answers.hpp"

namespace bravindle::interfaces {
struct NodeCore;
struct AutoInterfaceRegistry;
}  // namespace bravindle::interfaces

namespace bravindle::driver {

namespace detail {
struct TrafficRegistry;
}

// What the statistics document reads besides the core; built at start when remote management
// is enabled.
struct RemoteStatusContext {
  ClockOrigin start;
  std::shared_ptr<detail::TrafficRegistry> live;
  std::shared_ptr<interfaces::NodeCore> registry;                // may be null
  std::shared_ptr<interfaces::AutoInterfaceRegistry> auto_peers;  // may be null
};

// The include-link-count flag of a "/status" request's data: element 0 of an array, when it is
// a boolean; false for anything else, undecodable data included.
bool status_link_count_flag(std::span<const std::uint8_t> data);

// The core's output after the answer was sent; none when the path is not "/status" or the answer
// failed (logged).
std::optional<NodeOutput> answer_remote_status(const RemoteStatusContext& context,
                                               NodeDriver& driver, CompletionMirror& completions,
                                               const node_event::RequestReceived& request);

// The 16-byte identity hashes of the well-formed allow-list entries, in order; each malformed
// entry is logged and skipped.
std::vector<Hash16> parse_remote_management_allowed(const std::vector<std::string>& entries);

// Registers the remote-management destination ("rnstransport.remote.management", the transport
// identity's keys) with its "/status" handler admitting `allowed`, and has the core announce it;
// false (logged) when it could not be made.
bool register_remote_management(StdNodeCore& core, const NodeIdentity& transport,
                                std::vector<Hash16> allowed);

}  // namespace bravindle::driver
