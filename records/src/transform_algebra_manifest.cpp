/*
 * Builds the JSON description of a fixed opcode table and derives a digest from it. The table is
 * the one source of the opcode list: the manifest function copies each row into an object, in
 * table order, and the digest function builds a fresh manifest on every call. A changed row, name
 * or order therefore changes what is digested.
 */
#include <array>
#include <string_view>

#include "fenra/records/contract_manifest.hpp"
#include "fenra/records/transform_algebra.hpp"

namespace fenra::records {

namespace {

// In each row the arity equals the number of comma-separated parts in input_type, while a bar
// separates alternatives within one part: in_range has number,lo,hi and arity 3, truncate has
// string|bytes and arity 1. Nothing compares the two, so they must be kept in step by hand.
struct OpcodeEntry {
  std::string_view op;
  int arity;
  std::string_view input_type;
  std::string_view output_type;
  std::string_view status;
};

// The order is part of the contract.
constexpr std::array<OpcodeEntry, 15> kOpcodes = {{
    {"truncate", 1, "string|bytes", "string|bytes", "live"},
    {"prefix", 1, "string", "string", "live"},
    {"suffix", 1, "string", "string", "live"},
    {"bucket", 1, "number|timestamp", "enum", "live"},
    {"round", 1, "number|timestamp", "number|timestamp", "live"},
    {"concat", 2, "string,string", "string", "live"},
    {"redact", 1, "any", "null|placeholder", "live"},
    {"strip_field", 1, "json-pointer", "object", "live"},
    {"salted_hash", 2, "bytes,salt", "digest", "live"},
    {"commit", 1, "bytes", "commitment", "declared_only"},
    {"nullifier", 2, "epoch,scope", "digest", "declared_only"},
    {"bbs_derive", 1, "signed-credential", "derived-proof", "declared_only"},
    {"gte", 2, "number|timestamp,threshold", "bool", "live"},
    {"lt", 2, "number|timestamp,threshold", "bool", "live"},
    {"in_range", 3, "number,lo,hi", "bool", "live"},
}};

}  // namespace

base::json::Value transform_algebra_manifest() {
  using base::json::Object;
  using base::json::Value;
  base::json::Array opcodes;
  // Rows marked declared_only are published beside the live ones; a reader of the manifest tells
  // them apart by status alone.
  for (const OpcodeEntry& entry : kOpcodes) {
    Object opcode;
    opcode.set("op", entry.op);
    opcode.set("arity", entry.arity);
    opcode.set("input_type", entry.input_type);
    opcode.set("output_type", entry.output_type);
    opcode.set("status", entry.status);
    opcodes.emplace_back(std::move(opcode));
  }
  Object manifest;
  manifest.set("contract", "transform_algebra");
  manifest.set("version", 1);
  manifest.set("principle",
               "STRICTLY TOTAL: named opcodes, fixed arity, no loops, no recursion, no "
               "user-defined functions");
  manifest.set("opcodes", std::move(opcodes));
  return Value(std::move(manifest));
}

std::string transform_algebra_manifest_digest() {
  return contract_manifest_digest(transform_algebra_manifest(),
                                  "transform algebra manifest canonicalizes");
}

}  // namespace fenra::records
