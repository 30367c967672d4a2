#include "bravindle/std/diagnostics.hpp"

#include <fmt/format.h>

#include "bravindle/core/link.hpp"

namespace bravindle::interfaces {

std::string_view close_reason_name(LinkCloseReason reason) {
  switch (reason) {
    case LinkCloseReason::Normal:
      return "Normal";
    case LinkCloseReason::Timeout:
      return "Timeout";
    case LinkCloseReason::InvalidProof:
      return "InvalidProof";
    case LinkCloseReason::PeerClosed:
      return "PeerClosed";
    case LinkCloseReason::Stale:
      return "Stale";
    case LinkCloseReason::ChannelExhausted:
      return "ChannelExhausted";
    case LinkCloseReason::Blackholed:
      return "Blackholed";
  }
  return "Unknown";
}

std::string link_phase_text(const LinkPhase& phase) {
  switch (phase.kind) {
    case LinkPhase::Kind::PendingOutgoing:
      return fmt::format("PendingOutgoing {{ created_at_ms: {} }}", phase.created_at_ms);
    case LinkPhase::Kind::PendingIncoming:
      return fmt::format("PendingIncoming {{ proof_sent_at_ms: {} }}", phase.proof_sent_at_ms);
    case LinkPhase::Kind::Established:
      break;
  }
  return "Established";
}

AwaitOutcomeError AwaitOutcomeError::link_closed(LinkCloseReason reason) {
  AwaitOutcomeError e(Kind::LinkClosed);
  e.close_reason_ = static_cast<std::uint8_t>(reason);
  return e;
}

AwaitOutcomeError AwaitOutcomeError::resource_failed(ResourceError error) {
  AwaitOutcomeError e(Kind::ResourceFailed);
  e.resource_ = error;
  return e;
}

std::string AwaitOutcomeError::display() const {
  switch (kind_) {
    case Kind::LinkClosed:
      return fmt::format("link closed ({}) before the awaited outcome",
                         close_reason_name(static_cast<LinkCloseReason>(close_reason_)));
    case Kind::ResourceFailed:
      return fmt::format("resource transfer failed: {}", resource_.debug());
    case Kind::RequestTimedOut:
      return "request timed out in-protocol";
    case Kind::AlreadyDelivered:
      return "outcome already delivered on the event stream; payload not mirrored";
    case Kind::NodeStopped:
      break;
  }
  return "node stopped before the awaited outcome";
}

std::string event_hex(std::span<const std::uint8_t> bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (const auto b : bytes) out += fmt::format("{:02x}", b);
  return out;
}

std::string event_iface(std::uint64_t id) { return fmt::format("iface:{}", id); }

std::string event_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if ((u & 0xC0) == 0x80) continue;  // the rest of a character already replaced at its lead
    out.push_back(u < 0x21 || u > 0x7E || c == '=' ? '_' : c);
  }
  return out;
}

}  // namespace bravindle::interfaces
