#pragma once

// Reading an attestation envelope into its typed view before the engine emits it. Every
// envelope that enters an emission passes here, the ones callers hand in and the ones the engine
// builds itself, so the rules that read `dimension`, references, consent, deletion, timestamps
// and accord settings all see one parsed form, and every member the view does not name is kept
// unchanged for the signature.
//
// Pure: no state, any thread.

namespace fenra::base::json {
class Value;
}
namespace fenra::records {
struct EnvelopeCore;
}

namespace fenra::engine {

// The typed view of `envelope`. A named member given as null stays absent; a member whose
// value has the wrong form, or a number outside its integer width or with a fraction, fails.
// Throws records::FederationError (InvalidArgument): "attestation envelope must be a JSON
// object" for anything but an object, "envelope parse: {error}" for a malformed named member.
records::EnvelopeCore parse_envelope_core(const base::json::Value& envelope);

}  // namespace fenra::engine
