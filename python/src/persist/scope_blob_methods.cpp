// The doors to the scope-blob store: symbols of scope-private records that the caller sealed
// under a community data key. The engine checks only the shapes (record id, nonce and tag
// lengths, the key reference's JSON) and keeps the bytes exactly as given; of the key reference
// only the epoch is stored. Each call opens the blob side over the engine's backend.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "fenra/base/json/reader.hpp"
#include "fenra/codecs/codec.hpp"
#include "fenra/codecs/detail/walk.hpp"
#include "fenra/federation/blob_storage.hpp"
#include "persist/engine_store.hpp"
#include "persist/group_methods.hpp"

namespace fenra::codecs {

// {"community_key_id": text, "epoch": u64} or the array of the two; other members are ignored.
template <>
inline constexpr auto fields<federation::GroupDekRef> = table<federation::GroupDekRef>(
    "GroupDekRef", required("community_key_id", &federation::GroupDekRef::community_key_id),
    required("epoch", &federation::GroupDekRef::epoch));

}  // namespace fenra::codecs

namespace fenra::py::persist_engine {

namespace {

// The argument's bytes as a fixed-size value; another length is the caller's error.
template <std::size_t N>
std::array<std::uint8_t, N> exactly(std::string_view name, const std::vector<std::uint8_t>& bytes) {
  if (bytes.size() != N) {
    throw group_invalid(std::string(name) + " must be exactly " + std::to_string(N) +
                        " bytes, got " + std::to_string(bytes.size()));
  }
  std::array<std::uint8_t, N> out{};
  std::copy(bytes.begin(), bytes.end(), out.begin());
  return out;
}

federation::GroupDekRef read_group_dek_ref(const std::string& text) {
  try {
    return codecs::detail::read_document(text, codecs::fields<federation::GroupDekRef>, false);
  } catch (const base::json::ParseError& error) {
    throw group_invalid(
        std::string(R"(group_dek_ref must be JSON {"community_key_id": str, "epoch": int}: )") +
        error.what());
  }
}

}  // namespace

void put_scope_blob(engine::EngineHandle& h, const std::vector<std::uint8_t>& record_id,
                    std::uint16_t symbol_index, const std::vector<std::uint8_t>& nonce,
                    const std::vector<std::uint8_t>& ciphertext,
                    const std::vector<std::uint8_t>& tag, const std::string& group_dek_ref_json) {
  const auto id = exactly<std::tuple_size_v<federation::ScopeRecordId>>("record_id", record_id);
  const auto seal_nonce = exactly<std::tuple_size_v<federation::ScopeBlobNonce>>("nonce", nonce);
  const auto seal_tag = exactly<std::tuple_size_v<federation::ScopeBlobTag>>("tag", tag);
  const federation::GroupDekRef key = read_group_dek_ref(group_dek_ref_json);
  engine_blob_storage(h)->put_scope_blob(id, symbol_index, seal_nonce, ciphertext, seal_tag, key);
}

std::optional<std::vector<std::vector<std::uint8_t>>> get_scope_blob(
    engine::EngineHandle& h, const std::vector<std::uint8_t>& record_id,
    std::uint16_t symbol_index) {
  const auto id = exactly<std::tuple_size_v<federation::ScopeRecordId>>("record_id", record_id);
  std::optional<federation::ScopeBlobSymbol> symbol =
      engine_blob_storage(h)->get_scope_blob(id, symbol_index);
  if (!symbol) return std::nullopt;
  std::vector<std::vector<std::uint8_t>> parts;
  parts.reserve(3);
  parts.emplace_back(symbol->nonce.begin(), symbol->nonce.end());
  parts.push_back(std::move(symbol->ciphertext));
  parts.emplace_back(symbol->tag.begin(), symbol->tag.end());
  return parts;
}

}  // namespace fenra::py::persist_engine
