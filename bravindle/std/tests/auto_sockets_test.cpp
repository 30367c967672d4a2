#include "interfaces/auto_sockets.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "fenra/testing/eventually.hpp"

namespace bravindle::interfaces::detail {
namespace {

using namespace std::chrono_literals;

AutoInterfaceSettings settings_on(std::string devices, std::uint16_t base) {
  AutoInterfaceSettings s;
  const std::string_view group = "reticulum";
  s.group_id.assign(group.begin(), group.end());
  s.devices = std::move(devices);
  s.discovery_port = base;
  s.data_port = static_cast<std::uint16_t>(base + 10);
  return s;
}

TEST(AutoSockets, NoUsableNicGivesNone) {
  boost::asio::io_context io;
  const auto s = settings_on("", 40000);  // an empty device list matches no NIC
  EXPECT_FALSE(open_nic_sockets(io.get_executor(), s, {}, 40001, {}, 1).has_value());
}

// The rest needs a NIC with a link-local address and nothing else on its ports: it runs inside
// namespace A of scripts/with-netns, whose NIC is named va (see this library's CMakeLists).
class AutoSocketsNetns : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::getenv("NETNS_A") == nullptr) GTEST_SKIP() << "runs inside scripts/with-netns";
  }

  // The link-local address is usable once duplicate detection has passed: try for a while.
  std::optional<std::vector<NicSockets>> open(const AutoInterfaceSettings& s, unsigned attempt) {
    const Ipv6Bytes group = derive_multicast_address(s.group_id, s.discovery_scope, false);
    std::optional<std::vector<NicSockets>> got;
    const auto opened = [&] {
      got = open_nic_sockets(io.get_executor(), s, group, s.discovery_port + 1, id, attempt);
      return got.has_value() || !retry;
    };
    if (!fenra::test_support::eventually(opened, 5s)) return std::nullopt;
    return got;
  }

  // The datagram that reaches `socket` within the time, or none.
  static std::optional<std::vector<std::uint8_t>> receive(boost::asio::ip::udp::socket& socket,
                                                          std::chrono::milliseconds within) {
    pollfd p{socket.native_handle(), POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(within.count())) != 1) return std::nullopt;
    std::vector<std::uint8_t> buffer(64);
    const ssize_t n = ::recv(socket.native_handle(), buffer.data(), buffer.size(), 0);
    if (n < 0) return std::nullopt;
    buffer.resize(static_cast<std::size_t>(n));
    return buffer;
  }

  // Sent as the orchestrator sends its announcements: from the multicast socket, whose outgoing
  // NIC and loopback the set-up chose.
  static void send_to_group(NicSockets& nic, const Ipv6Bytes& group, std::uint16_t port) {
    sockaddr_in6 to{};
    to.sin6_family = AF_INET6;
    to.sin6_port = htons(port);
    std::memcpy(&to.sin6_addr, group.data(), 16);
    to.sin6_scope_id = nic.index;
    ASSERT_EQ(
        ::sendto(nic.multicast.native_handle(), nic.announcement.data(), nic.announcement.size(), 0,
                 reinterpret_cast<const sockaddr*>(&to), sizeof to),
        static_cast<ssize_t>(nic.announcement.size()))
        << std::strerror(errno);
  }

  boost::asio::io_context io;
  AutoInstanceId id = {9, 8, 7, 6, 5, 4, 3, 2};
  bool retry = true;
};

TEST_F(AutoSocketsNetns, TheNicsSocketsHearTheirOwnAnnouncementOnTheGroup) {
  const auto s = settings_on("va", 41000);
  auto nics = open(s, 1);
  ASSERT_TRUE(nics.has_value());
  ASSERT_EQ(nics->size(), 1u);
  NicSockets& nic = nics->front();
  EXPECT_EQ(nic.name, "va");
  EXPECT_NE(nic.index, 0u);
  EXPECT_EQ(nic.address[0], 0xfe);
  EXPECT_EQ(nic.token, discovery_token(s.group_id, ipv6_text(nic.address)));
  EXPECT_EQ(nic.announcement, discovery_announcement(nic.token, id, s.data_port));
  EXPECT_FALSE(nic.last_echo.has_value());
  EXPECT_EQ(nic.data->local_endpoint().port(), s.data_port);
  EXPECT_EQ(nic.unicast.local_endpoint().port(), s.discovery_port + 1);

  const Ipv6Bytes group = derive_multicast_address(s.group_id, s.discovery_scope, false);
  send_to_group(nic, group, s.discovery_port);
  const auto heard = receive(nic.multicast, 2000ms);
  ASSERT_TRUE(heard.has_value());
  EXPECT_EQ(*heard, std::vector<std::uint8_t>(nic.announcement.begin(), nic.announcement.end()));
  const auto read = read_discovery_datagram(*heard);
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(read->instance_id, id);
}

TEST_F(AutoSocketsNetns, WithoutMulticastLoopbackTheNodeNeverHearsItself) {
  auto s = settings_on("va", 41100);
  s.multicast_loopback = false;
  auto nics = open(s, 1);
  ASSERT_TRUE(nics.has_value());
  const Ipv6Bytes group = derive_multicast_address(s.group_id, s.discovery_scope, false);
  send_to_group(nics->front(), group, s.discovery_port);
  EXPECT_FALSE(receive(nics->front().multicast, 300ms).has_value());
}

TEST_F(AutoSocketsNetns, ANicWhoseUnicastPortIsTakenIsLeftOut) {
  const auto s = settings_on("va", 41200);
  // Find the NIC's address through a first set-up, then close it again.
  Ipv6Bytes address{};
  std::uint32_t index = 0;
  {
    auto nics = open(s, 1);
    ASSERT_TRUE(nics.has_value());
    address = nics->front().address;
    index = nics->front().index;
  }
  // Another program holds the unicast port, without address reuse.
  const int holder = ::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(holder, 0);
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_port = htons(static_cast<std::uint16_t>(s.discovery_port + 1));
  std::memcpy(&a.sin6_addr, address.data(), 16);
  a.sin6_scope_id = index;
  ASSERT_EQ(::bind(holder, reinterpret_cast<const sockaddr*>(&a), sizeof a), 0)
      << std::strerror(errno);
  retry = false;
  EXPECT_FALSE(open(s, 1).has_value());  // the only NIC is left out: none
  EXPECT_FALSE(open(s, 2).has_value());  // and again on a re-check
  ::close(holder);
  EXPECT_TRUE(open(s, 3).has_value());  // the port free again, the NIC is set up
}

}  // namespace
}  // namespace bravindle::interfaces::detail
