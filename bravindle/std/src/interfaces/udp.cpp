#include "bravindle/std/udp.hpp"

#include <fmt/format.h>
#include <netdb.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <array>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <random>
#include <thread>

#include "async_wait.hpp"
#include "fenra/base/log.hpp"
#include "socket_address.hpp"

namespace bravindle::interfaces {

struct LookupResult {
  std::size_t index = 0;
  ResolveResult result;
};

struct UdpState {
  std::string name;
  // A socket the node's loop serves is opened on a context of its own that nothing runs: the
  // shared runtime's threads are not woken by its datagrams. Outlives the socket.
  std::unique_ptr<boost::asio::io_context> own_context;
  boost::asio::ip::udp::socket socket;
  std::vector<UdpTargetSpec> targets;
  // The socket form of each fixed target, made once rather than parsed from its text per frame;
  // empty for a named one, whose address changes with its lookups.
  std::vector<std::optional<boost::asio::ip::udp::endpoint>> fixed_endpoints;
  bool receive = false;
  ResolvePolicy policy;
  // The task's channels; empty for a socket the node's loop serves.
  IncomingSender incoming;
  OutgoingReceiver outgoing;
  std::shared_ptr<InterfaceStatus> status;
  Sender<LookupResult> lookup_tx;
  Receiver<LookupResult> lookup_rx;
  bool v6 = false;
};

namespace {

namespace asio = boost::asio;
namespace flog = fenra::base::log;
using asio::ip::udp;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kTarget = "bravindle_std::interfaces::udp";

// Frames sent or datagrams taken in one turn before the strand is yielded to other tasks.
constexpr std::size_t kUdpBatch = 64;

// Requested socket receive buffer (Linux doubles it for its bookkeeping): several thousand
// full-size datagrams. The kernel's queue is the only one in front of a loop that serves the
// socket itself, so it holds what arrives while that loop is off the processor for a while.
constexpr int kUdpSocketReceiveBytes = 4 << 20;

bool log_count(std::uint64_t n) { return n < 4 || (n & (n - 1)) == 0; }

// The lookup runs on a thread of its own (the system resolver blocks) and only sends its result
// back; the target's state stays with the task.
void start_lookup(UdpState& s, std::size_t index, const ForwardTarget& target) {
  std::thread([resolver = s.policy.resolver, host = target.host, port = target.port, index,
               results = s.lookup_tx]() mutable {
    LookupResult r{index, resolver(host, port)};
    (void)results.send_blocking(std::move(r));
  }).detach();
}

void request_lookup(UdpState& s, std::size_t index) {
  auto& target = std::get<ForwardTarget>(s.targets[index]);
  if (begin_resolution(target, s.policy, Clock::now())) start_lookup(s, index, target);
}

// Datagrams taken from the kernel in one recvmmsg. The buffers live on the heap with the
// task: kUdpBatch of them would not sit well in a coroutine frame.
struct ReceiveBatch {
  std::vector<std::array<std::uint8_t, kUdpReceiveBuffer>> buffers =
      std::vector<std::array<std::uint8_t, kUdpReceiveBuffer>>(kUdpBatch);
  std::array<iovec, kUdpBatch> iov{};
  std::array<mmsghdr, kUdpBatch> msgs{};
  // The frames of the batch on their way to the node; the vector is kept from batch to batch.
  std::vector<Frame> frames;
};

struct Received {
  std::size_t count = 0;
  boost::system::error_code error;
  bool would_block = false;
};

// Takes what the kernel holds, up to kUdpBatch datagrams, in one system call. A receive error
// (an ICMP refusal reported on the socket, say) comes back alone: recvmmsg reports it on the
// call after the datagrams that preceded it.
Received receive_now(udp::socket& socket, ReceiveBatch& batch, std::size_t max = kUdpBatch) {
  max = std::min(max, kUdpBatch);
  for (std::size_t i = 0; i < max; ++i) {
    batch.iov[i].iov_base = batch.buffers[i].data();
    batch.iov[i].iov_len = batch.buffers[i].size();
    batch.msgs[i] = {};
    batch.msgs[i].msg_hdr.msg_iov = &batch.iov[i];
    batch.msgs[i].msg_hdr.msg_iovlen = 1;
  }
  const int r = ::recvmmsg(socket.native_handle(), batch.msgs.data(), static_cast<unsigned>(max),
                           MSG_DONTWAIT, nullptr);
  if (r >= 0) return {static_cast<std::size_t>(r), {}, r == 0};
  const int err = errno;
  if (err == EAGAIN || err == EWOULDBLOCK) return {0, {}, true};
  if (err == EINTR) return {};
  return {0, boost::system::error_code(err, boost::system::system_category()), false};
}

void send_frame(UdpState& s, const std::vector<std::uint8_t>& bytes, std::uint64_t& dropped) {
  if (s.targets.empty()) {
    ++dropped;
    if (log_count(dropped)) {
      flog::warn(kTarget, fmt::format("UDP {} has no forward address; dropping outgoing packet "
                                      "(#{} so far)",
                                      s.name, dropped));
    }
    return;
  }
  for (std::size_t i = 0; i < s.targets.size(); ++i) {
    const SocketAddress* to = nullptr;
    udp::endpoint endpoint;
    if (const auto* fixed = std::get_if<SocketAddress>(&s.targets[i])) {
      to = fixed;
      endpoint = *s.fixed_endpoints[i];
    } else {
      request_lookup(s, i);
      const auto& named = std::get<ForwardTarget>(s.targets[i]);
      if (!named.current) {
        flog::warn(kTarget, fmt::format("UDP {} dropping packet for {}:{}: hostname not resolved "
                                        "yet",
                                        s.name, named.host, named.port));
        continue;
      }
      to = &*named.current;
      endpoint = detail::to_endpoint<udp>(*to);
    }
    boost::system::error_code ec;
    s.socket.send_to(asio::buffer(bytes), endpoint, 0, ec);
    if (ec) {
      flog::warn(kTarget, fmt::format("UDP {} send error to {}: {}", s.name,
                                      socket_address_text(*to), ec.message()));
    } else {
      s.status->tx_bytes.fetch_add(bytes.size(), std::memory_order_relaxed);
    }
  }
}

// Counts and logs a receive error; from the second in a row, how long the socket rests before
// it is read again.
std::optional<std::chrono::milliseconds> receive_error(const UdpState& s,
                                                       const boost::system::error_code& error,
                                                       std::uint64_t& errors) {
  ++errors;
  if (log_count(errors)) {
    flog::warn(kTarget, fmt::format("UDP {} recv error (#{} in a row, continuing): {}", s.name,
                                    errors, error.message()));
  }
  if (errors < 2) return std::nullopt;
  return std::chrono::milliseconds(std::min<std::uint64_t>(errors * 10, 1000));
}

// Counts a receive error and backs off when they repeat; false when the task must end.
asio::awaitable<bool> receive_failed(UdpState& s, const boost::system::error_code& error,
                                     std::uint64_t& errors) {
  if (error == asio::error::operation_aborted) co_return false;
  if (const auto wait = receive_error(s, error, errors)) {
    if (!co_await detail::sleep_for(*wait)) co_return false;
  }
  co_return true;
}

// Appends the batch's datagrams to `frames` as the node takes them (none when the interface does
// not receive) and counts their bytes. A datagram longer than the receive buffer reached it cut:
// it is dropped and counted, since a cut frame would only fail further in at a cost.
void take_datagrams(UdpState& s, const ReceiveBatch& batch, std::size_t count,
                    std::vector<Frame>& frames) {
  if (!s.receive) return;
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t n = batch.msgs[i].msg_len;
    if (n == 0) continue;
    if ((batch.msgs[i].msg_hdr.msg_flags & MSG_TRUNC) != 0) {
      s.status->oversize_drops.fetch_add(1, std::memory_order_relaxed);
      flog::debug(kTarget, fmt::format("UDP {}: datagram exceeds HW_MTU, discarded", s.name));
      continue;
    }
    s.status->rx_bytes.fetch_add(n, std::memory_order_relaxed);
    const auto& buffer = batch.buffers[i];
    frames.emplace_back(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(n));
  }
}

void apply_lookups(UdpState& s) {
  std::optional<LookupResult> r;
  while (s.lookup_rx.try_recv(r) == Receiver<LookupResult>::Poll::Item) {
    apply_forward_resolution(s.name, std::get<ForwardTarget>(s.targets[r->index]), r->result, s.v6,
                             Clock::now());
    r.reset();
  }
}

// Hands the received datagrams on to the node, a batch under one lock and one wake-up of the
// node; false when the task must end.
asio::awaitable<bool> deliver(UdpState& s, ReceiveBatch& batch, std::size_t count) {
  if (!s.receive) co_return true;
  batch.frames.clear();
  take_datagrams(s, batch, count, batch.frames);
  std::size_t next = 0;
  while (next < batch.frames.size()) {
    const SendStatus sent = s.incoming.try_send_batch(batch.frames, next);
    if (sent == SendStatus::Sent) co_return true;
    if (sent == SendStatus::Closed) {
      flog::debug(kTarget, fmt::format("UDP {} incoming channel closed", s.name));
      co_return false;
    }
    // Full: the datagrams wait here, and the socket meanwhile, until the node takes a frame.
    co_await detail::wait_for_channel(s.incoming,
                                      [](bool gone, bool room) { return gone || room; });
  }
  co_return true;
}

// Sends a batch of frames. To one fixed address the whole batch goes in one sendmmsg (one system
// call where a loop of send_to makes one per frame); otherwise, and for what a batch did not
// take, frame by frame with the same diagnostics.
void send_frames(UdpState& s, std::span<OutgoingFrame> frames, std::uint64_t& dropped) {
  if (frames.empty()) return;
  // With several targets each frame goes to every target before the next frame, as one by one.
  const bool one_fixed =
      s.targets.size() == 1 && std::holds_alternative<SocketAddress>(s.targets.front());
  if (!one_fixed || frames.size() == 1) {
    for (const auto& f : frames) send_frame(s, f.bytes, dropped);
    return;
  }
  std::array<iovec, kUdpBatch> iov{};
  std::array<mmsghdr, kUdpBatch> msgs{};
  for (std::size_t t = 0; t < s.targets.size(); ++t) {
    const auto& target = s.targets[t];
    const udp::endpoint& to = *s.fixed_endpoints[t];
    const std::size_t n = std::min(frames.size(), kUdpBatch);
    for (std::size_t i = 0; i < n; ++i) {
      iov[i].iov_base = frames[i].bytes.data();
      iov[i].iov_len = frames[i].bytes.size();
      msgs[i] = {};
      msgs[i].msg_hdr.msg_name = const_cast<void*>(static_cast<const void*>(to.data()));
      msgs[i].msg_hdr.msg_namelen = static_cast<socklen_t>(to.size());
      msgs[i].msg_hdr.msg_iov = &iov[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
    }
    std::size_t sent = 0;
    while (sent < n) {
      const int r = ::sendmmsg(s.socket.native_handle(), msgs.data() + sent,
                               static_cast<unsigned>(n - sent), MSG_DONTWAIT);
      if (r <= 0) break;
      for (std::size_t i = sent; i < sent + static_cast<std::size_t>(r); ++i) {
        s.status->tx_bytes.fetch_add(frames[i].bytes.size(), std::memory_order_relaxed);
      }
      sent += static_cast<std::size_t>(r);
    }
    // What the batch did not take goes one by one, so its error is logged as for any frame.
    for (std::size_t i = sent; i < n; ++i) {
      boost::system::error_code ec;
      s.socket.send_to(asio::buffer(frames[i].bytes), to, 0, ec);
      if (ec) {
        flog::warn(kTarget,
                   fmt::format("UDP {} send error to {}: {}", s.name,
                               socket_address_text(std::get<SocketAddress>(target)), ec.message()));
      } else {
        s.status->tx_bytes.fetch_add(frames[i].bytes.size(), std::memory_order_relaxed);
      }
    }
  }
}

// Waits until the socket is readable (readiness, not a receive: a receive completing while
// another source woke the task would lose its datagram) or fails, an outgoing frame or the
// channel's closure is there, or a lookup result arrived; gives the socket's error, if any. One
// timer that every source expires, in place of an awaitable group: the group's cancelled losers end
// in exceptions, which at a wake-up per few datagrams cost more than the datagrams.
asio::awaitable<boost::system::error_code> wait_any(UdpState& s) {
  using TimePoint = asio::steady_timer::time_point;
  auto executor = co_await asio::this_coro::executor;
  auto timer = std::make_shared<asio::steady_timer>(executor, TimePoint::max());
  auto socket_error = std::make_shared<boost::system::error_code>();
  const auto wake = [timer, executor] {
    asio::post(executor, [timer] { timer->expires_at(TimePoint::min()); });
  };
  const auto out_id =
      s.outgoing.add_waiter([](bool item, bool closed) { return item || closed; }, wake);
  if (!out_id) co_return boost::system::error_code{};
  const auto lookup_id = s.lookup_rx.add_waiter([](bool item, bool) { return item; }, wake);
  if (!lookup_id) {
    s.outgoing.remove_waiter(*out_id);
    co_return boost::system::error_code{};
  }
  // Runs on the socket's strand, as this task does.
  s.socket.async_wait(udp::socket::wait_read,
                      [timer, socket_error](const boost::system::error_code& ec) {
                        if (ec != asio::error::operation_aborted) *socket_error = ec;
                        timer->expires_at(TimePoint::min());
                      });
  boost::system::error_code ec;
  co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, ec));
  s.outgoing.remove_waiter(*out_id);
  s.lookup_rx.remove_waiter(*lookup_id);
  // A socket wait still pending is withdrawn (its handler sees the abort and only touches this
  // wait's own timer), so waits do not pile up on the socket.
  boost::system::error_code ignored;
  s.socket.cancel(ignored);
  co_return *socket_error;
}

asio::awaitable<void> run_udp(std::shared_ptr<UdpState> sp) {
  UdpState& s = *sp;
  for (std::size_t i = 0; i < s.targets.size(); ++i) {
    if (std::holds_alternative<ForwardTarget>(s.targets[i])) request_lookup(s, i);
  }
  ReceiveBatch batch;
  batch.frames.reserve(kUdpBatch);
  std::uint64_t errors = 0;
  std::uint64_t dropped = 0;
  std::vector<OutgoingFrame> outbound;
  outbound.reserve(kUdpBatch);
  std::minstd_rand pick(std::random_device{}());
  for (;;) {
    // Work that is already waiting is done without the three-way wait below, whose set-up
    // (timers, waiters, a cancellation group) costs more than a datagram: frames queued by the
    // node and datagrams queued by the kernel go in batches, then the strand is yielded.
    // The sources take turns from a random first one, so neither direction starves the other.
    std::size_t done = 0;
    const bool outbound_first = (pick() & 1) != 0;
    for (int turn = 0; turn < 2; ++turn) {
      if ((turn == 0) == outbound_first) {
        outbound.clear();
        if (s.outgoing.try_recv_batch(outbound, kUdpBatch) == OutgoingReceiver::Poll::Closed) {
          flog::debug(kTarget, fmt::format("UDP {} outgoing channel closed", s.name));
          co_return;
        }
        send_frames(s, outbound, dropped);
        done += outbound.size();
      } else {
        const Received got = receive_now(s.socket, batch);
        if (got.would_block) continue;
        ++done;
        if (got.error) {
          if (!co_await receive_failed(s, got.error, errors)) co_return;
          continue;
        }
        errors = 0;
        if (!co_await deliver(s, batch, got.count)) co_return;
      }
    }
    apply_lookups(s);
    if (done > 0) {
      co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
      continue;
    }
    if (const auto wait_error = co_await wait_any(s)) {
      if (!co_await receive_failed(s, wait_error, errors)) co_return;
    }
  }
}

}  // namespace

struct UdpPort::Batch : ReceiveBatch {};

UdpPort::UdpPort(std::shared_ptr<UdpState> state)
    : state_(std::move(state)), batch_(std::make_unique<Batch>()) {
  outbound_.resize(kUdpBatch);
  for (std::size_t i = 0; i < state_->targets.size(); ++i) {
    if (std::holds_alternative<ForwardTarget>(state_->targets[i])) request_lookup(*state_, i);
  }
}

UdpPort::~UdpPort() = default;

int UdpPort::fd() const { return state_->socket.native_handle(); }

bool UdpPort::receive(std::vector<Frame>& frames, std::size_t max) {
  if (rest_until_) {
    if (Clock::now() < *rest_until_) return false;
    rest_until_.reset();
  }
  max = std::min(max, kUdpBatch);
  const Received got = receive_now(state_->socket, *batch_, max);
  if (got.would_block) return false;
  if (got.error) {
    if (const auto wait = receive_error(*state_, got.error, errors_))
      rest_until_ = Clock::now() + *wait;
    return true;
  }
  errors_ = 0;
  take_datagrams(*state_, *batch_, got.count, frames);
  return got.count == max;
}

std::optional<Clock::time_point> UdpPort::resting_until() const { return rest_until_; }

void UdpPort::send(std::span<const std::uint8_t> frame) {
  outbound_[pending_].bytes.assign(frame.begin(), frame.end());
  if (++pending_ == outbound_.size()) flush();
}

void UdpPort::flush() {
  if (pending_ == 0) return;
  apply_lookups(*state_);
  send_frames(*state_, std::span(outbound_.data(), pending_), dropped_);
  pending_ = 0;
}

std::string socket_address_text(const SocketAddress& a) {
  if (!a.v6) return fmt::format("{}:{}", a.ip, a.port);
  if (a.scope_id != 0) return fmt::format("[{}%{}]:{}", a.ip, a.scope_id, a.port);
  return fmt::format("[{}]:{}", a.ip, a.port);
}

std::optional<SocketAddress> parse_socket_address(std::string_view text) {
  std::string_view host;
  std::string_view port_text;
  if (!text.empty() && text.front() == '[') {
    const auto close = text.find(']');
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') {
      return std::nullopt;
    }
    host = text.substr(1, close - 1);
    port_text = text.substr(close + 2);
  } else {
    const auto colon = text.find(':');
    if (colon == std::string_view::npos || text.find(':', colon + 1) != std::string_view::npos) {
      return std::nullopt;
    }
    host = text.substr(0, colon);
    port_text = text.substr(colon + 1);
  }
  if (port_text.empty() || port_text.size() > 5) return std::nullopt;
  std::uint32_t port = 0;
  for (const char c : port_text) {
    if (c < '0' || c > '9') return std::nullopt;
    port = port * 10 + static_cast<std::uint32_t>(c - '0');
  }
  if (port > 65535) return std::nullopt;
  const bool bracketed = !text.empty() && text.front() == '[';
  boost::system::error_code ec;
  const auto address = asio::ip::make_address(std::string(host), ec);
  if (ec || address.is_v6() != bracketed) return std::nullopt;
  SocketAddress out;
  out.v6 = address.is_v6();
  out.ip = address.to_string();
  out.port = static_cast<std::uint16_t>(port);
  if (out.v6) {
    out.scope_id = static_cast<std::uint32_t>(address.to_v6().scope_id());
    const auto pct = out.ip.find('%');
    if (pct != std::string::npos) out.ip.resize(pct);
  }
  return out;
}

ResolveResult system_resolve(const std::string& host, std::uint16_t port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* list = nullptr;
  const std::string service = std::to_string(port);
  const int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &list);
  if (rc != 0) {
    return IoFailure{std::make_error_code(std::errc::host_unreachable),
                     fmt::format("failed to lookup address information: {}", ::gai_strerror(rc))};
  }
  std::vector<SocketAddress> out;
  for (const addrinfo* it = list; it != nullptr; it = it->ai_next) {
    if (const auto a = detail::from_sockaddr(it->ai_addr)) out.push_back(*a);
  }
  ::freeaddrinfo(list);
  return out;
}

bool resolution_due(const ForwardTarget& t, const ResolvePolicy& policy, Clock::time_point now) {
  if (t.in_flight) return false;
  const bool retry_ok = !t.last_attempt || now - *t.last_attempt >= policy.retry;
  const bool refresh_ok = !t.last_success || now - *t.last_success >= policy.refresh;
  return retry_ok && refresh_ok;
}

bool begin_resolution(ForwardTarget& t, const ResolvePolicy& policy, Clock::time_point now) {
  if (!resolution_due(t, policy, now)) return false;
  t.in_flight = true;
  t.last_attempt = now;
  return true;
}

std::string last_known_suffix(const ForwardTarget& t) {
  if (!t.current) return {};
  return fmt::format("; keeping last-known address {}", socket_address_text(*t.current));
}

void apply_forward_resolution(std::string_view name, ForwardTarget& t, const ResolveResult& result,
                              bool prefer_ipv6, Clock::time_point now) {
  t.in_flight = false;
  if (const auto* failure = std::get_if<IoFailure>(&result)) {
    flog::warn(kTarget, fmt::format("UDP {} cannot resolve forward {}:{}: {}{}", name, t.host,
                                    t.port, failure->text, last_known_suffix(t)));
    return;
  }
  const auto& addresses = std::get<std::vector<SocketAddress>>(result);
  if (addresses.empty()) {
    flog::warn(kTarget, fmt::format("UDP {} forward {}:{} resolved to no addresses{}", name, t.host,
                                    t.port, last_known_suffix(t)));
    return;
  }
  const SocketAddress* chosen = &addresses.front();
  for (const auto& a : addresses) {
    if (a.v6 == prefer_ipv6) {
      chosen = &a;
      break;
    }
  }
  t.last_success = now;
  if (!t.current || *t.current != *chosen) {
    flog::info(kTarget, fmt::format("UDP {} forward {}:{} resolved to {}", name, t.host, t.port,
                                    socket_address_text(*chosen)));
  }
  t.current = *chosen;
}

InterfaceHandle spawn_udp_interface(asio::io_context& io, UdpInterfaceInputs in) {
  if (!in.receive && in.targets.empty()) {
    throw NodeStartError::io(
        "UDP interface that does not receive needs at least one forward "
        "address");
  }
  auto strand = asio::make_strand(io);
  auto own_context = in.in_node_loop ? std::make_unique<asio::io_context>() : nullptr;
  udp::socket socket = own_context ? udp::socket(*own_context) : udp::socket(strand);
  const auto endpoint = detail::to_endpoint<udp>(in.bind);
  boost::system::error_code ec;
  socket.open(endpoint.protocol(), ec);
  if (!ec) socket.set_option(asio::socket_base::broadcast(true), ec);
  if (!ec) {
    // A burst the node cannot take at once waits in the kernel rather than being dropped
    // there; the kernel caps the size at its own limit, and a refusal leaves its default.
    boost::system::error_code ignored;
    socket.set_option(asio::socket_base::receive_buffer_size(kUdpSocketReceiveBytes), ignored);
  }
  if (!ec) socket.bind(endpoint, ec);
  if (!ec) socket.non_blocking(true, ec);
  if (ec) {
    const std::string text = ec.message();
    socket.close(ec);
    throw NodeStartError::io(text);
  }
  auto status = std::make_shared<InterfaceStatus>(true);
  const std::size_t lookup_capacity = std::max<std::size_t>(in.targets.size(), 1);
  auto [lookup_tx, lookup_rx] = make_channel<LookupResult>(lookup_capacity);
  std::vector<std::optional<udp::endpoint>> fixed_endpoints;
  for (const auto& target : in.targets) {
    const auto* fixed = std::get_if<SocketAddress>(&target);
    fixed_endpoints.push_back(fixed ? std::optional(detail::to_endpoint<udp>(*fixed))
                                    : std::nullopt);
  }
  const bool v6 = socket.local_endpoint().address().is_v6();
  auto state = std::make_shared<UdpState>(UdpState{
      in.name, std::move(own_context), std::move(socket), std::move(in.targets),
      std::move(fixed_endpoints), in.receive, std::move(in.policy), {}, {}, status,
      std::move(lookup_tx), std::move(lookup_rx), v6});
  InterfaceHandle handle;
  handle.id = in.id;
  handle.name = in.name;
  handle.kind = kKindUdp;
  handle.status = std::move(status);
  if (in.in_node_loop) {
    handle.port = std::make_shared<UdpPort>(std::move(state));
    return handle;
  }
  auto channels = make_channel_pair(kUdpQueueCapacity);
  state->incoming = std::move(channels.incoming_tx);
  state->outgoing = std::move(channels.outgoing_rx);
  handle.outgoing = std::move(channels.outgoing_tx);
  handle.incoming = std::move(channels.incoming_rx);
  const std::string name = in.name;
  asio::co_spawn(strand, run_udp(state), [name](std::exception_ptr e) {
    if (!e) return;
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& err) {
      flog::error(kTarget, fmt::format("{}: task failed: {}", name, err.what()));
    }
  });
  return handle;
}

}  // namespace bravindle::interfaces
