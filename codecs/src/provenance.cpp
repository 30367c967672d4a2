#include "fenra/codecs/provenance.hpp"

#include <charconv>
#include <string>
#include <string_view>

#include "fenra/codecs/detail/walk.hpp"

namespace fenra::codecs {

namespace json = base::json;
using records::ProvenanceChain;
using records::ProvenanceLink;

namespace {

constexpr auto kLinks = default_kind<std::vector<ProvenanceLink>>();

// The writer's order of the text form; the reader never sees it (objects are read by name).
constexpr auto kTextLink = table<ProvenanceLink>(
    "ProvenanceLink", required("key_id", &ProvenanceLink::key_id),
    required("pubkey_ed25519_base64", &ProvenanceLink::pubkey_ed25519_base64),
    optional_omitted("pubkey_ml_dsa_65_base64", &ProvenanceLink::pubkey_ml_dsa_65_base64),
    required("identity_type", &ProvenanceLink::identity_type),
    required("identity_ref", &ProvenanceLink::identity_ref),
    required("original_content_hash", &ProvenanceLink::original_content_hash),
    required("registration_envelope", &ProvenanceLink::registration_envelope),
    required("scrub_signature_classical", &ProvenanceLink::scrub_signature_classical),
    optional_omitted("scrub_signature_pqc", &ProvenanceLink::scrub_signature_pqc),
    required("scrub_key_id", &ProvenanceLink::scrub_key_id),
    required("scrub_timestamp", &ProvenanceLink::scrub_timestamp),
    required("is_self_signed", &ProvenanceLink::is_self_signed));

constexpr auto kTextChain = table<ProvenanceChain>(
    "ProvenanceChain", required("key_id", &ProvenanceChain::key_id),
    required("chain", &ProvenanceChain::chain, list_of(record(kTextLink))),
    defaulted("terminates_at_steward_bootstrap", &ProvenanceChain::terminates_at_steward_bootstrap));

// A parsed value's array longer than its record is refused, as values are, with the expectation
// "fewer elements in array" rather than the record's length.
template <typename Fn>
auto with_value_surplus_text(Fn&& fn) {
  try {
    return fn();
  } catch (const ValueReadError& e) {
    for (auto [name, fields] :
         {std::pair<std::string_view, std::size_t>{"ProvenanceLink", 12}, {"ProvenanceChain", 3}}) {
      const std::string tail = ", expected " + detail::struct_length_expected(name, fields);
      const std::string& text = e.message();
      constexpr std::string_view kHead = "invalid length ";
      if (text.rfind(kHead, 0) != 0 || text.size() <= tail.size() ||
          text.compare(text.size() - tail.size(), tail.size(), tail) != 0) {
        continue;
      }
      std::string_view count(text.data() + kHead.size(), text.size() - kHead.size() - tail.size());
      std::size_t n = 0;
      std::from_chars(count.data(), count.data() + count.size(), n);
      if (n > fields) {
        throw ValueReadError(e.kind(), std::string(kHead) + std::string(count) +
                                           ", expected fewer elements in array");
      }
    }
    throw;
  }
}

}  // namespace

ProvenanceChain decode_provenance_chain(json::Value value) {
  return with_value_surplus_text([&] { return detail::read_tree(value, fields<ProvenanceChain>); });
}

std::vector<ProvenanceLink> decode_provenance_links(const json::Value& chain) {
  return with_value_surplus_text([&] {
    detail::ValueSource source(chain);
    return detail::read_kind(source, kLinks);
  });
}

json::Value encode_provenance_chain(const ProvenanceChain& chain) {
  return detail::record_value(fields<ProvenanceChain>, chain);
}

std::string write_provenance_chain_text(const ProvenanceChain& chain) {
  std::string out;
  detail::write_record(kTextChain, chain, out);
  return out;
}

}  // namespace fenra::codecs
