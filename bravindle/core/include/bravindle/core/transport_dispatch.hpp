#pragma once

// The driver's last step for queued frames: each interface's access code is applied and the
// frames are handed to the interfaces. Pure apart from the interface calls; touches no engine
// state, so it runs after the actions were moved out of the engine.

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <vector>

#include "bravindle/core/ifac.hpp"
#include "bravindle/core/transport.hpp"

namespace bravindle {

enum class InterfaceSendResult : std::uint8_t { Ok, BufferFull, Disconnected };

// One of the driver's interfaces as dispatch sees it. Each send copies the frame into the
// interface's own queue and answers at once; none waits for transmission.
class DispatchInterface {
 public:
  virtual ~DispatchInterface() = default;
  virtual InterfaceId interface_id() const = 0;
  virtual InterfaceSendResult send(std::span<const std::uint8_t> frame, bool flag) = 0;
  virtual InterfaceSendResult send_to_peer(std::span<const std::uint8_t> frame,
                                           const std::optional<Hash16>& peer, bool flag) = 0;
  virtual InterfaceSendResult send_on_excluded(std::span<const std::uint8_t> frame,
                                               const Hash16& peer, bool flag) = 0;
};

struct DispatchRetry {
  std::vector<std::uint8_t> frame;  // access code already applied
  InterfaceId interface = 0;
  std::optional<Hash16> via_peer;
};
struct DispatchOutcome {
  InterfaceId interface = 0;
  bool disconnected = false;  // false: the buffer was full
};
struct DispatchDrop {
  InterfaceId interface = 0;
  DropReason reason = DropReason::NoSuchInterface;
};
struct DispatchReport {
  std::vector<DispatchRetry> retries;
  std::vector<DispatchOutcome> outcomes;
  std::vector<DispatchDrop> drops;
};

DispatchReport dispatch_actions(std::span<DispatchInterface* const> interfaces,
                                std::vector<TransportAction> actions,
                                const std::map<InterfaceId, IfacConfig>& ifac_states);

// The driver's bookkeeping of a report's drops in the engine's counters.
void count_dispatch_drops(TransportEngine& engine, const DispatchReport& report);

}  // namespace bravindle
