"""Scoped delegation reachability through Engine on a SQLite file, SQLite in memory and
PostgreSQL: the bool answer and the verdict token that says why a chain does not confer a scope,
the depth cap, argument refusals before the engine check, and a directory that cannot be read."""

import re

import pytest

import fenra_persist as p
import record_stores
from directory_rows import Rows
from test_send_set_doors import run

CLOSED = "engine has been closed \u2014 construct a new Engine(...)"
SIGNATURE = "($self, issuer_key_id, target_key_id, scope, max_depth)"
METHODS = ("reachable_under_scope", "reachable_under_scope_with_reasons")
TOKENS = {"reachable", "retracted_at_root", "missing_scope", "signer_unreached",
          "substrate_unavailable", "no_trust_roots", "beyond_depth_cap"}


# The delegates' keys are written past the engine, so the walk runs where a test can reach.
@pytest.fixture(params=["file", "postgres"])
def store(request, tmp_path):
    return record_stores.open_store(request.param, tmp_path / "store")


def node(store, tmp_path):
    e = record_stores.hybrid_engine(store.dsn, record_stores.engine_keys(tmp_path))
    return e, e.register_self_federation_key("node", "ref")


def test_both_methods_publish_their_text_signature():
    for name in METHODS:
        assert getattr(p.Engine, name).__text_signature__ == SIGNATURE


@pytest.mark.parametrize("args,cls,text,note", [
    (("a", "b", "s", -1), OverflowError, None, "max_depth"),
    (("a", "b", "s", 2 ** 64), OverflowError, None, "max_depth"),
    (("a", "b", "s", "3"), TypeError, None, "max_depth"),
    (("a", None, "s", 3), TypeError, "'None' is not an instance of 'str'", "target_key_id"),
    (("a", "b", "s"), TypeError, "missing 1 required positional argument: 'max_depth'", None),
])
def test_argument_refusals_come_before_the_engine_check(data_dir, args, cls, text, note):
    e = p.Engine("sqlite::memory:", "k")
    e.close()
    for name in METHODS:
        with pytest.raises(cls) as refused:
            getattr(e, name)(*args)
        if text:
            assert text in str(refused.value)
        assert getattr(refused.value, "__notes__", None) == \
            ([f"while processing '{note}'"] if note else None)
        with pytest.raises(p.EngineClosed, match="^" + re.escape(CLOSED) + "$"):
            getattr(e, name)("a", "b", "s", 3)


def test_verdicts_walk_the_delegation_chain(data_dir, store, tmp_path):
    e, me = node(store, tmp_path)

    def verdict(target, scope="moderate", depth=4):
        token = e.reachable_under_scope_with_reasons(me, target, scope, depth)
        assert token in TOKENS
        # The bool answer agrees with the token.
        assert e.reachable_under_scope(me, target, scope, depth) is (token == "reachable")
        return token

    # No delegates_to edge out of the issuer at all.
    assert verdict("t") == "no_trust_roots"
    assert verdict("t", depth=0) == "signer_unreached"

    run(store, Rows(store.dialect).key("t", "agent").key("u", "agent"))
    grant = e.grant_delegation("t", ["moderate"], True)
    e.grant_delegation("u", ["moderate"], False)
    cases = [
        # (target, scope, max_depth, verdict)
        ("t", "moderate", 1, "reachable"),
        ("t", "moderate", 16, "reachable"),
        ("t", "moderate", 17, "reachable"),
        ("t", "moderate", 2 ** 64 - 1, "reachable"),
        # Depth 0 takes no edge: a live scope-bearing edge out of the issuer is cut by the cap.
        ("t", "moderate", 0, "beyond_depth_cap"),
        ("t", "publish", 0, "signer_unreached"),
        # An edge into the target that lacks the scope.
        ("t", "publish", 3, "missing_scope"),
        # Edges leave the issuer but none reaches this key.
        ("nobody", "moderate", 3, "signer_unreached"),
        # The issuer is no target of its own chain.
        (me, "moderate", 3, "signer_unreached"),
    ]
    for target, scope, depth, expected in cases:
        assert verdict(target, scope, depth) == expected, (target, scope, depth)

    # Withdrawn, the edge into the target no longer confers; the other edge still does.
    e.revoke_delegation(grant, "t")
    assert verdict("t", depth=3) == "retracted_at_root"
    assert verdict("u", depth=3) == "reachable"


def test_an_issuer_without_edges_has_no_trust_roots_in_memory(data_dir, tmp_path):
    e, me = node(record_stores.open_store("memory", tmp_path / "store"), tmp_path)
    assert e.reachable_under_scope_with_reasons(me, "t", "moderate", 3) == "no_trust_roots"
    assert e.reachable_under_scope_with_reasons(me, "t", "moderate", 0) == "signer_unreached"
    assert e.reachable_under_scope(me, "t", "moderate", 3) is False


def test_an_unreadable_directory_is_a_verdict_not_an_exception(data_dir, tmp_path):
    store = record_stores.open_store("file", tmp_path / "store")
    e, me = node(store, tmp_path)
    run(store, Rows(store.dialect).key("t", "agent"))
    e.grant_delegation("t", ["moderate"], False)
    assert e.reachable_under_scope_with_reasons(me, "t", "moderate", 2) == "reachable"
    store.run("ALTER TABLE federation_attestations RENAME TO federation_attestations_gone")
    assert e.reachable_under_scope_with_reasons(me, "t", "moderate", 2) == "substrate_unavailable"
    with pytest.raises(RuntimeError) as refused:
        e.reachable_under_scope(me, "t", "moderate", 2)
    assert str(refused.value).startswith("federation_backend")
    # The engine stays usable once the table is back.
    store.run("ALTER TABLE federation_attestations_gone RENAME TO federation_attestations")
    assert e.reachable_under_scope(me, "t", "moderate", 2) is True
