#!/usr/bin/python3
"""Regenerates federation/tests/vectors/coscrub.json from independent implementations:

- five accord holders' hybrid keys (Ed25519 by python3-nacl, ML-DSA-65 by @noble/post-quantum
  from fixed seeds) and their bound co-signatures over one key registration envelope's RFC 8785
  bytes: Ed25519 over the bytes, ML-DSA-65 (deterministic) over the bytes followed by the 64-byte
  Ed25519 signature;
- a hardware-token custody fixture made by python3-cryptography: a test attestation root, and
  per holder a slot f9 certificate signed by the root and a slot 9c attestation certificate
  signed by the f9 key, with the token's firmware, serial, PIN/touch policy and FIPS extensions
  (1.3.6.1.4.1.41482.3.3, .3.7, .3.8, .3.10); and each holder's custody attestation: the signed
  envelope committing to the certificates' SHA-256, with the holder's bound hybrid signature over
  its RFC 8785 bytes. Holders h3 and h4 are the refusals: h3's f9 certificate lacks the FIPS
  extension, h4's touch policy is "cached".

Everything is deterministic but the certificates' ECDSA signatures; regenerating changes them and
the commitments with them, which is fine for a fixture read back whole.

Usage: tools/vectors/gen_coscrub_vectors.py   (from any directory)
"""

import datetime
import hashlib
import json
import pathlib
import sys

import nacl.signing
from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.x509.oid import NameOID

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
from gen_records_vectors import NobleSigner, b64, canonical  # noqa: E402

ROOT = pathlib.Path(__file__).resolve().parents[2]
OUT = ROOT / "federation" / "tests" / "vectors" / "coscrub.json"

FIRMWARE = "1.3.6.1.4.1.41482.3.3"
SERIAL = "1.3.6.1.4.1.41482.3.7"
POLICY = "1.3.6.1.4.1.41482.3.8"
FIPS = "1.3.6.1.4.1.41482.3.10"
NOT_BEFORE = datetime.datetime(2025, 1, 1, tzinfo=datetime.timezone.utc)
NOT_AFTER = datetime.datetime(2099, 1, 1, tzinfo=datetime.timezone.utc)


def ec_key(n: int):
    return ec.derive_private_key(0x1000 + n, ec.SECP256R1())


def certificate(subject: str, key, issuer: str, issuer_key, extensions, ca: bool):
    builder = (x509.CertificateBuilder()
               .subject_name(x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, subject)]))
               .issuer_name(x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, issuer)]))
               .public_key(key.public_key())
               .serial_number(int.from_bytes(hashlib.sha256(subject.encode()).digest()[:8], "big"))
               .not_valid_before(NOT_BEFORE).not_valid_after(NOT_AFTER)
               .add_extension(x509.BasicConstraints(ca=ca, path_length=None), critical=True))
    for oid, value in extensions:
        builder = builder.add_extension(
            x509.UnrecognizedExtension(x509.ObjectIdentifier(oid), value), critical=False)
    return builder.sign(issuer_key, hashes.SHA256()).public_bytes(serialization.Encoding.DER)


def der_integer(n: int) -> bytes:
    body = n.to_bytes((n.bit_length() + 8) // 8, "big")
    return bytes([0x02, len(body)]) + body


def main():
    root_key = ec_key(0)
    root_der = certificate("Test Attestation Root", root_key, "Test Attestation Root", root_key,
                           [], True)
    envelope_subject = {
        "key_id": "registry-candidate",
        "identity_type": "agent, registry",
    }
    holders = []
    with NobleSigner() as noble:
        subject_ed = nacl.signing.SigningKey(bytes((200 + j) & 0xFF for j in range(32)))
        subject_pq_seed = bytes((17 * j + 3) & 0xFF for j in range(32))
        subject_pq = noble.sign_all([(subject_pq_seed, b"")])[0][0]
        envelope = dict(envelope_subject)
        envelope["pubkey_ed25519_base64"] = b64(bytes(subject_ed.verify_key))
        envelope["pubkey_ml_dsa_65_base64"] = b64(subject_pq)
        message = canonical(envelope)

        for i in range(5):
            key_id = f"h{i}"
            ed_seed = bytes((i * 41 + 9 + j) & 0xFF for j in range(32))
            pq_seed = bytes((i * 23 + 77 + 5 * j) & 0xFF for j in range(32))
            ed = nacl.signing.SigningKey(ed_seed)
            ed_sig = ed.sign(message).signature
            pq_public, pq_sig = noble.sign_all([(pq_seed, message + ed_sig)])[0]

            # The token: f9 under the root, 9c under f9.
            f9_key, leaf_key = ec_key(10 + i), ec_key(20 + i)
            f9_ext = [] if i == 3 else [(FIPS, b"\x01")]
            f9_der = certificate(f"Token {i} slot f9", f9_key, "Test Attestation Root", root_key,
                                 f9_ext, True)
            touch = 3 if i == 4 else 2
            leaf_der = certificate(f"Token {i} slot 9c", leaf_key, f"Token {i} slot f9", f9_key,
                                   [(FIRMWARE, bytes([5, 7, 2])),
                                    (SERIAL, der_integer(31000000 + i)),
                                    (POLICY, bytes([1, touch]))], False)
            signed_envelope = {
                "custody_tier": "portable_2fa",
                "holder_key_id": key_id,
                "ed25519_public_key_base64": b64(bytes(ed.verify_key)),
                "mldsa65_public_key_sha256": hashlib.sha256(pq_public).hexdigest(),
                "signed_at": "2025-06-01T00:00:00Z",
                "yubikey_piv_attestation_9c_sha256": hashlib.sha256(leaf_der).hexdigest(),
                "yubikey_attestation_chain_sha256": [hashlib.sha256(f9_der).hexdigest()],
            }
            custody_bytes = canonical(signed_envelope)
            custody_ed_sig = ed.sign(custody_bytes).signature
            custody_pq_sig = noble.sign_all([(pq_seed, custody_bytes + custody_ed_sig)])[0][1]
            evidence = {
                "schema": "fenra.mrg.signed-object.v1",
                "kind": "accord_holder_custody_attestation",
                "key_id": key_id,
                "created_at": "2025-06-01T00:00:00Z",
                "body": {
                    "signed_envelope": signed_envelope,
                    "ed25519_signature_base64": b64(custody_ed_sig),
                    "mldsa65_signature_base64": b64(custody_pq_sig),
                    "yubikey_piv_attestation_9c_hex": leaf_der.hex(),
                    "yubikey_attestation_chain_hex": [f9_der.hex()],
                },
            }
            holders.append({
                "key_id": key_id,
                "ed25519_seed": ed_seed.hex(),
                "ml_dsa_65_seed": pq_seed.hex(),
                "ed25519_public_key_base64": b64(bytes(ed.verify_key)),
                "mldsa65_public_key_base64": b64(pq_public),
                "ed25519_signature_base64": b64(ed_sig),
                "mldsa65_signature_base64": b64(pq_sig),
                "attestation_evidence": evidence,
            })
    doc = {
        "generator": "python3-nacl, @noble/post-quantum 0.8.0 (deterministic signing), "
                     "python3-cryptography (certificates)",
        "registration_envelope": envelope,
        "canonical_bytes_hex": message.hex(),
        "custody_root_der_hex": root_der.hex(),
        "holders": holders,
    }
    OUT.parent.mkdir(parents=True, exist_ok=True)
    OUT.write_text(json.dumps(doc, indent=1) + "\n")
    print(f"wrote {OUT}")


if __name__ == "__main__":
    main()
