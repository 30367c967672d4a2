#!/usr/bin/python3
"""Regenerates android_attestation_chains.json beside this script: Android key attestation chains
made by python3-cryptography, an X.509 library independent of the OpenSSL calls the walk makes,
for every signature algorithm the walk accepts and a few it refuses.

Each chain is a self-signed root, an intermediate the root signs and a leaf the intermediate
signs, all of one issuer kind (RSA 2048 with PKCS #1 v1.5 over SHA-1, SHA-256, SHA-384 or SHA-512;
ECDSA over P-256 or P-384 with SHA-256 or SHA-384; Ed25519). The leaf carries the Key Attestation
extension (OID 1.3.6.1.4.1.11129.2.1.17) with a KeyDescription written here byte by byte in DER.
Its key is Ed25519 from a fixed seed (or, in one case, P-256), and each case names the key the
walk is to expect and the outcome: "accepted {attestation level} {KeyMint level}" or the refusal
text.

Usage: records/tests/vectors/gen_android_attestation_chains.py   (from any directory)
"""

import datetime
import json
import pathlib
import warnings

from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec, ed25519, rsa
from cryptography.x509.oid import NameOID

OUT = pathlib.Path(__file__).resolve().parent / "android_attestation_chains.json"
ATTESTATION_OID = x509.ObjectIdentifier("1.3.6.1.4.1.11129.2.1.17")
NOT_BEFORE = datetime.datetime(2026, 1, 1, tzinfo=datetime.timezone.utc)
NOT_AFTER = datetime.datetime(2046, 1, 1, tzinfo=datetime.timezone.utc)
LEAF_KEY = ed25519.Ed25519PrivateKey.from_private_bytes(bytes(range(32)))
BROKEN = "attestation chain invalid: "


def der(tag, content):
    if len(content) < 0x80:
        return bytes([tag, len(content)]) + content
    return bytes([tag, 0x82, len(content) >> 8, len(content) & 0xFF]) + content


def key_description(level, key_mint_level):
    version = der(0x02, b"\x00\xc8")
    fields = (version + der(0x0A, bytes([level])) + version + der(0x0A, bytes([key_mint_level]))
              + der(0x04, b"challenge") + der(0x04, b"") + der(0x30, b"") + der(0x30, b""))
    return der(0x30, fields)


def name(common):
    return x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, common)])


def certificate(subject, public_key, issuer, signing_key, sign, serial, attestation=None):
    builder = (x509.CertificateBuilder()
               .subject_name(name(subject)).issuer_name(name(issuer))
               .public_key(public_key).serial_number(serial)
               .not_valid_before(NOT_BEFORE).not_valid_after(NOT_AFTER)
               .add_extension(x509.BasicConstraints(ca=attestation is None, path_length=None),
                              critical=True))
    if attestation is not None:
        builder = builder.add_extension(x509.UnrecognizedExtension(ATTESTATION_OID, attestation),
                                        critical=False)
    return sign(builder, signing_key).public_bytes(serialization.Encoding.DER)


def hashed(algorithm):
    return lambda builder, key: builder.sign(key, algorithm)


ISSUERS = {
    "rsa": lambda: rsa.generate_private_key(public_exponent=65537, key_size=2048),
    "p256": lambda: ec.generate_private_key(ec.SECP256R1()),
    "p384": lambda: ec.generate_private_key(ec.SECP384R1()),
    "p521": lambda: ec.generate_private_key(ec.SECP521R1()),
    "ed25519": ed25519.Ed25519PrivateKey.generate,
}


def chain(issuer, sign, serial, leaf_public=None, levels=(1, 2)):
    root_key = ISSUERS[issuer]()
    intermediate_key = ISSUERS[issuer]()
    leaf_public = leaf_public or LEAF_KEY.public_key()
    root = certificate("Root", root_key.public_key(), "Root", root_key, sign, serial)
    intermediate = certificate("Intermediate", intermediate_key.public_key(), "Root", root_key,
                               sign, serial + 1)
    leaf = certificate("Android Keystore Key", leaf_public, "Intermediate", intermediate_key,
                       sign, serial + 2, key_description(*levels))
    return bytearray(leaf), bytearray(intermediate), bytearray(root)


def raw(public_key):
    if isinstance(public_key, ed25519.Ed25519PublicKey):
        return public_key.public_bytes(serialization.Encoding.Raw, serialization.PublicFormat.Raw)
    return public_key.public_bytes(serialization.Encoding.X962,
                                   serialization.PublicFormat.UncompressedPoint)


def case(name, parts, expected, key=None):
    leaf, intermediate, root = parts
    return {"name": name, "leaf_hex": bytes(leaf).hex(), "links_hex": [bytes(intermediate).hex()],
            "anchor_hex": bytes(root).hex(),
            "expected_key_hex": raw(key or LEAF_KEY.public_key()).hex(), "expected": expected}


def main():
    # SHA-1 signatures are made on purpose: the walk accepts them.
    warnings.simplefilter("ignore")
    accepted = [("rsa sha1", "rsa", hashed(hashes.SHA1())),
                ("rsa sha256", "rsa", hashed(hashes.SHA256())),
                ("rsa sha384", "rsa", hashed(hashes.SHA384())),
                ("rsa sha512", "rsa", hashed(hashes.SHA512())),
                ("p256 sha256", "p256", hashed(hashes.SHA256())),
                ("p256 sha384", "p256", hashed(hashes.SHA384())),
                ("p384 sha384", "p384", hashed(hashes.SHA384())),
                ("p384 sha256", "p384", hashed(hashes.SHA256())),
                ("ed25519", "ed25519", hashed(None))]
    cases = []
    serial = 10
    for label, issuer, sign in accepted:
        serial += 10
        cases.append(case(label, chain(issuer, sign, serial), "accepted 1 2"))
        # The last byte of a DER certificate is the last byte of its signature.
        leaf, intermediate, root = chain(issuer, sign, serial + 3)
        leaf[-1] ^= 0x01
        cases.append(case(label + ", leaf signature altered", (leaf, intermediate, root),
                          BROKEN + "leaf not signed by its parent: SignatureVerificationError"))
        leaf, intermediate, root = chain(issuer, sign, serial + 6)
        intermediate[-1] ^= 0x01
        cases.append(case(label + ", intermediate signature altered", (leaf, intermediate, root),
                          BROKEN + "chain link 0 broken: SignatureVerificationError"))
    unsupported = BROKEN + "leaf not signed by its parent: SignatureUnsupportedAlgorithm"
    cases.append(case("rsa sha224", chain("rsa", hashed(hashes.SHA224()), 210), unsupported))
    cases.append(case("p256 sha512", chain("p256", hashed(hashes.SHA512()), 220), unsupported))
    cases.append(case("p521 sha256", chain("p521", hashed(hashes.SHA256()), 230), unsupported))
    cases.append(case("strongbox attestation of a key in software",
                      chain("p256", hashed(hashes.SHA256()), 240, levels=(2, 0)), "accepted 2 0"))
    point_key = ec.derive_private_key(7, ec.SECP256R1()).public_key()
    cases.append(case("a p256 leaf key",
                      chain("p256", hashed(hashes.SHA256()), 250, leaf_public=point_key),
                      "accepted 1 2", key=point_key))
    cases.append(case("an ed25519 chain expecting another key",
                      chain("ed25519", hashed(None), 260),
                      "attested key is not the pinned key (lifted attestation)", key=point_key))
    OUT.write_text(json.dumps({"cases": cases}, indent=1) + "\n")


if __name__ == "__main__":
    main()
