#pragma once

// The JSON forms of the corpus want and the storage budget (records/storage_contention.hpp):
// each payload form, each wire form (the payload members, then signature_ed25519_base64 and
// signature_ml_dsa_65_base64), and the scope element they share. Every member is required;
// keys that name no member are skipped. Written compact, members in declaration order.

#include <string>
#include <string_view>
#include <vector>

#include "fenra/base/json/value.hpp"
#include "fenra/codecs/codec.hpp"
#include "fenra/records/storage_contention.hpp"

namespace fenra::codecs {

template <>
inline constexpr auto fields<records::ScopeBudgetWire> = table<records::ScopeBudgetWire>(
    "ScopeBudgetWire", required("cohort_scope", &records::ScopeBudgetWire::cohort_scope),
    required("budget_bytes", &records::ScopeBudgetWire::budget_bytes),
    required("pin_reserve_bytes", &records::ScopeBudgetWire::pin_reserve_bytes));

template <>
inline constexpr auto fields<records::CorpusWantPayload> = table<records::CorpusWantPayload>(
    "CorpusWantPayload", required("node_id", &records::CorpusWantPayload::node_id),
    required("epoch_id", &records::CorpusWantPayload::epoch_id),
    required("cohort_scope", &records::CorpusWantPayload::cohort_scope),
    required("size_cap_bytes", &records::CorpusWantPayload::size_cap_bytes),
    required("remaining_budget_bytes", &records::CorpusWantPayload::remaining_budget_bytes),
    required("want", &records::CorpusWantPayload::want));

template <>
inline constexpr auto fields<records::CorpusWantWire> = table<records::CorpusWantWire>(
    "CorpusWantWire", required("node_id", &records::CorpusWantWire::node_id),
    required("epoch_id", &records::CorpusWantWire::epoch_id),
    required("cohort_scope", &records::CorpusWantWire::cohort_scope),
    required("size_cap_bytes", &records::CorpusWantWire::size_cap_bytes),
    required("remaining_budget_bytes", &records::CorpusWantWire::remaining_budget_bytes),
    required("want", &records::CorpusWantWire::want),
    required("signature_ed25519_base64", &records::CorpusWantWire::signature_ed25519_base64),
    required("signature_ml_dsa_65_base64", &records::CorpusWantWire::signature_ml_dsa_65_base64));

template <>
inline constexpr auto fields<records::StorageBudgetPayload> = table<records::StorageBudgetPayload>(
    "StorageBudgetPayload", required("node_id", &records::StorageBudgetPayload::node_id),
    required("epoch_id", &records::StorageBudgetPayload::epoch_id),
    required("revision", &records::StorageBudgetPayload::revision),
    required("scopes", &records::StorageBudgetPayload::scopes),
    required("pinned_class", &records::StorageBudgetPayload::pinned_class));

template <>
inline constexpr auto fields<records::StorageBudgetWire> = table<records::StorageBudgetWire>(
    "StorageBudgetWire", required("node_id", &records::StorageBudgetWire::node_id),
    required("epoch_id", &records::StorageBudgetWire::epoch_id),
    required("revision", &records::StorageBudgetWire::revision),
    required("scopes", &records::StorageBudgetWire::scopes),
    required("pinned_class", &records::StorageBudgetWire::pinned_class),
    required("signature_ed25519_base64", &records::StorageBudgetWire::signature_ed25519_base64),
    required("signature_ml_dsa_65_base64",
             &records::StorageBudgetWire::signature_ml_dsa_65_base64));

// Readers of one complete JSON text; they throw json::ParseError with the reader's position.
records::CorpusWantPayload read_corpus_want_payload_text(std::string_view text);
records::CorpusWantWire read_corpus_want_wire_text(std::string_view text);
records::StorageBudgetPayload read_storage_budget_payload_text(std::string_view text);
records::StorageBudgetWire read_storage_budget_wire_text(std::string_view text);
records::ScopeBudgetWire read_scope_budget_wire_text(std::string_view text);

std::string write_corpus_want_wire(const records::CorpusWantWire& wire);
std::string write_storage_budget_wire(const records::StorageBudgetWire& wire);

// A list of scope elements, as a budget's `scopes` member and as the stored copy of an
// installed budget carry it: kept in the order given, neither sorted nor deduplicated. The
// writer appends compact JSON ("[]" for none); the reader takes a parsed value and throws
// ValueReadError.
void write_scope_budgets(const std::vector<records::ScopeBudgetWire>& scopes, std::string& out);
std::vector<records::ScopeBudgetWire> read_scope_budgets(const base::json::Value& value);

}  // namespace fenra::codecs
