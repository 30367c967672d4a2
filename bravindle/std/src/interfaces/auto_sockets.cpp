#include "interfaces/auto_sockets.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "fenra/base/log.hpp"

namespace bravindle::interfaces::detail {

namespace {

namespace flog = fenra::base::log;
namespace asio = boost::asio;

constexpr std::string_view kTarget = "bravindle_std::interfaces::auto_interface::orchestrator";

// One socket under construction: closed on every path that does not hand it over.
class Fd {
 public:
  Fd() = default;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }
  bool open() {
    fd_ = ::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    return fd_ >= 0;
  }

 private:
  int fd_ = -1;
};

std::string last_error() { return std::error_code(errno, std::system_category()).message(); }

bool reuse(int fd) {
  const int on = 1;
  return ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) == 0;
}

bool non_blocking(int fd) {
  const int flags = ::fcntl(fd, F_GETFL, 0);
  return flags >= 0 && ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

bool bind_to(int fd, const Ipv6Bytes& address, std::uint16_t port, std::uint32_t scope_id) {
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_port = htons(port);
  a.sin6_flowinfo = 0;
  std::memcpy(&a.sin6_addr, address.data(), 16);
  a.sin6_scope_id = scope_id;
  return ::bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0;
}

// The steps of one socket, in their order; the text of the first failure, or none.
template <class... Steps>
std::optional<std::string> run_steps(Steps&&... steps) {
  std::optional<std::string> failure;
  ((failure || steps() ? void() : void(failure = last_error())), ...);
  return failure;
}

std::optional<asio::ip::udp::socket> register_socket(const asio::any_io_executor& executor, Fd& fd,
                                                     std::string& error) {
  asio::ip::udp::socket socket(executor);
  boost::system::error_code ec;
  socket.assign(asio::ip::udp::v6(), fd.get(), ec);
  if (ec) {
    error = ec.message();
    return std::nullopt;
  }
  fd.release();
  return socket;
}

}  // namespace

void report_bind_failure(bool first_attempt, std::string_view nic, std::string_view kind,
                         std::string_view error) {
  if (first_attempt) {
    flog::warn(kTarget,
               fmt::format("AutoInterface: failed to bind {} on {}: {}", kind, nic, error));
  } else {
    flog::debug(kTarget, fmt::format("AutoInterface: failed to bind {} on {} (re-check): {}", kind,
                                     nic, error));
  }
}

std::optional<std::vector<NicSockets>> open_nic_sockets(const asio::any_io_executor& executor,
                                                        const AutoInterfaceSettings& settings,
                                                        const Ipv6Bytes& group,
                                                        std::uint16_t unicast_port,
                                                        const AutoInstanceId& instance_id,
                                                        unsigned attempt) {
  const std::vector<AutoNic> nics = enumerate_link_local_nics(settings);
  if (nics.empty()) return std::nullopt;
  const bool first = attempt == 1;
  const bool link_scope = multicast_scope_digit(settings.discovery_scope) == '2';
  std::vector<NicSockets> out;
  for (const AutoNic& nic : nics) {
    const auto fail = [&](std::string_view kind, const std::string& error) {
      report_bind_failure(first, nic.name, kind, error);
    };
    std::string error;

    Fd m;
    const int loop = settings.multicast_loopback ? 1 : 0;
    const unsigned index = nic.index;
    ipv6_mreq join{};
    std::memcpy(&join.ipv6mr_multiaddr, group.data(), 16);
    join.ipv6mr_interface = nic.index;
    auto failure = run_steps(
        [&] { return m.open(); }, [&] { return reuse(m.get()); },
        [&] { return non_blocking(m.get()); },
        [&] {
          return ::setsockopt(m.get(), IPPROTO_IPV6, IPV6_MULTICAST_IF, &index, sizeof index) == 0;
        },
        [&] {
          return ::setsockopt(m.get(), IPPROTO_IPV6, IPV6_MULTICAST_LOOP, &loop, sizeof loop) == 0;
        },
        [&] {
          return ::setsockopt(m.get(), IPPROTO_IPV6, IPV6_JOIN_GROUP, &join, sizeof join) == 0;
        },
        [&] {
          return bind_to(m.get(), group, settings.discovery_port, link_scope ? nic.index : 0);
        });
    std::optional<asio::ip::udp::socket> multicast;
    if (!failure && !(multicast = register_socket(executor, m, error))) failure = error;
    if (failure) {
      fail("multicast", *failure);
      continue;
    }
    flog::info(kTarget, fmt::format("AutoInterface: multicast socket on {} ({})", nic.name,
                                    ipv6_text(nic.address)));

    Fd u;
    failure = run_steps([&] { return u.open(); }, [&] { return reuse(u.get()); },
                        [&] { return non_blocking(u.get()); },
                        [&] { return bind_to(u.get(), nic.address, unicast_port, nic.index); });
    std::optional<asio::ip::udp::socket> unicast;
    if (!failure && !(unicast = register_socket(executor, u, error))) failure = error;
    if (failure) {
      fail("unicast", *failure);
      continue;  // the multicast socket built for this NIC closes here
    }

    Fd d;
    failure =
        run_steps([&] { return d.open(); }, [&] { return non_blocking(d.get()); },
                  [&] { return reuse(d.get()); },
                  [&] { return bind_to(d.get(), nic.address, settings.data_port, nic.index); });
    std::optional<asio::ip::udp::socket> data;
    if (!failure && !(data = register_socket(executor, d, error))) failure = error;
    if (failure) {
      fail("data", *failure);
      continue;
    }

    const DiscoveryToken token = discovery_token(settings.group_id, ipv6_text(nic.address));
    out.push_back(
        NicSockets{nic.name, nic.index, nic.address, std::move(*multicast), std::move(*unicast),
                   std::make_shared<asio::ip::udp::socket>(std::move(*data)), token,
                   discovery_announcement(token, instance_id, settings.data_port), std::nullopt});
  }
  if (out.empty()) return std::nullopt;
  flog::info(kTarget, fmt::format("AutoInterface: {} NIC(s), multicast={}, discovery_port={}, "
                                  "data_port={}",
                                  out.size(), ipv6_text(group), settings.discovery_port,
                                  settings.data_port));
  return out;
}

}  // namespace bravindle::interfaces::detail
