"""Organizations and memberships admitted from Python on a SQLite file, SQLite in memory and
PostgreSQL: the wrapper read (object or one-element array, unknown members skipped, its refusals
in the wrapper's words), a steward's hybrid-signed organization stored once and a re-offer
settled, and the admission refusals as their kind tokens with nothing stored."""

import base64
import datetime
import json

import pytest

import fenra_persist as p
from record_stores import engine_keys, hybrid_engine, open_store


def jcs(value):
    return json.dumps(value, sort_keys=True, separators=(",", ":"), ensure_ascii=False).encode()


def instant(seconds_ahead=0):
    at = datetime.datetime.now(datetime.timezone.utc).replace(microsecond=0) + \
        datetime.timedelta(seconds=seconds_ahead)
    return at.strftime("%Y-%m-%dT%H:%M:%S+00:00")


def organization(e, me, attestation_id, asserted_at=None, **envelope_extra):
    envelope = {"attestation_id": attestation_id, "org_id": "org-1", "name": "Org One",
                "org_type": "clinic", "status": "active", "attesting_key_id": me,
                "asserted_at": asserted_at or instant(), **envelope_extra}
    pair = e.local_sign_hybrid(jcs(envelope))
    row = {key: envelope[key] for key in ("attestation_id", "org_id", "name", "org_type",
                                          "status", "asserted_at", "attesting_key_id")}
    row.update(signed_envelope=envelope,
               ed25519_signature_base64=base64.b64encode(pair["classical_sig"]).decode(),
               mldsa65_signature_base64=base64.b64encode(pair["pqc_sig"]).decode())
    return row


def test_the_frames_and_the_wrapper_reads(data_dir):
    for method in ("put_organization", "put_org_membership"):
        assert getattr(p.Engine, method).__text_signature__ == "($self, signed_json)"
    e = p.Engine("sqlite::memory:", "k")
    cases = [
        (e.put_org_membership, "{}",
         "SignedOrgMembership JSON decode: missing field `org_membership` at line 1 column 2"),
        (e.put_organization, '{"organization":{},"organization":{}}',
         "SignedOrganization JSON decode: "),
        (e.put_organization, "[]",
         "SignedOrganization JSON decode: invalid length 0, expected struct SignedOrganization "
         "with 1 element"),
        (e.put_org_membership, "[]",
         "SignedOrgMembership JSON decode: invalid length 0, expected struct "
         "SignedOrgMembership with 1 element"),
        (e.put_organization, "", "SignedOrganization JSON decode: "),
        (e.put_organization, '{"organization":{}} x', "SignedOrganization JSON decode: "),
    ]
    for method, text, expected in cases:
        with pytest.raises(ValueError) as refused:
            method(text)
        assert str(refused.value).startswith(expected), str(refused.value)
    with pytest.raises(TypeError):
        e.put_organization(b"{}")
    assert e.list_organizations_for("org-1") == "[]"
    e.close()
    with pytest.raises(p.EngineClosed):
        e.put_organization("{")


@pytest.mark.parametrize("kind", ["file", "memory", "postgres"])
def test_a_stewards_organization_is_admitted_once(data_dir, tmp_path, kind, capfd):
    store = open_store(kind, tmp_path / "store")
    e = hybrid_engine(store.dsn, engine_keys(tmp_path))
    me = e.register_self_federation_key("steward", "ref:steward")
    refused = [
        (organization(e, me, "o-skew", asserted_at=instant(301 + 60)),
         "federation_clock_skew_violation"),
        (organization(e, me, "o-pay", note={"deep": ["cus_1"]}),
         "federation_payment_processor_identifier"),
        (dict(organization(e, me, "o-unbound"), name="Another Name"),
         "federation_operational_envelope_unbound"),
        (dict(organization(e, me, "o-forged"),
              ed25519_signature_base64=base64.b64encode(bytes(64)).decode()),
         "federation_federation_tier_unverified"),
    ]
    for row, token in refused:
        with pytest.raises(ValueError) as info:
            e.put_organization(json.dumps({"organization": row}))
        assert str(info.value) == token, row["attestation_id"]
    assert e.list_organizations_for("org-1") == "[]"

    # "cus_" alone is no identifier; the array form reads as the object form, extra skipped.
    row = organization(e, me, "o-1", note="cus_")
    assert e.put_organization(json.dumps([row])) is None
    [held] = json.loads(e.list_organizations_for("org-1"))
    assert held["attestation_id"] == "o-1" and held["persist_row_hash"]
    # The same record again, as stored: settled; with another row hash: checked, row unchanged.
    assert e.put_organization(json.dumps({"organization": held, "extra": 1})) is None
    assert e.put_organization(json.dumps({"organization": dict(held, persist_row_hash="")})) \
        is None
    assert json.loads(e.list_organizations_for("org-1")) == [held]

    # The steward admits a membership too; the paged planes serve each row in its element, and
    # a cursor written two hours east reads as the same instant.
    envelope = {"attestation_id": "m-1", "user_id": "user-1", "org_id": "org-1",
                "role": "viewer", "status": "active", "attesting_key_id": me,
                "asserted_at": instant()}
    pair = e.local_sign_hybrid(jcs(envelope))
    membership = dict(envelope, signed_envelope=envelope,
                      ed25519_signature_base64=base64.b64encode(pair["classical_sig"]).decode(),
                      mldsa65_signature_base64=base64.b64encode(pair["pqc_sig"]).decode())
    assert e.put_org_membership(json.dumps({"org_membership": membership})) is None
    [served] = json.loads(e.list_org_memberships_since(None, None, 10))
    assert list(served) == ["org_membership", "admitted_at"]
    assert served["org_membership"]["user_id"] == "user-1"
    [page] = json.loads(e.list_organizations_since(None, None, 10))
    # The whole seconds moved two hours east, the fraction (nanoseconds on SQLite) kept as text.
    seconds, _, fraction = page["admitted_at"].rstrip("Z").partition(".")
    at = datetime.datetime.fromisoformat(seconds + "+00:00")
    east = at.astimezone(datetime.timezone(datetime.timedelta(hours=2))).strftime(
        "%Y-%m-%dT%H:%M:%S") + ("." + fraction if fraction else "") + "+02:00"
    assert [el["organization"]["attestation_id"]
            for el in json.loads(e.list_organizations_since(east, "o-0", 10))] == ["o-1"]
    assert e.list_organizations_since(east, "o-1", 10) == "[]"
    e.close()
