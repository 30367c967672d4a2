// The Edge's short authentication string: the two keys gathered on the engine's runtime, the
// words or digits derived from them.

#include <Python.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "binding/pending_error.hpp"
#include "binding/ref.hpp"
#include "edge/edge_methods.hpp"
#include "edge/edge_state.hpp"
#include "edge/run_async.hpp"
#include "fenra/edge/sas.hpp"

namespace fenra::py::edge_module {

namespace {

// The local signer's key and the peer's from the directory, waited for without the lock.
// Each refusal keeps its class; `not_found` words the unknown peer for the asking method.
fenra::edge::SasKeys gather(const std::shared_ptr<EdgeState>& state, std::string peer_key_id,
                            std::string (*not_found)(const fenra::edge::SasKeyError&)) {
  using Kind = fenra::edge::SasKeyError::Kind;
  const auto executor = state->executor();
  try {
    GilRelease unlocked;
    return edge_bridge::run_async<fenra::edge::SasKeys>(
        *executor, [state, peer = std::move(peer_key_id)] {
          return fenra::edge::gather_sas_keys(state->edge(), peer);
        });
  } catch (const fenra::edge::SasKeyError& e) {
    switch (e.kind()) {
      case Kind::LocalSigner:
      case Kind::DirectoryLookup:
        throw PendingError{ExcClass::kRuntimeError, e.what()};
      case Kind::PeerNotFound:
        throw PendingError{ExcClass::kValueError, not_found(e)};
      case Kind::LocalKeyLength:
        throw PendingError{ExcClass::kValueError, e.what()};
    }
    throw;
  }
}

// A count out of range, as the derivation words it.
template <typename Derive>
auto derive(Derive&& fn) {
  try {
    return fn();
  } catch (const fenra::edge::SasError& e) {
    throw PendingError{ExcClass::kValueError, e.what()};
  }
}

}  // namespace

SasCalls::SasCalls(PyObject* self) : state_(state_of(self)) {}

std::vector<std::string> SasCalls::peer_sas(std::string peer_key_id, std::uint64_t words) {
  const fenra::edge::SasKeys keys =
      gather(state_, std::move(peer_key_id),
             [](const fenra::edge::SasKeyError& e) { return std::string(e.what()); });
  return derive([&] { return fenra::edge::sas_words(keys.local, keys.peer, words); });
}

std::string SasCalls::peer_sas_digits(std::string peer_key_id, std::uint64_t digits) {
  const fenra::edge::SasKeys keys =
      gather(state_, std::move(peer_key_id), [](const fenra::edge::SasKeyError& e) {
        return fenra::edge::SasError::peer_not_found(e.peer_key_id()).message();
      });
  return derive([&] { return fenra::edge::sas_digits(keys.local, keys.peer, digits); });
}

}  // namespace fenra::py::edge_module
