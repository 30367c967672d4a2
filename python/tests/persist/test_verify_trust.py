"""The federation trust doors on a SQLite file, SQLite in memory and PostgreSQL: grants proven by
the granter's directory keys (its Ed25519 half signed by PyNaCl), revocations by the stored
granter only, and the TrustRow JSON that lookups and listings answer."""

import base64
import datetime
import json
import os

import nacl.signing
import pytest

import fenra_persist as p
from record_stores import engine_keys, hybrid_engine, open_store
from test_two_nodes_community_blob import signed_record_of

SIGNATURES = [
    ("federation_grant_trust", "($self, signed_grant_json)"),
    ("federation_revoke_trust", "($self, revocation_json)"),
    ("federation_lookup_trust", "($self, key)"),
    ("federation_list_trusted_keys", "($self, trust_filter_json)"),
]


@pytest.mark.parametrize("name, signature", SIGNATURES)
def test_text_signatures(name, signature):
    assert getattr(p.Engine, name).__text_signature__ == signature


def jcs(value):
    return json.dumps(value, sort_keys=True, separators=(",", ":")).encode()


@pytest.fixture(scope="module")
def subject_record(tmp_path_factory):
    """Another node's key record, as that node signed it: the subject that trust is granted to."""
    work = tmp_path_factory.mktemp("subject")
    ed, pq = work / "ed", work / "pq"
    ed.write_bytes(bytes([9]) * 32)
    pq.write_bytes(bytes([8]) * 32)
    saved = {k: os.environ.get(k) for k in ("FENRA_DATA_DIR", "FENRA_PERSIST_KEYRING_PATH_OK")}
    os.environ.update(FENRA_DATA_DIR=str(work / "data"), FENRA_PERSIST_KEYRING_PATH_OK="1")
    p.reset_engine(10.0)
    e = p.Engine(f"sqlite:///{work / 'subject.db'}", "subject-signer", local_key_id="subject",
                 local_key_path=str(ed), local_pqc_key_id="subject-pqc", local_pqc_key_path=str(pq))
    key_id = e.register_self_federation_key("agent", "ref:subject")
    record = signed_record_of(work / "subject.db", key_id)
    e.close_blocking()
    p.reset_engine(10.0)
    for k, v in saved.items():
        if v is None:
            os.environ.pop(k, None)
        else:
            os.environ[k] = v
    return key_id, json.dumps(record)


class Granter:
    """The engine's node key: PyNaCl holds its Ed25519 seed, the engine its ML-DSA-65 key."""

    def __init__(self, engine, key_id, ed_path):
        with open(ed_path, "rb") as f:
            self.nacl = nacl.signing.SigningKey(f.read())
        self.e, self.id = engine, key_id

    def sign(self, message, pqc=True):
        ed = self.nacl.sign(message).signature
        return (base64.b64encode(ed).decode(),
                base64.b64encode(self.e.local_pqc_sign(message + ed)).decode() if pqc else None)

    def grant(self, key, trust_type="partnered", relationship="direct", domains=None,
              expires_at=None, signed_expiry=None, pqc=True, by=None):
        grant = {"key": key, "trust_type": trust_type, "trust_relationship": relationship,
                 "trusted_by": by or self.id}
        if domains is not None:
            grant["trust_domains"] = domains
        if expires_at is not None:
            grant["expires_at"] = expires_at
        signed_form = dict(grant)
        if signed_expiry is not None:
            signed_form["expires_at"] = signed_expiry
        classical, post_quantum = self.sign(
            jcs({"domain": "fenra.trust.grant.v1", "grant": signed_form}), pqc)
        return json.dumps({"grant": grant, "signature_classical_base64": classical,
                           "signature_pqc_base64": post_quantum})

    def revocation(self, key, revoked_at="2026-03-01T10:00:00.123456789+01:00",
                   signed_at="2026-03-01T09:00:00.123456Z"):
        classical, post_quantum = self.sign(jcs({"domain": "fenra.trust.revocation.v1",
                                                 "key": key, "revoked_at": signed_at,
                                                 "revoked_by": self.id}))
        return json.dumps({"key": key, "revoked_by": self.id, "revoked_at": revoked_at,
                           "signature_classical_base64": classical,
                           "signature_pqc_base64": post_quantum})


@pytest.fixture(params=["file", "memory", "postgres"])
def node(request, subject_record, data_dir, tmp_path):
    store = open_store(request.param, tmp_path / "store")
    ed, pq = engine_keys(tmp_path)
    e = hybrid_engine(store.dsn, (ed, pq))
    me = e.register_self_federation_key("node", "ref:a")
    subject, record = subject_record
    e.register_federation_key(record)
    yield Granter(e, me, ed), subject
    e.close_blocking()


def listed(e, **filter_members):
    return [row["key"] for row in json.loads(e.federation_list_trusted_keys(
        json.dumps(filter_members)))]


def test_a_proven_grant_is_read_back_and_a_revocation_expires_it(node):
    g, subject = node
    e = g.e
    assert e.federation_lookup_trust(subject) is None
    assert e.federation_list_trusted_keys("{}") == "[]"
    # The expiry is signed in its Z form, whatever offset the caller wrote.
    assert e.federation_grant_trust(g.grant(
        subject, "temporary", "registry", ["b.example", "a.example"],
        expires_at="2030-01-01T00:00:00+00:00", signed_expiry="2030-01-01T00:00:00Z")) is None
    text = e.federation_lookup_trust(subject)
    row = json.loads(text)
    assert list(row) == ["key", "trust_type", "trust_relationship", "trust_domains",
                         "trusted_by", "trusted_at", "expires_at"]
    assert " " not in text and row["expires_at"] == "2030-01-01T00:00:00Z"
    assert (row["key"], row["trust_type"], row["trust_relationship"], row["trust_domains"],
            row["trusted_by"]) == (subject, "temporary", "registry",
                                   ["b.example", "a.example"], g.id)
    assert row["trusted_at"].endswith("Z")

    # A direct re-grant replaces every trust column; its row has no domains and no expiry.
    e.federation_grant_trust(g.grant(subject))
    row = json.loads(e.federation_lookup_trust(subject))
    assert list(row) == ["key", "trust_type", "trust_relationship", "trusted_by", "trusted_at"]
    assert listed(e) == [subject] and listed(e, trust_type="partnered") == [subject]
    assert listed(e, domain="a.example") == [] and listed(e, trust_relationship="registry") == []

    # The stored expiry of a revocation is the store's time, not the signed revoked_at.
    before = datetime.datetime.now(datetime.timezone.utc) - datetime.timedelta(seconds=2)
    assert e.federation_revoke_trust(g.revocation(subject)) is None
    revoked = json.loads(e.federation_lookup_trust(subject))
    assert datetime.datetime.fromisoformat(revoked["expires_at"]) >= before
    assert listed(e) == [] and listed(e, include_expired=True) == [subject]
    e.federation_grant_trust(g.grant(subject))  # a re-grant is live again
    assert listed(e) == [subject]


def test_refused_grants_and_revocations_write_nothing(node):
    g, subject = node
    e = g.e
    refusals = [
        lambda: e.federation_grant_trust(g.grant(subject, pqc=False)),
        # Signed over the +00:00 text instead of the Z form: the proof fails.
        lambda: e.federation_grant_trust(g.grant(subject, expires_at="2030-01-01T00:00:00+00:00",
                                                 signed_expiry="2030-01-01T00:00:00+00:00")),
        lambda: e.federation_grant_trust(g.grant(subject, by=subject)),  # not the signer
        lambda: e.federation_grant_trust(g.grant(g.id)),  # self-trust, after a good proof
        lambda: e.federation_grant_trust(g.grant(subject, relationship="registry", domains=[])),
        lambda: e.federation_grant_trust(g.grant(subject, domains=[])),
        lambda: e.federation_grant_trust(g.grant("not-registered")),
        lambda: e.federation_revoke_trust(g.revocation(subject, signed_at="2026-03-01T09:00:00Z")),
        lambda: e.federation_revoke_trust(g.revocation("")),
    ]
    for call in refusals:
        with pytest.raises(ValueError) as refused:
            call()
        assert str(refused.value) == "federation_invalid_argument"
    assert e.federation_lookup_trust(subject) is None and e.federation_lookup_trust("") is None
    assert listed(e, include_expired=True) == []
    # Revoking what was never granted, with a good proof, succeeds and changes nothing.
    assert e.federation_revoke_trust(g.revocation(subject)) is None
    assert e.federation_lookup_trust(subject) is None


ARGUMENT_CASES = [
    (lambda e: e.federation_grant_trust("{"), ValueError, "SignedTrustGrant JSON decode: "),
    (lambda e: e.federation_grant_trust('{"grant": {"key": "k"}}'), ValueError,
     "SignedTrustGrant JSON decode: missing field `trust_type`"),
    (lambda e: e.federation_grant_trust(json.dumps({
        "grant": {"key": "k", "trust_type": "Temporary", "trust_relationship": "direct",
                  "trusted_by": "g"}, "signature_classical_base64": "s"})), ValueError,
     "SignedTrustGrant JSON decode: "),
    (lambda e: e.federation_revoke_trust('{"key": "k", "revoked_by": "r"}'), ValueError,
     "SignedTrustRevocation JSON decode: missing field `revoked_at`"),
    (lambda e: e.federation_list_trusted_keys('{"trust_type": "Temporary"}'), ValueError,
     "unknown trust_type: Temporary"),
    (lambda e: e.federation_list_trusted_keys(
        '{"trust_relationship": "peer", "trust_type": "x"}'), ValueError,
     "unknown trust_type: x"),
    (lambda e: e.federation_list_trusted_keys('{"trust_relationship": "Direct"}'), ValueError,
     "unknown trust_relationship: Direct"),
    (lambda e: e.federation_list_trusted_keys('{"include_expired": null}'), ValueError,
     "TrustFilter JSON decode: "),
    (lambda e: e.federation_list_trusted_keys('{"domain": "a", "domain": "b"}'), ValueError,
     "TrustFilter JSON decode: duplicate field `domain`"),
    (lambda e: e.federation_lookup_trust(None), TypeError,
     "federation_lookup_trust() argument 'key' must be str, not NoneType"),
    (lambda e: e.federation_grant_trust(b"{}"), TypeError,
     "federation_grant_trust() argument 'signed_grant_json' must be str, not bytes"),
]


@pytest.mark.parametrize("call, exc, text", ARGUMENT_CASES)
def test_argument_refusals(data_dir, call, exc, text):
    e = p.Engine("sqlite::memory:", "node-signer")
    with pytest.raises(exc) as refused:
        call(e)
    assert str(refused.value).startswith(text), str(refused.value)
    assert e.federation_list_trusted_keys("[null, null, null, true]") == "[]"  # array form
    e.close_blocking()
    with pytest.raises(p.EngineClosed):
        e.federation_list_trusted_keys('{"trust_type": "Temporary"}')
