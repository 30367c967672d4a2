/*
 * Keeps two reverse indexes over the attestations: from a referenced attestation id, and from a
 * content key, to the ids of the rows that cite it. Filing and dropping derive their keys from the
 * row through the same helpers, so a row must be dropped with the envelope it was filed with.
 * Lookups fold a hash with content_key_of and pass it to rows_filed_under, which turns ids back
 * into rows.
 */
#include "directory/attestation_citations.hpp"

#include <algorithm>
#include <cctype>

#include "directory/lists.hpp"
#include "fenra/federation/blob/key_plane.hpp"

namespace fenra::store::memory {

namespace {

namespace json = base::json;

// Folds A to Z only, whatever the locale; other bytes pass unchanged.
std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Null when the envelope is no object or the member is absent or not a string. The pointer leads
// into `row` and lives no longer than it.
const std::string* reference_of(const records::Attestation& row) {
  const json::Value& envelope = row.attestation_envelope;
  const json::Value* reference =
      envelope.is_object() ? envelope.find("references_attestation_id") : nullptr;
  return reference != nullptr && reference->is_string() ? &reference->as_string() : nullptr;
}

// Takes null so that a find result can be passed straight in. Both letter cases are accepted;
// callers fold afterwards.
bool is_hex_64(const json::Value* value) {
  if (value == nullptr || !value->is_string() || value->as_string().size() != 64) return false;
  const std::string& text = value->as_string();
  return std::all_of(text.begin(), text.end(),
                     [](unsigned char c) { return std::isxdigit(c) != 0; });
}

// Whether a pointer's key plane reads well: a malformed one indexes under no content.
bool pointer_reads_well(const json::Value& pointer) {
  std::optional<federation::blob::KeyPlane> none;
  return !federation::blob::check_key_plane_pointer(pointer, std::string_view(), none);
}

// May return the same key twice, which the sets in the index absorb. Strings in evidence_refs are
// taken whatever their form, while pointers must pass the tests in `visit`.
std::vector<std::string> content_keys(const records::Attestation& row) {
  std::vector<std::string> keys;
  const json::Value& envelope = row.attestation_envelope;
  if (!envelope.is_object()) return keys;
  const json::Object& members = envelope.as_object();
  if (const json::Value* refs = members.find("evidence_refs"); refs != nullptr && refs->is_array()) {
    for (const json::Value& ref : refs->as_array()) {
      if (ref.is_string()) keys.push_back(ascii_lower(ref.as_string()));
    }
  }
  const auto visit = [&](const json::Value& candidate) {
    if (!candidate.is_object()) return;
    const json::Object& pointer = candidate.as_object();
    const json::Value* content = pointer.find("content_sha256");
    if (!is_hex_64(content) || pointer.find("community_key_id") == nullptr) return;
    // A pointer that fails the check is still filed, but under an empty key that no 64-digit hash
    // can match.
    keys.push_back(pointer_reads_well(candidate) ? ascii_lower(content->as_string()) : std::string());
  };
  // Looks at objects directly in the envelope and at objects in its arrays; anything nested deeper
  // is not indexed.
  for (const auto& [name, value] : members) {
    if (value.is_object()) {
      visit(value);
    } else if (value.is_array()) {
      for (const json::Value& element : value.as_array()) visit(element);
    }
  }
  return keys;
}

// Removes a set once it is empty, so dead keys do not pile up. An absent key is a no-op, which
// makes repeated keys harmless.
void drop_from(TextMap<TextSet>& index, const std::string& key, const std::string& id) {
  const auto filed = index.find(key);
  if (filed == index.end()) return;
  filed->second.erase(id);
  if (filed->second.empty()) index.erase(filed);
}

}  // namespace

void file_attestation_citations(MemoryState& state, const records::Attestation& row) {
  if (const std::string* reference = reference_of(row)) {
    state.attestations_by_reference[*reference].insert(row.attestation_id);
  }
  for (const std::string& key : content_keys(row)) {
    state.attestations_by_content_key[key].insert(row.attestation_id);
  }
}

// Call it before the envelope is changed: keys computed from a new envelope would leave the old
// ones filed.
void drop_attestation_citations(MemoryState& state, const records::Attestation& row) {
  if (const std::string* reference = reference_of(row)) {
    drop_from(state.attestations_by_reference, *reference, row.attestation_id);
  }
  for (const std::string& key : content_keys(row)) {
    drop_from(state.attestations_by_content_key, key, row.attestation_id);
  }
}

std::string content_key_of(std::string_view content_hash) { return ascii_lower(content_hash); }

// The pointers lead into state.attestations, so use them under the same hold of the state and
// before the list changes. Ids without a row are skipped. With X and Y under one key and X under
// another, the result is X and Y once each.
std::vector<const records::Attestation*> rows_filed_under(const MemoryState& state,
                                                          const TextMap<TextSet>& index,
                                                          const std::vector<std::string>& keys) {
  std::vector<const records::Attestation*> rows;
  for (const std::string& key : keys) {
    const auto filed = index.find(key);
    if (filed == index.end()) continue;
    for (const std::string& id : filed->second) {
      if (const records::Attestation* row = find_attestation(state.attestations, id)) {
        rows.push_back(row);
      }
    }
  }
  // The list is one array: address order is insertion order. A row filed under two keys once.
  std::sort(rows.begin(), rows.end());
  rows.erase(std::unique(rows.begin(), rows.end()), rows.end());
  return rows;
}

}  // namespace fenra::store::memory
