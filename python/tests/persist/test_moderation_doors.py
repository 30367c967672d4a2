"""The moderation readers through Engine: who is a named moderator of a community for a duty,
and whether a community may federate, on a SQLite file and PostgreSQL, over directory rows
written past the engine; their text signatures, argument refusals and a closed engine."""

import inspect
import json
import re

import pytest

import fenra_persist as p
from directory_rows import Rows, literal
from test_steward_doors import CLOSED, Directory, hybrid, store  # noqa: F401 (fixture)

METHODS = [
    ("is_named_moderator_json", "($self, key_id, community_id, duty)", ("k", "c", "moderate")),
    ("check_no_moderator_federate_json", "($self, community_id)", ("c",)),
]

ADMITTED = '{"admitted":true,"community_known":true}'
UNKNOWN = '{"admitted":true,"community_known":false}'
REFUSED = ('{"admitted":false,"community_known":true,'
           '"reason":"federation_community_no_moderator"}')


def test_the_methods_publish_their_signatures_and_refuse_bad_arguments(data_dir, tmp_path):
    for name, signature, _ in METHODS:
        assert getattr(p.Engine, name).__text_signature__ == signature
        assert list(inspect.signature(getattr(p.Engine, name)).parameters) == [
            x.strip() for x in signature[1:-1].replace("$self", "self").split(",")]
    e = hybrid("sqlite::memory:", tmp_path)
    with pytest.raises(TypeError, match="^" + re.escape(
            "Engine.is_named_moderator_json() missing 1 required positional argument: 'duty'")
            + "$"):
        e.is_named_moderator_json("k", "c")
    with pytest.raises(TypeError, match="^" + re.escape(
            "'int' object is not an instance of 'str'") + "$") as wrong:
        e.check_no_moderator_federate_json(7)
    assert wrong.value.__notes__ == ["while processing 'community_id'"]
    e.close()
    for name, _, args in METHODS:
        with pytest.raises(p.EngineClosed, match="^" + re.escape(CLOSED) + "$"):
            getattr(e, name)(*args)


def test_named_moderators_and_the_federation_verdict(data_dir, store, tmp_path):
    if store.kind == "memory":
        pytest.skip("the directory rows are written past the engine")
    e = hybrid(store.dsn, tmp_path)
    rows = Rows(store.dialect)
    rows.key("bot", "agent")
    # founder_only, the first member its founder; the members are user keys (steward-bound).
    rows.community("com-led", ["lead", "member"])
    rows.community("com-bots", ["bot", "member"])
    path = ["SET search_path TO fenralens"] if store.dialect == "postgres" else []
    store.run(*path, *rows.statements)
    d = Directory(store)
    d.keys |= rows.keys
    d.attest("lead", "deputy", "delegates_to", {"scope": ["moderate"]})
    d.attest("bot", "bot-deputy", "delegates_to", {"scope": ["moderate"]})

    cases = [
        ("lead", "com-led", "moderate", True),      # a steward-bound founder
        ("member", "com-led", "moderate", False),   # not a root under founder_only
        ("deputy", "com-led", "moderate", True),    # the founder's live moderate grant
        ("deputy", "com-led", "review", False),     # the grant does not carry review
        ("bot", "com-bots", "moderate", False),     # an unbound founder is no moderator
        ("bot-deputy", "com-bots", "moderate", False),
        ("lead", "unheld", "moderate", False),
    ]
    for key, community, duty, named in cases:
        assert json.loads(e.is_named_moderator_json(key, community, duty)) is named, (
            key, community, duty)

    assert e.check_no_moderator_federate_json("com-led") == ADMITTED
    assert e.check_no_moderator_federate_json("com-bots") == REFUSED
    assert e.check_no_moderator_federate_json("unheld") == UNKNOWN


def test_the_carve_out_the_depth_cap_and_a_failing_store(data_dir, store, tmp_path):
    if store.kind == "memory":
        pytest.skip("the directory rows are written past the engine")
    e = hybrid(store.dsn, tmp_path)
    rows = Rows(store.dialect)
    rows.key("bot", "agent")
    for key_id in ("com-infra", "com-shout", "com-plain"):
        rows.community(key_id, ["bot"])
    rows.community("com-chain", ["lead"])
    keys, blobs = rows.statements, []
    for key_id, subkind, identity in (("com-infra", "infrastructure", "community,substrate_persist"),
                                      ("com-shout", "Infrastructure", "substrate_persist"),
                                      ("com-plain", "infrastructure", "community")):
        blobs.append(f"UPDATE federation_communities SET policy_blob = "
                     f"{literal(json.dumps({'cohort_subkind': subkind}))} "
                     f"WHERE community_key_id = {literal(key_id)}")
        blobs.append(f"UPDATE federation_keys SET identity_type = {literal(identity)} "
                     f"WHERE key_id = {literal(key_id)}")
    rows.community("com-empty", [])  # no roster, and no carve-out
    path = ["SET search_path TO fenralens"] if store.dialect == "postgres" else []
    store.run(*path, *keys, *blobs)
    assert e.check_no_moderator_federate_json("com-infra") == ADMITTED
    assert e.check_no_moderator_federate_json("com-shout") == REFUSED
    assert e.check_no_moderator_federate_json("com-plain") == REFUSED
    assert e.check_no_moderator_federate_json("com-empty") == REFUSED

    # A chain of takedown grants from the steward-bound founder: five edges qualify, six not.
    d = Directory(store)
    d.keys |= rows.keys
    grant = {"scope": ["takedown"], "sub_delegation": True, "sub_delegation_depth": 10}
    chain = ["lead"] + [f"deputy-{i}" for i in range(1, 7)]
    for issuer, delegate in zip(chain, chain[1:]):
        d.key(delegate, "user")
        d.attest(issuer, delegate, "delegates_to", grant)
    named = [json.loads(e.is_named_moderator_json(k, "com-chain", "takedown")) for k in chain]
    assert named == [True] * 6 + [False]
    assert e.is_named_moderator_json("deputy-1", "com-chain", "review") == "false"
    # Delegates are moderators, not duty holders.
    assert e.duty_holders_for_community_json("com-chain", "takedown") == '["lead"]'

    # A store that cannot be read is raised, never answered as false, [] or a verdict.
    table = store.table("federation_communities")
    store.run(f"ALTER TABLE {table} RENAME TO gone_communities")
    try:
        for call in (lambda: e.is_named_moderator_json("lead", "com-chain", "takedown"),
                     lambda: e.check_no_moderator_federate_json("com-infra"),
                     lambda: e.duty_holders_for_community_json("com-chain", "takedown"),
                     lambda: e.duty_holders_for_content_json("0" * 64, "com-chain", "takedown")):
            with pytest.raises(RuntimeError) as failed:
                call()
            assert str(failed.value) == "federation_backend"
    finally:
        store.run(f"ALTER TABLE {store.table('gone_communities')} RENAME TO "
                  "federation_communities")
