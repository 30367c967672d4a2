#pragma once

// The engine's diagnostic vocabulary: targets, value renderings and the per-packet events that
// several steps emit. Everything here formats only when its level is enabled.

#include <string>
#include <string_view>

#include "bravindle/core/transport.hpp"
#include "fenra/base/log.hpp"

namespace bravindle::trace {

namespace log = fenra::base::log;

inline constexpr std::string_view kTransport = "bravindle_core::transport";
inline constexpr std::string_view kPkt = "bravindle_core::pkt";
inline constexpr std::string_view kNode = "bravindle_core::node";

inline constexpr std::string_view kAnnounceTrace = "bravindle_core::transport::announce_trace";

// Whether an event of the engine's own target passes the filter: the guard in front of every
// value that costs work to write (hex, interface names).
inline bool enabled(log::Level level) { return log::enabled(level, kTransport); }

const char* type_name(PacketType type) noexcept;
inline std::string iface(const TransportEngine& engine, InterfaceId id) {
  return interface_label(engine.interface_names, id);
}
inline std::string hex(std::span<const std::uint8_t> bytes) { return to_hex(bytes); }
inline std::string dst(const DestinationHash& d) { return to_hex(d.bytes); }
// The trace hash of a frame: SHA-256 of its hashable part.
Hash32 frame_hash(std::span<const std::uint8_t> frame);

// A structured event: the message is empty and the first field is `event`.
void event(log::Level level, std::string_view target, std::string_view word,
           std::initializer_list<log::Field> fields);
// A message event.
inline void message(log::Level level, std::string_view text) { log::emit(level, kTransport, text); }

void pkt_drop(const TransportEngine& engine, std::string_view ph, const Packet& packet,
              InterfaceId interface_in, std::string_view reason);
void pkt_tx(const TransportEngine& engine, const PacketHashPrefix& prefix, std::string_view iface,
            std::span<const std::uint8_t> frame);

}  // namespace bravindle::trace
