// fuzz-links: bravindle::driver
// fuzz-includes: bravindle/driver/src
// Feeds arbitrary bytes to the management socket's readers. As a request message: a pickle
// through the reader that builds only values, anything else as MessagePack; two decodings
// agree, the form follows the first byte, a pickle failure is reported only for a pickle, and
// every text the decoder gives starts as its kind says. As what a peer sends on a connection:
// the message reader takes messages until the stream ends or a header is refused, never one
// above its ceiling; the node's answer to the peer's challenge and its check of the peer's
// answer end in success or one of their own errors, and the check welcomes no answer to a
// challenge the peer has not seen.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/write.hpp>

#include "bravindle/driver/management_request.hpp"
#include "management_connection.hpp"

namespace {

namespace asio = boost::asio;
using namespace bravindle::driver;

void check(bool ok) {
  if (!ok) std::abort();
}

constexpr std::array<std::uint8_t, 32> kKey = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16,
                                               17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32};

bool framing_text(const RpcError& e) {
  if (e.kind == RpcError::Kind::Io) return e.text == "early eof";
  return e.kind == RpcError::Kind::InvalidMessage &&
         (e.text == "large message format not supported" ||
          e.text.starts_with("message length "));
}

// Messages until the stream ends: the bytes read never exceed what was sent.
asio::awaitable<void> read_all(RpcStream& s, std::size_t sent) {
  std::size_t consumed = 0;
  for (;;) {
    auto m = co_await read_message(s);
    if (!m.ok()) {
      check(framing_text(m.error()));
      co_return;
    }
    check(m.value().size() <= kRpcReadCeiling);
    consumed += 4 + m.value().size();
    check(consumed <= sent);
  }
}

asio::awaitable<void> answer(RpcStream& s) {
  auto e = co_await answer_challenge(s, kKey);
  check(!e || framing_text(*e) || e->kind == RpcError::Kind::AuthenticationFailed ||
        e->text == "missing #CHALLENGE# prefix" || e->kind == RpcError::Kind::Io);
}

// The challenge is fresh random bytes the input cannot have answered.
asio::awaitable<void> challenge(RpcStream& s) {
  auto e = co_await issue_challenge(s, kKey);
  check(e.has_value());
  check(framing_text(*e) || e->kind == RpcError::Kind::AuthenticationFailed ||
        e->kind == RpcError::Kind::Io);
}

enum class Role { Reader, Answerer, Challenger };

// Runs one role on one end of a socket pair whose other end has sent `in` and closed.
void over_stream(std::span<const std::uint8_t> in, Role role) {
  asio::io_context io;
  RpcStream server(io), peer(io);
  asio::local::connect_pair(server, peer);
  asio::write(peer, asio::buffer(in.data(), in.size()));
  peer.shutdown(asio::socket_base::shutdown_send);
  switch (role) {
    case Role::Reader:
      asio::co_spawn(io, read_all(server, in.size()), asio::detached);
      break;
    case Role::Answerer:
      asio::co_spawn(io, answer(server), asio::detached);
      break;
    case Role::Challenger:
      asio::co_spawn(io, challenge(server), asio::detached);
      break;
  }
  io.run();
}

void decode(std::span<const std::uint8_t> in) {
  const bool pickle = !in.empty() && in[0] == 0x80;
  const auto a = decode_request(in);
  const auto b = decode_request(in);
  check(a.ok() == b.ok());
  if (a.ok()) {
    check(a.value() == b.value());
    check((a.value().second == RequestEncoding::Pickle) == pickle);
    check(!a.value().first.debug().empty());
  } else {
    check(a.error() == b.error());
    const RpcError& e = a.error();
    check(e.kind == (pickle && e.kind == RpcError::Kind::Pickle ? RpcError::Kind::Pickle
                                                                : RpcError::Kind::InvalidMessage));
    if (e.kind == RpcError::Kind::Pickle) check(e.text.starts_with("deserialize: "));
  }
  if (pickle) {
    const auto p = read_pickle(in);
    check(p.ok() || p.error().starts_with("deserialize: "));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> in(data, size);
  decode(in);
  // The peer's bytes are written before the node side runs: keep them within what a socket
  // pair buffers.
  if (size > 65536) return 0;
  over_stream(in, Role::Reader);
  over_stream(in, Role::Answerer);
  over_stream(in, Role::Challenger);
  return 0;
}
