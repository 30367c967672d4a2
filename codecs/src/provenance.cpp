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

}  // namespace fenra::codecs
