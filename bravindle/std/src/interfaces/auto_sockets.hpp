#pragma once

// The automatic interface's sockets on each usable NIC: a multicast socket joined to the group,
// a unicast socket and the data socket, all UDP over IPv6 on the NIC's link-local address, with
// the NIC's discovery token and announcement. The orchestrator owns the records and closes the
// sockets when it ends; the data socket is shared with the NIC's peer send tasks.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/udp.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bravindle/std/auto_interface.hpp"

namespace bravindle::interfaces::detail {

struct NicSockets {
  std::string name;
  std::uint32_t index = 0;
  Ipv6Bytes address{};
  boost::asio::ip::udp::socket multicast;
  boost::asio::ip::udp::socket unicast;
  std::shared_ptr<boost::asio::ip::udp::socket> data;
  DiscoveryToken token{};
  std::array<std::uint8_t, kDiscoveryAnnouncementSize> announcement{};
  std::optional<std::chrono::steady_clock::time_point> last_echo;
};

// Puts every NIC of enumerate_link_local_nics in service, in its order; a NIC whose socket
// fails any step is reported and left out. None when no NIC could be put in service.
// `attempt` is 1 at start and counts the re-checks after it.
std::optional<std::vector<NicSockets>> open_nic_sockets(
    const boost::asio::any_io_executor& executor, const AutoInterfaceSettings& settings,
    const Ipv6Bytes& group, std::uint16_t unicast_port, const AutoInstanceId& instance_id,
    unsigned attempt);

// WARN on the first attempt, DEBUG on the re-checks.
void report_bind_failure(bool first_attempt, std::string_view nic, std::string_view kind,
                         std::string_view error);

}  // namespace bravindle::interfaces::detail
