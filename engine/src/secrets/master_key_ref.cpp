/*
 * Converts a MasterKeyRef to and from adjacently tagged JSON, an object with `kind` and `value`,
 * and writes the result of a rotation as JSON. Decoding walks the text twice, because the tag may
 * stand after the content it describes: the first pass finds the variant, the second reads the
 * content by that variant's fields. A two-element array of tag and content is accepted as well.
 * Parse errors leave decode_master_key_ref as invalid-argument SecretsErrors.
 */
#include "fenra/engine/secrets/master_key_ref.hpp"

#include <algorithm>
#include <optional>

#include "fenra/base/error.hpp"
#include "fenra/base/json/reader.hpp"
#include "fenra/store/secrets.hpp"

namespace fenra::engine::secrets {

namespace json = base::json;
using store::secrets::SecretsError;

namespace {

constexpr std::string_view kEnum = "adjacently tagged enum MasterKeyRef";

// The match is exact and case-sensitive, so `software` is refused as an unknown variant.
MasterKeyRef::Kind kind_named(std::string_view word) {
  if (word == "Software") return MasterKeyRef::Kind::Software;
  if (word == "Hardware") return MasterKeyRef::Kind::Hardware;
  throw base::Error("unknown variant `" + std::string(word) +
                    "`, expected `Software` or `Hardware`");
}

std::string elements(std::size_t n) {
  return std::to_string(n) + (n == 1 ? " element" : " elements");
}

// The content of one variant at the reader's position: an object of its fields (unknown
// members skipped, none twice) or an array of them in declaration order.
MasterKeyRef read_content(json::Reader& reader, MasterKeyRef::Kind kind) {
  const bool hardware = kind == MasterKeyRef::Kind::Hardware;
  // The positions here match those in `values`. Only the first `count` names belong to the
  // variant, so a `descriptor` inside a Software content is skipped like any unknown member.
  const std::string_view names[] = {hardware ? "key_id" : "handle", "descriptor"};
  const std::size_t count = hardware ? 2 : 1;
  const std::string expected =
      std::string("struct variant MasterKeyRef::") + (hardware ? "Hardware" : "Software");
  // Optionals keep an absent field apart from one that is present but empty.
  std::optional<std::string> values[2];
  if (reader.peek_value() == json::Token::Array) {
    reader.begin_array(expected);
    // When an element is missing, `i` equals the number already read: a Hardware array of one
    // string reports "invalid length 1" with 2 elements expected.
    for (std::size_t i = 0; i < count; ++i) {
      if (!reader.next_element()) {
        throw base::Error("invalid length " + std::to_string(i) + ", expected " + expected +
                          " with " + elements(count));
      }
      values[i] = reader.read_string();
    }
    reader.end_array();
  } else {
    reader.begin_object(expected);
    while (const auto key = reader.next_key()) {
      const std::string name(*key);
      const auto* at = std::find(names, names + count, name);
      if (at == names + count) {
        reader.skip_value();
        continue;
      }
      std::optional<std::string>& slot = values[at - names];
      if (slot) throw base::Error("duplicate field `" + name + "`");
      slot = reader.read_string();
    }
    for (std::size_t i = 0; i < count; ++i) {
      if (!values[i]) throw base::Error("missing field `" + std::string(names[i]) + "`");
    }
  }
  // Both branches above have filled the first `count` slots or thrown, so values[1] is
  // dereferenced for Hardware alone.
  return hardware ? MasterKeyRef::hardware(std::move(*values[0]), std::move(*values[1]))
                  : MasterKeyRef::software(std::move(*values[0]));
}

// First pass: the variant's name, wherever the tag stands, with the tag and the content each
// present exactly once.
MasterKeyRef::Kind read_kind(std::string_view text) {
  json::Reader reader(text);
  if (reader.peek_value() == json::Token::Array) {
    reader.begin_array(kEnum);
    if (!reader.next_element()) {
      throw base::Error("invalid length 0, expected " + std::string(kEnum) + " with " +
                        elements(2));
    }
    // In the array form the tag must come first, so this pass can stop here; the second pass
    // checks that the content follows.
    return kind_named(reader.read_string_view("variant identifier"));
  }
  reader.begin_object(kEnum);
  std::optional<MasterKeyRef::Kind> kind;
  bool has_value = false;
  while (const auto key = reader.next_key()) {
    const std::string name(*key);
    if (name == "kind") {
      if (kind) throw base::Error("duplicate field `kind`");
      kind = kind_named(reader.read_string_view("variant identifier"));
    } else if (name == "value") {
      if (has_value) throw base::Error("duplicate field `value`");
      has_value = true;
      // The content can't be judged before the variant is known, so here it is only stepped over
      // and its presence noted.
      reader.skip_value();
    } else {
      reader.skip_value();
    }
  }
  reader.finish();
  if (!kind) throw base::Error("missing field `kind`");
  if (!has_value) throw base::Error("missing field `value`");
  return *kind;
}

}  // namespace

// key_ref is written as `key_id` for a hardware key and as `handle` for a software one, giving for
// example {"kind":"Software","value":{"handle":"k1"}}. The descriptor appears only for hardware.
json::Value master_key_ref_json(const MasterKeyRef& ref) {
  json::Object value;
  json::Object out;
  if (ref.kind == MasterKeyRef::Kind::Hardware) {
    value.push_back("key_id", ref.key_ref);
    value.push_back("descriptor", ref.descriptor);
    out.push_back("kind", "Hardware");
  } else {
    value.push_back("handle", ref.key_ref);
    out.push_back("kind", "Software");
  }
  out.push_back("value", std::move(value));
  return out;
}

MasterKeyRef decode_master_key_ref(std::string_view text) {
  try {
    const MasterKeyRef::Kind kind = read_kind(text);
    // Second pass: the content, read now that its variant is known.
    json::Reader reader(text);
    // The object loop below is sure to fill this: read_kind has already refused a text without
    // `value` or with two of them. The dereference at the end depends on that first pass.
    std::optional<MasterKeyRef> out;
    if (reader.peek_value() == json::Token::Array) {
      reader.begin_array(kEnum);
      reader.next_element();
      reader.skip_value();
      if (!reader.next_element()) {
        throw base::Error("invalid length 1, expected " + std::string(kEnum) + " with " +
                          elements(2));
      }
      out = read_content(reader, kind);
      reader.end_array();
    } else {
      reader.begin_object(kEnum);
      while (const auto key = reader.next_key()) {
        if (*key == "value") {
          out = read_content(reader, kind);
        } else {
          reader.skip_value();
        }
      }
    }
    reader.finish();
    return std::move(*out);
  } catch (const SecretsError&) {
    // This handler stands before the general one so that a SecretsError keeps its own kind and
    // text.
    throw;
  } catch (const base::Error& error) {
    throw SecretsError::invalid_argument(error.what());
  }
}

// `success` is computed from the result at the time of writing, and `failures` lists the UUIDs of
// the secrets that were not moved.
json::Value rotation_result_json(const RotationResult& result) {
  json::Array failures;
  for (const auto& uuid : result.failures) failures.emplace_back(uuid);
  json::Object out;
  out.push_back("success", result.success());
  out.push_back("secrets_reencrypted", result.secrets_reencrypted);
  out.push_back("failures", std::move(failures));
  out.push_back("duration_ms", result.duration_ms);
  return out;
}

}  // namespace fenra::engine::secrets
