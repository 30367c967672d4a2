#!/usr/bin/env python3
"""Mint the development federation's trust documents with fresh keys.

Issues a development custody root, two intermediates under it and, for each seated accord holder
(A1, B1, C1), the token certificates a custody attestation carries (slot f9, signed by the
intermediates, and slot 9c, signed by slot f9), then runs the built dev_federation tool, which
makes the holders' and the canonical server's hybrid keys and writes the seed documents through
the node's own codecs.

Writes into the document directory (default federation/data/genesis):
  custody_root.pem         the development custody root (a build input: custody evidence is
                           walked to it)
  accord_holder_seed.json  the seated holders' signed key records with their custody evidence
  canonical_seed.json      the genesis bundle the holders authorize
  accord_genesis.json      the accord family genesis: the founders' co-signed family envelope
  accord_founders.json     the founder list (A1, B1, C1) the genesis is pinned against
  accord_ceremony_keys.json  the public keys of the seated primaries and the vaulted spares
                           (A2, B2, C2)

Private keys never reach the disk: the certificate keys live in this process, the hybrid keys in
the tool's, and the temporary directory that carries the (public) certificates between the two is
deleted on the way out.

Also writes a test vector (default store/tests/vectors/dev_registry_claim.json): a `registry`
claim co-scrubbed by A1 and B1, for the admission tests, which hold no holder key.

Usage: gen_dev_federation.py --tool PATH [--out DIR] [--claim-vector PATH] [--minted-on DAY]
"""

import argparse
import datetime
import os
import shutil
import subprocess
import sys
import tempfile

from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.x509.oid import NameOID

HOLDERS = ("A1", "B1", "C1")
# Token attestation extensions the custody check reads.
FIRMWARE = x509.ObjectIdentifier("1.3.6.1.4.1.41482.3.3")
SERIAL = x509.ObjectIdentifier("1.3.6.1.4.1.41482.3.7")
POLICY = x509.ObjectIdentifier("1.3.6.1.4.1.41482.3.8")
FIPS = x509.ObjectIdentifier("1.3.6.1.4.1.41482.3.10")
NOT_BEFORE = datetime.datetime(2026, 1, 1, tzinfo=datetime.timezone.utc)
NOT_AFTER = datetime.datetime(2046, 1, 1, tzinfo=datetime.timezone.utc)


def name(common_name):
    return x509.Name([
        x509.NameAttribute(NameOID.ORGANIZATION_NAME, "Fenra development federation"),
        x509.NameAttribute(NameOID.COMMON_NAME, common_name),
    ])


def issue(subject, subject_key, issuer, issuer_key, ca, extensions=()):
    builder = (x509.CertificateBuilder()
               .subject_name(name(subject))
               .issuer_name(name(issuer))
               .public_key(subject_key.public_key())
               .serial_number(x509.random_serial_number())
               .not_valid_before(NOT_BEFORE)
               .not_valid_after(NOT_AFTER)
               .add_extension(x509.BasicConstraints(ca=ca, path_length=None), critical=True))
    for oid, value in extensions:
        builder = builder.add_extension(x509.UnrecognizedExtension(oid, value), critical=False)
    return builder.sign(issuer_key, hashes.SHA256())


def der_integer(value):
    body = value.to_bytes((value.bit_length() + 8) // 8, "big")
    return bytes([0x02, len(body)]) + body


def fresh_key():
    return ec.generate_private_key(ec.SECP256R1())


def write_certificates(cert_dir, out_dir):
    root_key, upper_key, lower_key = fresh_key(), fresh_key(), fresh_key()
    root_cn = "Fenra Development Custody Root"
    upper_cn = "Fenra Development Custody Intermediate"
    lower_cn = "Fenra Development Token Attestation Intermediate"
    root = issue(root_cn, root_key, root_cn, root_key, True)
    upper = issue(upper_cn, upper_key, root_cn, root_key, True)
    lower = issue(lower_cn, lower_key, upper_cn, upper_key, True)
    for index, holder in enumerate(HOLDERS):
        device_key, slot_key = fresh_key(), fresh_key()
        device_cn = "Fenra Development Token %s Attestation" % holder
        device = issue(device_cn, device_key, lower_cn, lower_key, True, [(FIPS, b"\x01")])
        slot = issue("Fenra Development Token %s Slot 9c" % holder, slot_key, device_cn,
                     device_key, False,
                     [(FIRMWARE, bytes([5, 7, 1])), (SERIAL, der_integer(20260001 + index)),
                      (POLICY, bytes([1, 2]))])  # PIN once per session, touch always
        for suffix, cert in (("9c", slot), ("chain0", device), ("chain1", lower),
                             ("chain2", upper)):
            with open(os.path.join(cert_dir, "%s.%s.der" % (holder, suffix)), "wb") as f:
                f.write(cert.public_bytes(serialization.Encoding.DER))
    with open(os.path.join(out_dir, "custody_root.pem"), "wb") as f:
        f.write(root.public_bytes(serialization.Encoding.PEM))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--tool", required=True, help="the built dev_federation tool")
    root = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
    parser.add_argument("--out", default=os.path.join(root, "federation", "data", "genesis"))
    parser.add_argument("--claim-vector",
                        default=os.path.join(root, "store", "tests", "vectors",
                                             "dev_registry_claim.json"))
    parser.add_argument("--minted-on", default=datetime.datetime.now(datetime.timezone.utc)
                        .date().isoformat(),
                        help="the minting day, YYYY-MM-DD (default: today, UTC); the genesis "
                             "drill is dated the day before, so a node reads the root's drill "
                             "fresh for 90 days and stale from 180: re-mint before then")
    args = parser.parse_args()
    os.makedirs(args.out, exist_ok=True)
    cert_dir = tempfile.mkdtemp(prefix="fenra-devfed-")
    try:
        write_certificates(cert_dir, args.out)
        os.makedirs(os.path.dirname(args.claim_vector), exist_ok=True)
        subprocess.run([args.tool, cert_dir, args.out, args.claim_vector, args.minted_on],
                       check=True)
    finally:
        shutil.rmtree(cert_dir, ignore_errors=True)
    print("wrote the development federation into %s" % args.out)


if __name__ == "__main__":
    sys.exit(main())
