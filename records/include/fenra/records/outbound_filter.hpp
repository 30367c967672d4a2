#pragma once

// The selection of the outbound-queue listing. Each condition that is set narrows the listing;
// the set ones are joined by AND, and a filter with none set selects every row.

#include <cstdint>
#include <optional>
#include <string>

#include "fenra/base/instant.hpp"

namespace fenra::records {

// The delivery states of a queue row, as the capsule's forms spell them (the queue's tables hold
// lower snake-case texts, which the stores map).
enum class OutboundStatus : std::uint8_t { Pending, Sending, AwaitingAck, Delivered, Abandoned };

// Fields in their wire order.
struct OutboundFilter {
  std::optional<OutboundStatus> status;
  std::optional<std::string> destination_key_id;
  std::optional<std::string> sender_key_id;
  std::optional<std::string> message_type;
  std::optional<base::Instant> enqueued_after;  // rows enqueued at or after this instant

  bool operator==(const OutboundFilter&) const = default;
};

}  // namespace fenra::records
