"""Directory facts a test node starts from, written as the rows a node's store holds once it has
admitted them: keys, a community with its members, member devices with their published
encryption keys, a membership removal. The doors that admit these facts from signed records are
not the subject of the tests that use this module, so the rows are written directly.

The statements are written for SQLite (run_sqlite) and, apart from the byte literal, for the
fenralens schema of PostgreSQL as well. Every value is the test's own constant, quoted by
`literal`.
"""

import base64
import hashlib
import json
import os
import secrets

from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric import ed25519, x25519

T0 = "2026-01-01T00:00:00+00:00"


def literal(text):
    return "'" + text.replace("'", "''") + "'"


def node_key_id(ed25519_seed_path, label="node"):
    """The federation key id of a node whose signer holds this Ed25519 seed under `label`: the
    label, "-" and the first ten base32 digits, lower-cased, of the public key's SHA-256."""
    with open(ed25519_seed_path, "rb") as f:
        seed = f.read()
    public = ed25519.Ed25519PrivateKey.from_private_bytes(seed).public_key().public_bytes(
        serialization.Encoding.Raw, serialization.PublicFormat.Raw)
    return label + "-" + base64.b32encode(hashlib.sha256(public).digest()).decode()[:10].lower()


def mlkem768_encapsulation_key():
    """An ML-KEM-768 encapsulation key in its FIPS 203 form: 768 coefficients below q = 3329,
    twelve bits each, then the 32-byte seed rho. Nobody holds its decapsulation key: a wrap to it
    is made and never opened."""
    coefficients = [secrets.randbelow(3329) for _ in range(768)]
    out = bytearray()
    for a, b in zip(coefficients[0::2], coefficients[1::2]):
        out += bytes([a & 0xFF, (a >> 8) | ((b & 0x0F) << 4), b >> 4])
    return bytes(out) + os.urandom(32)


def device_pubkeys():
    """The published encryption keys of a device that is no node of the test: (X25519, ML-KEM-768)
    public keys in standard base64."""
    raw = (serialization.Encoding.Raw, serialization.PublicFormat.Raw)
    x = x25519.X25519PrivateKey.generate().public_key().public_bytes(*raw)
    return base64.b64encode(x).decode(), base64.b64encode(mlkem768_encapsulation_key()).decode()


class Rows:
    """The statements for one store, in the order they must run."""

    def __init__(self, dialect):
        self.dialect = dialect
        self.statements = []
        self.keys = set()

    def _hash(self):
        return "X'00ff'" if self.dialect == "sqlite" else "decode('00ff', 'hex')"

    def key(self, key_id, identity_type="user"):
        if key_id in self.keys:
            return self
        self.keys.add(key_id)
        self.statements.append(
            "INSERT INTO federation_keys (key_id, pubkey_ed25519_base64, algorithm, identity_type, "
            "identity_ref, valid_from, registration_envelope, original_content_hash, "
            "scrub_signature_classical, scrub_key_id, scrub_timestamp, persist_row_hash, "
            f"admitted_at) VALUES ({literal(key_id)}, {literal('pk-' + key_id)}, 'hybrid', "
            f"{literal(identity_type)}, 'ref', {literal(T0)}, '{{}}', {self._hash()}, "
            f"{literal('sig-' + key_id)}, {literal(key_id)}, {literal(T0)}, "
            f"{literal('h-' + key_id)}, {literal(T0)}) ON CONFLICT (key_id) DO NOTHING")
        return self

    def _group(self, kind, group_key_id, members):
        """A community or family founded by the first member; every member joined at T0."""
        self.key(group_key_id, kind)
        roster = []
        for i, member in enumerate(members):
            self.key(member)
            entry = {"key_id": member, "joined_at": "2026-01-01T00:00:00Z"}
            if i == 0:
                entry["role"] = "founder"
            roster.append(entry)
        table = {"community": "federation_communities", "family": "federation_families"}[kind]
        self.statements.append(
            f"INSERT INTO {table} ({kind}_key_id, {kind}_name, members, "
            "founded_at, consensus_protocol, persist_row_hash, admitted_at) VALUES "
            f"({literal(group_key_id)}, {literal(group_key_id)}, "
            f"{literal(json.dumps(roster, separators=(',', ':')))}, {literal(T0)}, "
            f"'founder_only', 'h', {literal(T0)})")
        return self

    def community(self, community_key_id, members):
        return self._group("community", community_key_id, members)

    def family(self, family_key_id, members):
        return self._group("family", family_key_id, members)

    def device(self, member, occurrence_key_id, pubkeys=None, device_class="phone"):
        """An occurrence of `member`, with its published encryption keys when given."""
        self.key(member)
        self.key(occurrence_key_id, "agent")
        x, k = pubkeys if pubkeys else (None, None)
        value = lambda v: literal(v) if v is not None else "NULL"
        self.statements.append(
            "INSERT INTO federation_identity_occurrences (identity_key_id, occurrence_key_id, "
            "device_class, asserted_at, persist_row_hash, pubkey_x25519_base64, "
            f"pubkey_ml_kem_768_base64, admitted_at) VALUES ({literal(member)}, "
            f"{literal(occurrence_key_id)}, {literal(device_class)}, {literal(T0)}, 'h', "
            f"{value(x)}, {value(k)}, {literal(T0)})")
        self.statements.append(
            "INSERT INTO federation_identity_occurrence_history (identity_key_id, "
            f"occurrence_key_id, asserted_at, attesting_key_id) VALUES ({literal(member)}, "
            f"{literal(occurrence_key_id)}, {literal(T0)}, '')")
        return self

    def publish_keys(self, member, occurrence_key_id, pubkeys):
        """A device's encryption keys published after its occurrence was admitted."""
        x, k = pubkeys
        self.statements.append(
            f"UPDATE federation_identity_occurrences SET pubkey_x25519_base64 = {literal(x)}, "
            f"pubkey_ml_kem_768_base64 = {literal(k)} WHERE identity_key_id = {literal(member)} "
            f"AND occurrence_key_id = {literal(occurrence_key_id)}")
        return self

    def removal(self, community_key_id, member, effective_at):
        self.statements.append(
            "INSERT INTO federation_community_membership_revocations (community_key_id, "
            "removed_identity_key_id, removed_at, effective_at, persist_row_hash, admitted_at) "
            f"VALUES ({literal(community_key_id)}, {literal(member)}, {literal(effective_at)}, "
            f"{literal(effective_at)}, 'h', {literal(effective_at)})")
        return self

    def run_sqlite(self, db_path):
        import sqlite3
        with sqlite3.connect(db_path) as db:
            for statement in self.statements:
                db.execute(statement)
        self.statements = []
