/*
 * Decides whether an envelope refers to the content with a given hash. A `custody:` dimension
 * rules that out first, then the strings in `evidence_refs` are compared, and last the pointer
 * objects found as direct members or as elements of array members. Deeper nesting is not searched.
 */
#include "fenra/federation/rules/content_binding.hpp"

#include <algorithm>
#include <cctype>
#include <string>

namespace fenra::federation::rules {
namespace {

namespace json = base::json;

// Accepts null so that the result of `find` can be passed straight in. Both letter cases pass,
// which is why the digest is lowercased before it is compared.
bool is_hex_sha256(const json::Value* value) {
  if (value == nullptr || !value->is_string() || value->as_string().size() != 64) return false;
  const std::string& text = value->as_string();
  return std::all_of(text.begin(), text.end(),
                     [](unsigned char c) { return std::isxdigit(c) != 0; });
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool is_non_negative_integer(const json::Value& value) {
  if (!value.is_number()) return false;
  // Judged on the number's text, so `7` passes while `-1`, `1.0` and `1e3` fail on a character
  // that is not a digit.
  const std::string& text = value.as_number().text;
  return !text.empty() &&
         std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isdigit(c); });
}

// A pointer's key plane cannot be read: the pointer search fails, which counts as binding so
// that a malformed pointer never hides a row from the content's readers.
bool pointer_is_malformed(const json::Object& pointer) {
  // Dereferenced without a null test: the caller must already know that `community_key_id` is
  // present, as `visit` does.
  if (!pointer.find("community_key_id")->is_string()) return true;
  if (const json::Value* tier = pointer.find("tier"); tier != nullptr) {
    if (!tier->is_string()) return true;
    const std::string& word = tier->as_string();
    if (word != "plaintext" && word != "invisible_encrypted" && word != "community_dek") {
      return true;
    }
  }
  if (const json::Value* epoch = pointer.find("epoch"); epoch != nullptr) {
    if (!is_non_negative_integer(*epoch)) return true;
  }
  return false;
}

}  // namespace

bool envelope_binds_content(const json::Value& envelope, std::string_view hash) {
  if (!envelope.is_object()) return false;
  const json::Object& members = envelope.as_object();
  if (const json::Value* dimension = members.find("dimension");
      dimension != nullptr && dimension->is_string() &&
      dimension->as_string().starts_with("custody:")) {
    return false;
  }
  if (const json::Value* refs = members.find("evidence_refs");
      refs != nullptr && refs->is_array()) {
    for (const json::Value& ref : refs->as_array()) {
      // This comparison is exact, unlike the one for pointers, so a reference that differs from
      // `hash` in letter case does not match.
      if (ref.is_string() && ref.as_string() == hash) return true;
    }
  }
  const std::string wanted = ascii_lower(hash);
  bool binds = false;
  auto visit = [&](const json::Value& candidate) {
    if (!candidate.is_object()) return;
    const json::Object& pointer = candidate.as_object();
    const json::Value* content = pointer.find("content_sha256");
    // An object without both members, or whose digest is not 64 hex digits, is no pointer at all
    // and is passed over rather than treated as malformed.
    if (!is_hex_sha256(content) || pointer.find("community_key_id") == nullptr) return;
    // A malformed pointer binds whatever digest it holds: with an `epoch` of -1 it matches every
    // `hash`.
    if (pointer_is_malformed(pointer) || ascii_lower(content->as_string()) == wanted) binds = true;
  };
  for (const auto& [name, value] : members) {
    if (value.is_object()) {
      visit(value);
    } else if (value.is_array()) {
      for (const json::Value& element : value.as_array()) visit(element);
    }
    if (binds) return true;
  }
  return false;
}

}  // namespace fenra::federation::rules
