#pragma once

// Texts the stack's interface and node code share: why an awaited request outcome never came,
// the printed forms of a link's close reason and establishment phase, and the value forms of
// key=value event lines. Also the ordered-table walk that picks the destinations to announce
// again on a new interface.

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "bravindle/core/error.hpp"

namespace bravindle {
enum class LinkCloseReason : std::uint8_t;
struct LinkPhase;
}  // namespace bravindle

namespace bravindle::interfaces {

std::string_view close_reason_name(LinkCloseReason reason);
// "PendingOutgoing { created_at_ms: N }", "PendingIncoming { proof_sent_at_ms: N }",
// "Established".
std::string link_phase_text(const LinkPhase& phase);

class AwaitOutcomeError {
 public:
  enum class Kind : std::uint8_t {
    LinkClosed,
    ResourceFailed,
    RequestTimedOut,
    AlreadyDelivered,
    NodeStopped
  };

  static AwaitOutcomeError link_closed(LinkCloseReason reason);
  static AwaitOutcomeError resource_failed(ResourceError error);
  static AwaitOutcomeError request_timed_out() { return AwaitOutcomeError(Kind::RequestTimedOut); }
  static AwaitOutcomeError already_delivered() { return AwaitOutcomeError(Kind::AlreadyDelivered); }
  static AwaitOutcomeError node_stopped() { return AwaitOutcomeError(Kind::NodeStopped); }

  Kind kind() const noexcept { return kind_; }
  std::string display() const;

 private:
  explicit AwaitOutcomeError(Kind kind) : kind_(kind) {}
  Kind kind_;
  std::uint8_t close_reason_ = 0;  // LinkClosed
  ResourceError resource_;         // ResourceFailed
};

// Event line values: bytes as lower-case hex; an interface id as "iface:{}"; free text with
// every character outside 0x21..0x7E, and every '=', replaced by '_'.
std::string event_hex(std::span<const std::uint8_t> bytes);
std::string event_iface(std::uint64_t id);
std::string event_text(std::string_view text);

// The keys of `a`, ascending, that are keys of `b` and of `c` as well.
template <class K, class VA, class VB, class VC, class CA, class CB, class CC>
std::vector<K> intersect_hash_keys(const std::map<K, VA, CA>& a, const std::map<K, VB, CB>& b,
                                   const std::map<K, VC, CC>& c) {
  std::vector<K> out;
  for (const auto& [key, value] : a) {
    (void)value;
    if (b.contains(key) && c.contains(key)) out.push_back(key);
  }
  return out;
}

}  // namespace bravindle::interfaces
