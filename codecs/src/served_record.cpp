#include "fenra/codecs/served_record.hpp"

#include "fenra/codecs/detail/record_forms_walk.hpp"
#include "fenra/codecs/detail/walk.hpp"

namespace fenra::codecs {

namespace json = base::json;

namespace {

template <typename Served>
std::vector<Served> read_list(json::Reader& reader) {
  return detail::read_kind(reader, default_kind<std::vector<Served>>());
}

template <typename Served>
void write_list(const std::vector<Served>& list, std::string& out) {
  detail::write_kind(out, default_kind<std::vector<Served>>(), list);
}

}  // namespace

std::vector<records::ServedKeyRecord> read_served_key_records(json::Reader& reader) {
  return read_list<records::ServedKeyRecord>(reader);
}
std::vector<records::ServedRevocation> read_served_revocations(json::Reader& reader) {
  return read_list<records::ServedRevocation>(reader);
}
std::vector<records::ServedAttestation> read_served_attestations(json::Reader& reader) {
  return read_list<records::ServedAttestation>(reader);
}
std::vector<records::ServedCommunity> read_served_communities(json::Reader& reader) {
  return read_list<records::ServedCommunity>(reader);
}

void write_served_key_records(const std::vector<records::ServedKeyRecord>& list, std::string& out) {
  write_list(list, out);
}
void write_served_revocations(const std::vector<records::ServedRevocation>& list,
                              std::string& out) {
  write_list(list, out);
}
void write_served_attestations(const std::vector<records::ServedAttestation>& list,
                               std::string& out) {
  write_list(list, out);
}
void write_served_communities(const std::vector<records::ServedCommunity>& list, std::string& out) {
  write_list(list, out);
}

}  // namespace fenra::codecs
