#!/usr/bin/python3
"""Regenerates records/tests/vectors/custody_chains.json: key attestation chains made by
python3-cryptography, independent of the OpenSSL calls the C++ tests build their own chains with.

Each chain is a self-signed P-256 root, a P-256 intermediate it signs, and an Ed25519 leaf the
intermediate signs, carrying the Key Attestation extension (OID 1.3.6.1.4.1.11129.2.1.17) whose
KeyDescription is written here byte by byte in DER: attestation version 200, the security level,
keymaster version 200, the security level again, the challenge, an empty unique id and two empty
authorization lists. The leaf's key comes from a fixed seed, so the record's own key is known to
the test. Certificates are valid from 2026-01-01 for twenty years.

Cases: the three security levels (software 0, trusted environment 1, strongbox 2), each walked to
its own root; a leaf for another key (a lifted attestation); an intermediate whose signature does
not come from the root given as anchor.

Usage: tools/vectors/gen_custody_chain_vectors.py   (from any directory)
"""

import datetime
import json
import pathlib

from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec, ed25519
from cryptography.x509.oid import NameOID

OUT = pathlib.Path(__file__).resolve().parents[2] / "records" / "tests" / "vectors" / "custody_chains.json"
ATTESTATION_OID = x509.ObjectIdentifier("1.3.6.1.4.1.11129.2.1.17")
NOT_BEFORE = datetime.datetime(2026, 1, 1, tzinfo=datetime.timezone.utc)
NOT_AFTER = datetime.datetime(2046, 1, 1, tzinfo=datetime.timezone.utc)


def der(tag, content):
    if len(content) < 0x80:
        return bytes([tag, len(content)]) + content
    return bytes([tag, 0x82, len(content) >> 8, len(content) & 0xFF]) + content


def key_description(level, challenge=b""):
    version = der(0x02, b"\x00\xc8")
    security = der(0x0A, bytes([level]))
    fields = (version + security + version + security + der(0x04, challenge) + der(0x04, b"")
              + der(0x30, b"") + der(0x30, b""))
    return der(0x30, fields)


def name(common):
    return x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, common)])


def certificate(subject, public_key, issuer, signing_key, ca, serial, attestation=None):
    builder = (x509.CertificateBuilder()
               .subject_name(name(subject)).issuer_name(name(issuer))
               .public_key(public_key).serial_number(serial)
               .not_valid_before(NOT_BEFORE).not_valid_after(NOT_AFTER)
               .add_extension(x509.BasicConstraints(ca=ca, path_length=None), critical=ca))
    if ca:
        builder = builder.add_extension(
            x509.KeyUsage(digital_signature=False, content_commitment=False,
                          key_encipherment=False, data_encipherment=False, key_agreement=False,
                          key_cert_sign=True, crl_sign=False, encipher_only=False,
                          decipher_only=False), critical=True)
    if attestation is not None:
        builder = builder.add_extension(x509.UnrecognizedExtension(ATTESTATION_OID, attestation),
                                        critical=False)
    return builder.sign(signing_key, hashes.SHA256())


def der_hex(cert):
    return cert.public_bytes(serialization.Encoding.DER).hex()


def chain(level, leaf_public, serial):
    root_key = ec.derive_private_key(1000 + serial, ec.SECP256R1())
    intermediate_key = ec.derive_private_key(2000 + serial, ec.SECP256R1())
    root = certificate("Test Attestation Root", root_key.public_key(), "Test Attestation Root",
                       root_key, True, serial)
    intermediate = certificate("Test Attestation Intermediate", intermediate_key.public_key(),
                               "Test Attestation Root", root_key, True, serial + 1)
    leaf = certificate("Android Keystore Key", leaf_public, "Test Attestation Intermediate",
                       intermediate_key, False, serial + 2, key_description(level))
    return root, intermediate, leaf


def raw(public):
    return public.public_bytes(serialization.Encoding.Raw, serialization.PublicFormat.Raw).hex()


def main():
    own = ed25519.Ed25519PrivateKey.from_private_bytes(bytes(range(32))).public_key()
    other = ed25519.Ed25519PrivateKey.from_private_bytes(bytes(range(1, 33))).public_key()
    cases = []
    for case, level, expected in [("software", 0, "SoftwareOnly"),
                                  ("trusted environment", 1, "AndroidKeystore"),
                                  ("strongbox", 2, "AndroidStrongbox")]:
        root, intermediate, leaf = chain(level, own, 10 * (level + 1))
        cases.append({"name": case, "root_hex": der_hex(root),
                      "intermediate_hex": der_hex(intermediate), "leaf_hex": der_hex(leaf),
                      "expected": expected})
    root, intermediate, leaf = chain(1, other, 100)
    cases.append({"name": "a leaf for another key", "root_hex": der_hex(root),
                  "intermediate_hex": der_hex(intermediate), "leaf_hex": der_hex(leaf),
                  "expected": "lifted"})
    root, _, _ = chain(1, own, 200)
    _, intermediate, leaf = chain(1, own, 300)
    cases.append({"name": "an intermediate the anchor did not sign", "root_hex": der_hex(root),
                  "intermediate_hex": der_hex(intermediate), "leaf_hex": der_hex(leaf),
                  "expected": "chain invalid"})
    OUT.write_text(json.dumps({"own_ed25519_hex": raw(own), "cases": cases}, indent=1) + "\n")


if __name__ == "__main__":
    main()
