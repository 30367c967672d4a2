// The Edge's content fetches: one digest from one peer, and a chunked blob from several holders.
// Every digest text is checked and decoded before anything is sent, so a malformed call costs
// no round trip; the fetch itself runs on the engine's runtime while the calling thread waits
// without the interpreter lock.

#include <Python.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <exception>
#include <limits>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "binding/convert.hpp"
#include "binding/pending_error.hpp"
#include "binding/ref.hpp"
#include "edge/edge_methods.hpp"
#include "edge/edge_state.hpp"
#include "edge/run_async.hpp"
#include "fenra/base/encoding.hpp"
#include "fenra/edge/blob_swarm/swarm.hpp"
#include "fenra/edge/content.hpp"
#include "fenra/edge/sends.hpp"

namespace fenra::py {

namespace {

// Passing the length keeps embedded NUL characters. Bytes that are not valid UTF-8 give null with
// the interpreter's decoding error set.
PyObject* unicode(const std::string& value) {
  return PyUnicode_FromStringAndSize(value.data(), static_cast<Py_ssize_t>(value.size()));
}

// `hex` must already be 64 bytes long. Refuses with "{what} hex parse: invalid digit found in
// string" at the first byte that is not a hexadecimal digit (a sign, a non-ASCII byte).
records::Digest32 decode_digest(const std::string& hex, std::string_view what) {
  // Sixty-four digits decode to 32 bytes, which fill the array exactly. The copy below has no
  // bound of its own, so callers must check the length first.
  records::Digest32 out{};
  try {
    const std::vector<std::uint8_t> bytes = base::hex_decode(hex);
    std::copy(bytes.begin(), bytes.end(), out.begin());
  } catch (const base::EncodingError&) {
    throw PendingError{ExcClass::kValueError,
                       std::string(what) + " hex parse: invalid digit found in string"};
  }
  return out;
}

// Clamps before the cast because a value above the signed 64-bit maximum would turn negative:
// 2**64 - 1 becomes 2**63 - 1 milliseconds, while ordinary values and 0 pass unchanged.
std::chrono::milliseconds as_duration(std::uint64_t timeout_ms) {
  constexpr auto most = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  return std::chrono::milliseconds(static_cast<std::int64_t>(std::min(timeout_ms, most)));
}

}  // namespace

// The "kind" entry tells Python which other keys to expect, so each outcome carries only the
// fields that apply to it. Returns a new reference, or null with a Python error set.
PyObject* result::content_outcome(fenra::edge::ContentOutcome&& outcome) {
  using Kind = fenra::edge::ContentOutcome::Kind;
  switch (outcome.kind) {
    case Kind::Bytes:
      return ordered_dict({"kind", "bytes"}, [&](std::size_t i) {
        return i == 0 ? PyUnicode_FromString("bytes") : bytes(outcome.bytes);
      });
    case Kind::Miss:
      return ordered_dict({"kind", "reason"}, [&](std::size_t i) {
        return i == 0 ? PyUnicode_FromString("content_miss") : unicode(outcome.miss);
      });
    case Kind::External:
      return ordered_dict({"kind", "external_uri", "external_sha256_hex"}, [&](std::size_t i) {
        if (i == 0) return PyUnicode_FromString("external");
        return unicode(i == 1 ? outcome.external_uri : outcome.external_sha256_hex);
      });
  }
  // Reached only when kind holds none of the three values handled above; setting an error here
  // keeps the null return from reaching the interpreter without an exception.
  PyErr_SetString(PyExc_SystemError, "fetch_content: unknown outcome");
  return nullptr;
}

// Fills out only after every entry has converted, so a refusal halfway leaves the caller's listing
// as it was. A null value counts as an argument not given and also leaves out untouched, while an
// empty sequence replaces it with an empty listing.
bool to_chunk_listing(std::string_view fn, std::string_view param, PyObject* value,
                      ChunkListing& out) {
  if (value == nullptr) return true;
  constexpr std::string_view kExpected = "a sequence of (str, int) tuples";
  // A str passes the sequence check too, so it is excluded by name; otherwise "ab" would be
  // reported as a bad item "a" instead of a bad argument.
  if (PyUnicode_Check(value) || !PySequence_Check(value)) {
    argument_type_error(fn, param, kExpected, value);
    return false;
  }
  const Py_ssize_t n = PySequence_Size(value);
  if (n < 0) return false;
  ChunkListing listing;
  listing.reserve(static_cast<std::size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    // The item is a new reference and must be owned here. The lookup can still fail after the size
    // was read, for instance when the sequence's own item method raises.
    Ref item = Ref::steal(PySequence_GetItem(value, i));
    if (!item) return false;
    // Only real tuples count: a two-element list such as ["ab", 1] is refused, and the error
    // describes the item, not the whole argument.
    if (!PyTuple_Check(item.get()) || PyTuple_Size(item.get()) != 2) {
      argument_type_error(fn, param, kExpected, item.get());
      return false;
    }
    std::pair<std::string, std::uint64_t> entry;
    // PyTuple_GetItem lends its references, which stay valid because item holds the tuple until
    // the end of this turn.
    if (!to_string(fn, param, PyTuple_GetItem(item.get(), 0), entry.first) ||
        !to_u64(fn, param, PyTuple_GetItem(item.get(), 1), entry.second)) {
      return false;
    }
    listing.push_back(std::move(entry));
  }
  out = std::move(listing);
  return true;
}

namespace edge_module {

ContentCalls::ContentCalls(PyObject* self) : state_(state_of(self)) {}

// Checks the digest on the calling thread, then hands the fetch to the executor and waits for its
// outcome. A miss is an ordinary outcome, not an exception.
fenra::edge::ContentOutcome ContentCalls::fetch_content(std::string peer_key_id,
                                                        std::string sha256,
                                                        std::uint64_t timeout_ms) {
  // The size counts bytes, not characters. Text of 63 characters with one two-byte character
  // therefore passes here and is refused by decode_digest.
  if (sha256.size() != 64) {
    throw PendingError{ExcClass::kValueError, "sha256 must be a 64-char hex string, got " +
                                                  std::to_string(sha256.size()) + " chars"};
  }
  const records::Digest32 digest = decode_digest(sha256, "sha256");
  const auto executor = state_->executor();
  try {
    return edge_bridge::run_async<fenra::edge::ContentOutcome>(
        *executor, [state = state_, peer = std::move(peer_key_id), digest, timeout_ms] {
          return fenra::edge::fetch_content(state->edge(), peer, digest, as_duration(timeout_ms));
        });
  } catch (const edge_bridge::BridgeDisconnected&) {
    // This handler must stay ahead of the std::exception one, so that a disconnect leaves with its
    // own type and is not reworded as a failed fetch.
    throw;
  } catch (const std::exception& e) {
    throw PendingError{ExcClass::kRuntimeError, std::string("fetch_content: ") + e.what()};
  }
}

// Decodes the blob digest and every chunk digest before submitting any work, so one bad entry at
// the end of the listing stops the whole call. The total size, the holders and an empty listing
// are passed on to the scheduler without a check here.
std::vector<std::uint8_t> ContentCalls::fetch_blob_swarm(std::string blob_sha256_hex,
                                                         ChunkListing chunks,
                                                         std::uint64_t total_size,
                                                         std::vector<std::string> holders,
                                                         std::uint64_t timeout_ms) {
  if (blob_sha256_hex.size() != 64) {
    throw PendingError{ExcClass::kValueError,
                       "blob_sha256_hex must be a 64-char hex string, got " +
                           std::to_string(blob_sha256_hex.size()) + " chars"};
  }
  const records::Digest32 blob = decode_digest(blob_sha256_hex, "blob_sha256");
  std::vector<fenra::edge::blob_swarm::ManifestEntry> manifest;
  manifest.reserve(chunks.size());
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    const std::string& hex = chunks[i].first;
    // The index in the message counts from 0, so the third entry is reported as
    // manifest_chunks[2]. A digit error from decode_digest names only "chunk_sha", without the
    // position.
    if (hex.size() != 64) {
      throw PendingError{ExcClass::kValueError, "manifest_chunks[" + std::to_string(i) +
                                                    "].sha_hex must be 64 chars, got " +
                                                    std::to_string(hex.size())};
    }
    manifest.push_back({decode_digest(hex, "chunk_sha"), chunks[i].second});
  }
  fenra::edge::blob_swarm::SwarmSettings settings;  // the defaults but the caller's per-chunk timeout
  // The limit applies to single requests; no deadline for the whole blob is set here, so a call
  // can last longer than timeout_ms.
  settings.request_timeout = as_duration(timeout_ms);
  const auto executor = state_->executor();
  try {
    // The task owns its inputs by value, and manifest and holders are moved into it, so neither
    // may be used after this point. The scheduler is built inside the task and lives only for this
    // one fetch.
    return edge_bridge::run_async<std::vector<std::uint8_t>>(
        *executor, [state = state_, settings, blob, manifest = std::move(manifest), total_size,
                    holders = std::move(holders)] {
          const fenra::edge::blob_swarm::SwarmScheduler swarm(state->edge(), settings);
          return swarm.fetch_blob(blob, manifest, total_size, holders).bytes;
        });
  } catch (const edge_bridge::BridgeDisconnected&) {
    throw;
  } catch (const std::exception& e) {
    throw PendingError{ExcClass::kRuntimeError, std::string("fetch_blob_swarm: ") + e.what()};
  }
}

}  // namespace edge_module
}  // namespace fenra::py
