/*
 * Converts the three accord evidence records (proposal, participation, quorum evidence) between
 * their structs and JSON. Each has the same set of functions: three ways in, from a running
 * reader, raw bytes or a parsed value, and three ways out, into a buffer, as a new string or as a
 * value. All of them walk the record's one member table, so the forms stay in step when the table
 * changes.
 */
#include "fenra/codecs/accord_evidence.hpp"

#include "fenra/codecs/detail/walk.hpp"

namespace fenra::codecs {

namespace json = base::json;

// Reads one record where the reader stands and does not finish the document, so a caller can go on
// with what follows.
records::AccordProposal read_accord_proposal(json::Reader& reader) {
  return detail::read_record(reader, fields<records::AccordProposal>);
}

records::AccordProposal read_accord_proposal_bytes(std::string_view bytes) {
  return detail::read_document(bytes, fields<records::AccordProposal>, true);
}

// Takes a value already in memory, so no text is parsed here; the member table still decides which
// members are needed.
records::AccordProposal read_accord_proposal(const json::Value& value) {
  return detail::read_tree(value, fields<records::AccordProposal>);
}

void write_accord_proposal(const records::AccordProposal& record, std::string& out) {
  detail::write_record(fields<records::AccordProposal>, record, out);
}

// Goes through the buffer overload, so both give the same text for the same record.
std::string write_accord_proposal(const records::AccordProposal& record) {
  std::string out;
  write_accord_proposal(record, out);
  return out;
}

// Builds the value straight from the struct rather than by writing text and parsing it again.
json::Value accord_proposal_value(const records::AccordProposal& record) {
  return detail::record_value(fields<records::AccordProposal>, record);
}

records::AccordParticipation read_accord_participation(json::Reader& reader) {
  return detail::read_record(reader, fields<records::AccordParticipation>);
}

records::AccordParticipation read_accord_participation_bytes(std::string_view bytes) {
  return detail::read_document(bytes, fields<records::AccordParticipation>, true);
}

records::AccordParticipation read_accord_participation(const json::Value& value) {
  return detail::read_tree(value, fields<records::AccordParticipation>);
}

// Adds to `out` without clearing it, which lets a caller place the record inside a larger
// document.
void write_accord_participation(const records::AccordParticipation& record, std::string& out) {
  detail::write_record(fields<records::AccordParticipation>, record, out);
}

std::string write_accord_participation(const records::AccordParticipation& record) {
  std::string out;
  write_accord_participation(record, out);
  return out;
}

json::Value accord_participation_value(const records::AccordParticipation& record) {
  return detail::record_value(fields<records::AccordParticipation>, record);
}

records::AccordQuorumEvidence read_accord_quorum_evidence(json::Reader& reader) {
  return detail::read_record(reader, fields<records::AccordQuorumEvidence>);
}

records::AccordQuorumEvidence read_accord_quorum_evidence_bytes(std::string_view bytes) {
  return detail::read_document(bytes, fields<records::AccordQuorumEvidence>, true);
}

records::AccordQuorumEvidence read_accord_quorum_evidence(const json::Value& value) {
  return detail::read_tree(value, fields<records::AccordQuorumEvidence>);
}

void write_accord_quorum_evidence(const records::AccordQuorumEvidence& record, std::string& out) {
  detail::write_record(fields<records::AccordQuorumEvidence>, record, out);
}

std::string write_accord_quorum_evidence(const records::AccordQuorumEvidence& record) {
  std::string out;
  write_accord_quorum_evidence(record, out);
  return out;
}

json::Value accord_quorum_evidence_value(const records::AccordQuorumEvidence& record) {
  return detail::record_value(fields<records::AccordQuorumEvidence>, record);
}

}  // namespace fenra::codecs
