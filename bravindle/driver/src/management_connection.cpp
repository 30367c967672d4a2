#include "management_connection.hpp"

#include <fmt/format.h>

#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <string_view>

#include "bravindle/core/keyed_mac.hpp"
#include "bravindle/core/sync_ext.hpp"
#include "bravindle/core/token.hpp"
#include "fenra/base/log.hpp"
#include "fenra/crypto/secret.hpp"
#include "management_dispatch.hpp"

namespace bravindle::driver {
namespace {

namespace asio = boost::asio;
namespace flog = fenra::base::log;

constexpr std::string_view kChallenge = "#CHALLENGE#";
constexpr std::string_view kSha256Tag = "{sha256}";
constexpr std::string_view kWelcome = "#WELCOME#";
constexpr std::string_view kFailure = "#FAILURE#";
constexpr std::size_t kChallengeRandom = 40;

std::span<const std::uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

bool starts_with(std::span<const std::uint8_t> bytes, std::string_view prefix,
                 std::size_t at = 0) {
  return bytes.size() >= at + prefix.size() &&
         std::equal(prefix.begin(), prefix.end(), bytes.begin() + static_cast<std::ptrdiff_t>(at),
                    [](char a, std::uint8_t b) { return static_cast<std::uint8_t>(a) == b; });
}

RpcError io_error(const boost::system::error_code& ec) {
  if (ec == asio::error::eof) return RpcError{RpcError::Kind::Io, "early eof"};
  return RpcError{RpcError::Kind::Io, ec.message()};
}

RpcError authentication_failed() { return RpcError{RpcError::Kind::AuthenticationFailed, {}}; }

template <class Mac>
auto digest(Mac mac, std::span<const std::uint8_t> message) {
  mac.update(message);
  return mac.finish();
}

}  // namespace

asio::awaitable<Result<std::vector<std::uint8_t>, RpcError>> read_message(RpcStream& stream) {
  std::array<std::uint8_t, 4> header;
  boost::system::error_code ec;
  co_await asio::async_read(stream, asio::buffer(header), asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return Err{io_error(ec)};
  const auto length = static_cast<std::int32_t>(
      static_cast<std::uint32_t>(header[0]) << 24 | static_cast<std::uint32_t>(header[1]) << 16 |
      static_cast<std::uint32_t>(header[2]) << 8 | static_cast<std::uint32_t>(header[3]));
  if (length < 0) co_return Err{RpcError::invalid("large message format not supported")};
  const auto size = static_cast<std::size_t>(length);
  if (size > kRpcReadCeiling) {
    co_return Err{RpcError::invalid(
        fmt::format("message length {} exceeds ceiling {}", size, kRpcReadCeiling))};
  }
  std::vector<std::uint8_t> payload(size);
  if (size != 0) {
    co_await asio::async_read(stream, asio::buffer(payload),
                              asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return Err{io_error(ec)};
  }
  co_return payload;
}

asio::awaitable<std::optional<RpcError>> write_message(RpcStream& stream,
                                                       std::span<const std::uint8_t> bytes) {
  if (bytes.size() > kRpcWriteCeiling) {
    co_return RpcError::invalid(fmt::format("message too large: {} bytes exceeds ceiling {}",
                                            bytes.size(), kRpcWriteCeiling));
  }
  const auto n = static_cast<std::uint32_t>(bytes.size());
  const std::array<std::uint8_t, 4> header{static_cast<std::uint8_t>(n >> 24),
                                           static_cast<std::uint8_t>(n >> 16),
                                           static_cast<std::uint8_t>(n >> 8),
                                           static_cast<std::uint8_t>(n)};
  boost::system::error_code ec;
  const std::array<asio::const_buffer, 2> pieces{asio::buffer(header),
                                                 asio::buffer(bytes.data(), bytes.size())};
  co_await asio::async_write(stream, pieces, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return io_error(ec);
  co_return std::nullopt;
}

std::uint64_t sum_entry_counters(interfaces::AutoInterfaceRegistry& peers) {
  std::lock_guard lock(peers.mutex);
  std::uint64_t sum = 0;
  for (const auto& watch : peers.watches) {
    if (watch) sum += watch->load(std::memory_order_acquire);
  }
  return sum;
}

asio::awaitable<std::optional<RpcError>> issue_challenge(RpcStream& stream,
                                                         std::span<const std::uint8_t, 32> key) {
  std::vector<std::uint8_t> challenge(kChallenge.begin(), kChallenge.end());
  challenge.insert(challenge.end(), kSha256Tag.begin(), kSha256Tag.end());
  challenge.resize(challenge.size() + kChallengeRandom);
  secure_random(std::span(challenge).last(kChallengeRandom));
  if (auto e = co_await write_message(stream, challenge)) co_return e;
  auto answer = co_await read_message(stream);
  if (!answer.ok()) co_return std::move(answer).error();
  const auto signed_part = std::span<const std::uint8_t>(challenge).subspan(kChallenge.size());
  const auto& got = answer.value();
  bool match = false;
  if (got.size() == 16) {
    match = constant_time_equal(digest(hmac_md5_keyed(key), signed_part), got);
  } else if (got.size() == kSha256Tag.size() + 32 && starts_with(got, kSha256Tag)) {
    match = constant_time_equal(digest(hmac_sha256_keyed(key), signed_part),
                                std::span(got).subspan(kSha256Tag.size()));
  }
  if (match) co_return co_await write_message(stream, bytes_of(kWelcome));
  if (auto e = co_await write_message(stream, bytes_of(kFailure))) co_return e;
  co_return authentication_failed();
}

asio::awaitable<std::optional<RpcError>> answer_challenge(RpcStream& stream,
                                                          std::span<const std::uint8_t, 32> key) {
  auto message = co_await read_message(stream);
  if (!message.ok()) co_return std::move(message).error();
  const auto& challenge = message.value();
  if (!starts_with(challenge, kChallenge)) {
    co_return RpcError::invalid("missing #CHALLENGE# prefix");
  }
  const auto signed_part = std::span<const std::uint8_t>(challenge).subspan(kChallenge.size());
  std::vector<std::uint8_t> answer;
  if (starts_with(challenge, kSha256Tag, kChallenge.size())) {
    answer.assign(kSha256Tag.begin(), kSha256Tag.end());
    const auto mac = digest(hmac_sha256_keyed(key), signed_part);
    answer.insert(answer.end(), mac.begin(), mac.end());
  } else {
    // Any other tag, or none, is answered in the older form: the bare HMAC-MD5.
    const auto mac = digest(hmac_md5_keyed(key), signed_part);
    answer.assign(mac.begin(), mac.end());
  }
  if (auto e = co_await write_message(stream, answer)) co_return e;
  auto welcome = co_await read_message(stream);
  if (!welcome.ok()) co_return std::move(welcome).error();
  const auto& w = welcome.value();
  if (w.size() != kWelcome.size() || !starts_with(w, kWelcome)) co_return authentication_failed();
  co_return std::nullopt;
}

namespace {

asio::awaitable<std::optional<RpcError>> serve(RpcStream& stream, const RpcShared& shared) {
  if (auto e = co_await issue_challenge(stream, shared.key)) co_return e;
  if (auto e = co_await answer_challenge(stream, shared.key)) co_return e;
  auto message = co_await read_message(stream);
  if (!message.ok()) co_return std::move(message).error();
  auto decoded = decode_request(message.value());
  if (!decoded.ok()) co_return std::move(decoded).error();
  const auto& [request, encoding] = decoded.value();
  flog::debug(kRpcTarget, fmt::format("RPC request: {} ({})", request.debug(),
                                      request_encoding_name(encoding)));
  Result<std::vector<std::uint8_t>, RpcError> answer = Err{RpcError::invalid("")};
  {
    // Held for the dispatch alone, never across a suspension.
    auto lock = lock_recovering(shared.node->core_mutex);
    const std::uint64_t peer_sum = shared.auto_peers ? sum_entry_counters(*shared.auto_peers) : 0;
    answer = dispatch_request(request, shared.node->core, ClockOrigin{shared.clock_origin},
                              *shared.live, *shared.registry, peer_sum, shared.storage_path,
                              encoding, *shared.known);
  }
  if (!answer.ok()) co_return std::move(answer).error();
  co_return co_await write_message(stream, answer.value());
}

}  // namespace

asio::awaitable<void> handle_connection(RpcStream stream, RpcShared shared) {
  std::optional<RpcError> failure;
  try {
    failure = co_await serve(stream, shared);
  } catch (const boost::system::system_error& e) {
    failure = io_error(e.code());
  } catch (const std::exception& e) {
    // Nothing may leave a connection's task: it would end the runtime thread that ran it.
    failure = RpcError::invalid(e.what());
  }
  if (failure) flog::debug(kRpcTarget, fmt::format("RPC connection error: {}", failure->display()));
  boost::system::error_code ignored;
  stream.close(ignored);
  fenra::crypto::secure_wipe(shared.key.data(), shared.key.size());
}

}  // namespace bravindle::driver
