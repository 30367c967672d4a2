"""Who stands where in a group, end to end on a SQLite file, SQLite in memory and PostgreSQL:
the full history of a family's and a community's membership revocations, the holders of a duty
over a community and over content, a key's consent role, and the row-type report of stored and
admitted attestation types the registry does not register. The node founds its groups and signs
their changes with its own registered hybrid key; the other members are peers' key records."""

import datetime
import hashlib
import json
import re
import uuid

import pytest

import fenra_persist as p
import roster_nodes
from test_roster_changes import node, pool  # noqa: F401 (fixtures)
from roster_nodes import T_JOINED, community, family, jcs, member

INSTANT = re.compile(r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.(\d{3}|\d{6}|\d{9}))?Z$")


def now_text(seconds=0):
    at = datetime.datetime.now(datetime.timezone.utc) + datetime.timedelta(seconds=seconds)
    return at.strftime("%Y-%m-%dT%H:%M:%SZ")


def refused(call, text="federation_invalid_argument"):
    with pytest.raises(ValueError) as info:
        call()
    assert type(info.value) is ValueError and str(info.value) == text


# ---- membership revocations ----

def revoke(node, cohort, group, removed, effective_at, reason=None, witnesses=()):
    """Signs and stores one revocation; the record as the authority signed it."""
    record = {("family_key_id" if cohort == "family" else "community_key_id"): group,
              "removed_identity_key_id": removed, "removed_at": effective_at,
              "effective_at": effective_at}
    terms = {"effective_at": effective_at}
    if reason is not None:
        record["reason"] = terms["reason"] = reason
    if witnesses:
        record["witness_set"] = terms["witness_set"] = list(witnesses)
    classical, pqc = node.signature(record)
    terms.update(authority_key_id=node.me, scrub_signature_classical=classical,
                 scrub_signature_pqc=pqc)
    node.cohort_revoke_member(cohort, group, removed, json.dumps(terms))
    return record


@pytest.mark.parametrize("cohort", ["family", "community"])
def test_every_revocation_is_listed_in_effect_or_not(node, pool, cohort):
    listing = getattr(node, f"list_{cohort}_membership_revocations_for_json")
    make = family if cohort == "family" else community
    group = "grp-1"
    getattr(node, f"put_{cohort}_json")(json.dumps(
        make(node.me, key_id=group, protocol="founder_only")))
    a, b, c = sorted(s.key_id for s in pool)[:3]
    for key in (a, b, c):
        node.cohort_add_member(cohort, group, json.dumps(member(key)), json.dumps(
            node.admission_terms(group, member(key), community=cohort == "community")))
    assert listing(group) == "[]"

    # A family removal may be dated ahead; a community's is immediate (forward secrecy).
    later = now_text(86400) if cohort == "family" else "2026-06-04T00:00:00Z"
    stored = [
        revoke(node, cohort, group, b, "2026-06-01T00:00:00Z", reason="left"),
        revoke(node, cohort, group, a, later, witnesses=[c, b]),
        revoke(node, cohort, group, c, "2026-06-02T00:00:00Z", reason=""),
        revoke(node, cohort, group, b, "2026-06-03T00:00:00Z", reason="again"),
    ]
    text = listing(group)
    listed = json.loads(text)
    # Ordered by the removed key; the two of b next to each other, in the order stored.
    assert [r["removed_identity_key_id"] for r in listed] == [a, b, b, c]
    expected = [stored[1], stored[0], stored[3], stored[2]]
    for got, want in zip(listed, expected):
        row_hash = got.pop("persist_row_hash")
        assert got == want and list(got) == list(want)
        assert row_hash == hashlib.sha256(jcs(want)).hexdigest()
    # No reason and no witnesses are left out, never written as null or [].
    assert '"reason"' not in json.dumps(listed[0]) and '"witness_set"' not in json.dumps(listed[1])
    assert text.startswith('[{"%s":"%s","removed_identity_key_id":"%s","removed_at":"%s",'
                           '"effective_at":"%s","witness_set":["%s","%s"],"persist_row_hash":"'
                           % (f"{cohort}_key_id", group, a, later, later, c, b))
    # The active roster lists a family's a until its removal comes, and neither b nor c.
    active = getattr(node, f"active_{cohort}_members_json")(group)
    print("ABC", sorted(s.key_id for s in pool)[:3], active)
    assert [m["key_id"] for m in json.loads(active)] == (
        [node.me, a] if cohort == "family" else [node.me])
    for other in ("grp-2", "", "GRP-1", " grp-1"):
        assert listing(other) == "[]"
    # The other kind of group under the same key id holds none of these.
    other_kind = "community" if cohort == "family" else "family"
    assert getattr(node, f"list_{other_kind}_membership_revocations_for_json")(group) == "[]"


# ---- duty holders ----

def test_duty_holders_are_the_steward_bound_roots_and_the_content_subjects(node, pool):
    a, b, c = sorted(s.key_id for s in pool)[:3]
    ghost = "ghost-member"  # no key record: bound to no steward
    roster = [{"key_id": node.me, "joined_at": T_JOINED, "role": "founder"},
              {"key_id": a, "joined_at": T_JOINED, "role": "Founder"},
              {"key_id": b, "joined_at": T_JOINED},
              {"key_id": ghost, "joined_at": T_JOINED, "role": "founder"}]
    for key_id, protocol in (("com-fo", "founder_only"), ("com-maj", "majority")):
        node.put_community_json(json.dumps(community(node.me, key_id=key_id, protocol=protocol,
                                                     members=roster)))
    everyone = json.dumps(sorted([node.me, a, b]))
    for duty in ("moderate", "takedown", "review", "", "anything"):
        assert node.duty_holders_for_community_json("com-fo", duty) == json.dumps([node.me])
        assert node.duty_holders_for_community_json("com-maj", duty) == everyone.replace(" ", "")
    for unknown in ("com-none", "", "COM-FO"):
        assert node.duty_holders_for_community_json(unknown, "moderate") == "[]"

    content = hashlib.sha256(b"the content").hexdigest()
    node.emit_attestation(json.dumps({
        "attestation_type": "scores", "attested_key_id": c, "subject_key_ids": [c, node.me, "0subject"],
        "attestation_envelope": {"asserted_at": now_text(), "dimension": "trust:x:v1",
                                 "evidence_refs": [content]}}))
    subjects = sorted([c, node.me, "0subject"])
    holders = node.duty_holders_for_content_json
    # Each key once (the node is a subject and a root), in byte order.
    assert holders(content, "com-fo", "moderate") == json.dumps(subjects).replace(" ", "")
    assert holders(content, "", "review") == json.dumps(subjects).replace(" ", "")
    assert json.loads(holders(content, "com-maj", "moderate")) == sorted(
        set(subjects) | {node.me, a, b})
    # Only 64 lower-case hexadecimal characters name content; any other form only the roots.
    for other in (content.upper(), content[:-1], content + "0", ""):
        assert holders(other, "com-fo", "moderate") == json.dumps([node.me])
        assert holders(other, "", "moderate") == "[]"
    assert holders(hashlib.sha256(b"other").hexdigest(), "com-none", "moderate") == "[]"


# ---- consent roles ----

def key_record(node, key_id):
    return json.loads(node.lookup_public_key(key_id))


def test_a_consent_role_is_set_read_and_revoked_without_touching_the_row_hash(node, pool):
    key = pool[0].key_id
    before = key_record(node, key)["persist_row_hash"]
    assert node.consent_role_json(key) == "null"
    assert node.set_consent_role(key, "peer") is None
    assert node.consent_role_json(key) == '"peer"'
    for bad in ("Peer", "", " peer", "peer ", "none"):
        refused(lambda: node.set_consent_role(key, bad))
        assert node.consent_role_json(key) == '"peer"'
    for role in ("temporary", "partnered", "anonymous", "authorized_review"):
        node.set_consent_role(key_id=key, consent_role=role)
        assert node.consent_role_json(key) == json.dumps(role)
    for revoke_role in (lambda: node.set_consent_role(key), lambda: node.set_consent_role(key, None),
                        lambda: node.set_consent_role(key, "unregistered")):
        node.set_consent_role(key, "peer")
        assert revoke_role() is None
        assert node.consent_role_json(key) == "null"
    assert key_record(node, key)["persist_row_hash"] == before
    # Another key keeps its own role; a key without a record is refused and reads null.
    node.set_consent_role(pool[1].key_id, "anonymous")
    assert node.consent_role_json(key) == "null"
    for absent in ("no-such-key", ""):
        refused(lambda: node.set_consent_role(absent, "peer"))
        refused(lambda: node.set_consent_role(absent, "Peer"))
        assert node.consent_role_json(absent) == "null"
    assert node.consent_role_json(pool[1].key_id) == '"anonymous"'


# ---- row-type report ----

def census(node):
    report = json.loads(node.row_type_report_json())
    assert list(report) == ["enforcement", "held_unregistered", "admitted_unregistered",
                            "composer_dimension_would_refuse"]
    assert report["enforcement"] == "report"
    return report


def counts(entries):
    return {e["label"]: e["count"] for e in entries}


def test_the_row_type_report_names_unregistered_types_held_and_let_through(node):
    stem = "zzprobe" + uuid.uuid4().hex[:8]  # a stem no other test of the process counts
    before = census(node)
    assert before["held_unregistered"] == []

    def emit(kind, dimension="trust:x:v1"):
        node.emit_attestation(json.dumps({
            "attestation_type": kind, "attested_key_id": node.me,
            "attestation_envelope": {"asserted_at": now_text(), "dimension": dimension}}))

    long_type = stem + "x" * 63
    tabbed = stem + "\tb:c"
    for kind in (f"{stem}:one", f"{stem}:two:deep", f"{stem}:one", "scores", "delegates_to",
                 long_type, tabbed):
        emit(kind)
    after = census(node)
    held = after["held_unregistered"]
    assert [h["attestation_type"] for h in held] == sorted(
        [f"{stem}:one", f"{stem}:two:deep", long_type, tabbed])
    by_type = {h["attestation_type"]: h for h in held}
    assert [list(h) for h in held] == [["attestation_type", "type_stem", "count", "oldest",
                                        "newest"]] * 4
    assert by_type[f"{stem}:one"]["count"] == 2 and by_type[f"{stem}:two:deep"]["count"] == 1
    assert by_type[f"{stem}:one"]["type_stem"] == by_type[f"{stem}:two:deep"]["type_stem"] == \
        f"{stem}:"
    assert by_type[long_type]["type_stem"] == long_type[:64]
    assert by_type[tabbed]["type_stem"] == stem + "?b:"
    assert '"attestation_type":"%s\\tb:c"' % stem in node.row_type_report_json()
    one = by_type[f"{stem}:two:deep"]
    assert one["oldest"] == one["newest"] and INSTANT.match(one["oldest"])
    assert by_type[f"{stem}:one"]["oldest"] <= by_type[f"{stem}:one"]["newest"]
    # The process-wide counter: three rows under the shared stem, one each for the other two.
    grown = counts(after["admitted_unregistered"])
    was = counts(before["admitted_unregistered"])
    assert grown.get(f"{stem}:", 0) - was.get(f"{stem}:", 0) == 3
    assert grown.get(long_type[:64], 0) - was.get(long_type[:64], 0) == 1
    labels = [e["label"] for e in after["admitted_unregistered"]]
    assert labels == sorted(labels, key=lambda s: s.encode())


def test_the_row_type_counters_outlive_the_engine(data_dir, tmp_path):
    stem = "zzlive" + uuid.uuid4().hex[:8]
    (tmp_path / "one").mkdir()
    (tmp_path / "two").mkdir()
    first = roster_nodes.open_node("memory", tmp_path / "one")
    first.emit_attestation(json.dumps({
        "attestation_type": f"{stem}:x", "attested_key_id": first.me,
        "attestation_envelope": {"asserted_at": now_text(), "dimension": "trust:x:v1"}}))
    first.close_blocking(10.0)
    p.engine_teardown_wait(10.0)
    second = roster_nodes.open_node("memory", tmp_path / "two")
    report = census(second)
    assert report["held_unregistered"] == []  # a new store holds none
    assert counts(report["admitted_unregistered"])[f"{stem}:"] == 1
