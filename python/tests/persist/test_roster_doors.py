"""The roster methods' Python surface: their signatures, the frame's argument refusals, the order
in which each method checks its inputs (the engine, then the cohort word, then its JSON
arguments in the order named, all before any store work), and the interpreter lock let go while
the directory works."""

import json

import pytest

import fenra_persist as p
import roster_nodes
from conftest import spins_while

CLOSED = "engine has been closed \u2014 construct a new Engine(...)"
UNKNOWN = ('unknown cohort "{}" (expected one of: self | family | community | affiliations)')
ENVELOPE = '{"family_key_id": "fam-1"}'
SHARES = "[]"

# name, parameters (with defaults), a call that passes every decoder.
METHODS = [
    ("active_family_members_json", "family_key_id", ("fam-1",)),
    ("active_community_members_json", "community_key_id", ("com-1",)),
    ("cohort_active_members_json", "cohort, group_key_id", ("family", "fam-1")),
    ("cohort_active_member_keys_json", "cohort, group_key_id", ("family", "fam-1")),
    ("cohort_lookup_group_json", "cohort, group_key_id", ("family", "fam-1")),
    ("cohort_groups_of_json", "cohort, member_key_id", ("family", "k")),
    ("cohort_add_member", "cohort, group_key_id, member_json, admit_spec_json",
     ("family", "fam-1", '{"key_id": "k", "joined_at": "2026-05-02T00:00:00Z"}', "{}")),
    ("add_community_member", "community_key_id, member_json, admit_spec_json",
     ("com-1", '{"key_id": "k", "joined_at": "2026-05-02T00:00:00Z"}', "{}")),
    ("cohort_revoke_member", "cohort, group_key_id, removed_key_id, revoke_spec_json",
     ("family", "fam-1", "k", '{"effective_at": "2026-05-02T00:00:00Z"}')),
    ("cohort_swap_member",
     "cohort, group_key_id, out_key_id, in_member_json, revoke_spec_json, admit_spec_json",
     ("family", "fam-1", "k", '{"key_id": "j", "joined_at": "2026-05-02T00:00:00Z"}',
      '{"effective_at": "2026-05-02T00:00:00Z"}', "{}")),
    ("cohort_supersede_group", "cohort, new_group_json, authorization_json=None",
     ("family", json.dumps(roster_nodes.family("k")))),
    ("cohort_group_history", "cohort, group_key_id", ("family", "fam-1")),
    ("cohort_group_at", "cohort, group_key_id, version", ("family", "fam-1", 1)),
    ("cohort_build_membership_change_envelope",
     "cohort, group_key_id, new_member_key_ids_json, entrenched, consensus_protocol=None",
     ("family", "fam-1", '["k"]', False)),
    ("cohort_verify_membership_quorum",
     "cohort, group_key_id, change_envelope_json, signatures_json",
     ("family", "fam-1", ENVELOPE, SHARES)),
    ("cohort_supersede_group_with_quorum",
     "cohort, new_group_json, change_envelope_json, signatures_json",
     ("family", json.dumps(roster_nodes.family("k")), ENVELOPE, SHARES)),
]
COHORT_METHODS = [m for m in METHODS if m[1].startswith("cohort,")]


@pytest.fixture
def engine(data_dir):
    return p.Engine("sqlite::memory:", "k")


@pytest.mark.parametrize("name,params,_", METHODS, ids=[m[0] for m in METHODS])
def test_signatures_name_every_parameter(name, params, _):
    assert getattr(p.Engine, name).__text_signature__ == f"($self, {params})"


def argument_cases():
    for name, params, good in METHODS:
        names = [q.split("=")[0].strip() for q in params.split(",")]
        required = [n for n, q in zip(names, params.split(",")) if "=" not in q]
        yield name, good[:len(required) - 1], TypeError, (
            f"Engine.{name}() missing 1 required positional argument: '{required[-1]}'"), None
        for i, value in enumerate(good):
            wrong = 7 if isinstance(value, str) else "7"
            expected = ("'int' object is not an instance of 'str'" if isinstance(value, str)
                        else "'str' object is not an instance of 'bool'"
                        if isinstance(value, bool) else None)
            args = good[:i] + (wrong,) + good[i + 1:]
            yield name, args, TypeError, expected, names[i]
    yield "cohort_group_at", ("family", "fam-1", -1), OverflowError, (
        "out of range integral type conversion attempted"), "version"
    yield "cohort_group_at", ("family", "fam-1", 2**32), OverflowError, (
        "out of range integral type conversion attempted"), "version"
    yield "cohort_group_at", ("family", "fam-1", 2**64), OverflowError, None, "version"
    yield "cohort_build_membership_change_envelope", ("family", "fam-1", "[]", 1), TypeError, (
        "'int' object is not an instance of 'bool'"), "entrenched"
    yield "cohort_supersede_group", ("family", "{}", 5), TypeError, (
        "'int' object is not an instance of 'str'"), "authorization_json"


@pytest.mark.parametrize("name,args,exc,text,param", list(argument_cases()))
def test_the_frame_refuses_arguments_before_the_engine_is_checked(engine, name, args, exc, text,
                                                                  param):
    engine.close()  # the frame's refusal comes first even on a closed engine
    with pytest.raises(exc) as refused:
        getattr(engine, name)(*args)
    assert type(refused.value) is exc
    if text is not None:
        assert str(refused.value) == text
    if param is not None:
        assert refused.value.__notes__ == [f"while processing '{param}'"]


def test_arguments_are_taken_by_name_and_unknown_names_refused(engine):
    assert engine.cohort_group_at(version=0, group_key_id="fam-1", cohort="family") is None
    assert engine.cohort_groups_of_json(member_key_id="k", cohort="family") == "[]"
    with pytest.raises(TypeError) as refused:
        engine.cohort_group_history("family", group="fam-1")
    assert str(refused.value) == (
        "Engine.cohort_group_history() got an unexpected keyword argument 'group'")


@pytest.mark.parametrize("name,_,good", METHODS, ids=[m[0] for m in METHODS])
def test_a_closed_engine_is_refused_before_the_cohort_word(engine, name, _, good):
    engine.close()
    with pytest.raises(p.EngineClosed) as refused:
        getattr(engine, name)(*(("Family",) + good[1:] if name.startswith("cohort_") else good))
    assert str(refused.value) == CLOSED
    # The crypto tier is no store read and answers on a closed engine.
    assert engine.cohort_scope_crypto_tier("affiliations", "infrastructure") == "plaintext"


@pytest.mark.parametrize("word", ["Family", " family", "", "self\n", 'fam"ily', "famille"])
@pytest.mark.parametrize("name,_,good", COHORT_METHODS, ids=[m[0] for m in COHORT_METHODS])
def test_an_unknown_cohort_word_is_refused_before_any_json_argument(engine, name, _, good, word):
    # Every other text argument is malformed: the cohort word is judged first.
    args = (word,) + tuple("{" if isinstance(a, str) and a[:1] in "{[" else a for a in good[1:])
    with pytest.raises(ValueError) as refused:
        getattr(engine, name)(*args)
    quoted = json.dumps(word)[1:-1]  # the word's escapes: a quote, a backslash, controls
    assert str(refused.value) == UNKNOWN.format(quoted)


M = '{"key_id": "k", "joined_at": "2026-05-02T00:00:00Z"}'
R = '{"effective_at": "2026-05-02T00:00:00Z"}'
F = json.dumps(roster_nodes.family("k"))
C = json.dumps(roster_nodes.community("k"))
# method, arguments, the prefix of the ValueError, a part of the reader's message after it.
DECODE_ORDER = [
    ("cohort_add_member", ("family", "g", "{", "{"), "cohort_add_member member JSON: ", "EOF"),
    ("cohort_add_member", ("family", "g", '{"key_id": "k"}', "{"),
     "cohort_add_member member JSON: ", "missing field `joined_at`"),
    ("cohort_add_member", ("family", "g", '{"key_id": "k", "key_id": "k", "joined_at": "x"}', "{}"),
     "cohort_add_member member JSON: ", "duplicate field `key_id`"),
    ("cohort_add_member", ("family", "g", M, '{"cosignatures": null}'),
     "cohort_add_member AdmitSpec JSON: ", ""),
    ("cohort_add_member", ("family", "g", M, "{} x"),
     "cohort_add_member AdmitSpec JSON: ", "trailing characters"),
    ("add_community_member", ("com-1", "{", "{"), "CommunityMember decode: ", "EOF"),
    ("add_community_member", ("com-1", '{"key_id": "k"}', "{}"), "CommunityMember decode: ",
     "missing field `joined_at`"),
    ("add_community_member", ("com-1", M, "{} x"), "AdmitSpec decode: ", "trailing characters"),
    ("cohort_revoke_member", ("family", "g", "k", '{"reason": "x"}'),
     "revoke_spec_json: ", "missing field `effective_at`"),
    ("cohort_revoke_member", ("self", "g", "k", '{"effective_at": "2026-05-02T00:00:00Z", '
                                                '"witness_set": null}'),
     "revoke_spec_json: ", ""),
    ("cohort_swap_member", ("family", "g", "k", "[", "{", "{"),
     "cohort_swap_member in_member JSON: ", ""),
    ("cohort_swap_member", ("family", "g", "k", M, "{", "{"), "revoke_spec_json: ", ""),
    ("cohort_swap_member", ("self", "g", "k", M, R, '{"authority_key_id": 5}'),
     "admit_spec_json: ", "invalid type"),
    ("cohort_supersede_group", ("self", "{", "{"), "authorization_json: ", ""),
    ("cohort_supersede_group", ("family", "{}", "nul"), "authorization_json: ", ""),
    ("cohort_supersede_group", ("family", "{}", '{"ok": 1}'), "supersede family JSON: ",
     "missing field"),
    ("cohort_supersede_group", ("community", F, None), "supersede community JSON: ", ""),
    ("cohort_supersede_group", ("affiliations", C + " x", ""), "supersede community JSON: ",
     "trailing characters"),
    ("cohort_build_membership_change_envelope", ("family", "g", '{"a": 1}', True),
     "new_member_key_ids_json: ", "expected a sequence"),
    ("cohort_build_membership_change_envelope", ("self", "g", '["a", 2]', True),
     "new_member_key_ids_json: ", "expected a string"),
    ("cohort_verify_membership_quorum", ("self", "g", "{", "{"), "change_envelope_json: ", ""),
    ("cohort_verify_membership_quorum", ("self", "g", "{}", '[{"member_id": "a"}]'),
     "signatures_json: ", "missing field `ed25519_signature_base64`"),
    ("cohort_verify_membership_quorum", ("family", "g", "{}", "{}"), "signatures_json: ", ""),
    ("cohort_supersede_group_with_quorum", ("self", "{", "{", "{"), "change_envelope_json: ", ""),
    ("cohort_supersede_group_with_quorum", ("self", "{", "{}", "[1]"), "signatures_json: ", ""),
    ("cohort_supersede_group_with_quorum", ("family", C, "{}", "[]"), "supersede family JSON: ",
     "missing field"),
    ("cohort_supersede_group_with_quorum", ("community", F, "{}", "[]"),
     "supersede community JSON: ", "missing field"),
]


@pytest.mark.parametrize("name,args,prefix,part", DECODE_ORDER)
def test_json_arguments_are_refused_in_the_order_named(engine, name, args, prefix, part):
    with pytest.raises(ValueError) as refused:
        getattr(engine, name)(*args)
    text = str(refused.value)
    assert text.startswith(prefix) and part in text, text
    assert " at line " in text or part == ""


SELF_REFUSALS = [
    # After the authorization is decoded, before the group is.
    ("cohort_supersede_group", ("self", "not a group", '{"a": 1}'),
     "cohort_supersede_group: the `self` cohort is not versioned"),
    ("cohort_supersede_group", ("self", "not a group", ""),
     "cohort_supersede_group: the `self` cohort is not versioned"),
    # After both JSON arguments are decoded, before the group is.
    ("cohort_supersede_group_with_quorum", ("self", "not a group", "{}", "[]"),
     "cohort_supersede_group_with_quorum: the `self` cohort is not versioned"),
    # The directory's refusals, raised as the kind token alone.
    ("cohort_add_member", ("self", "id", M, "{}"), "federation_invalid_argument"),
    ("cohort_swap_member", ("self", "id", "k", M, R, "{}"), "federation_invalid_argument"),
    ("cohort_group_history", ("self", "id"), "federation_invalid_argument"),
    ("cohort_group_at", ("self", "id", 1), "federation_invalid_argument"),
    ("cohort_build_membership_change_envelope", ("self", "id", "[]", False),
     "federation_invalid_argument"),
    ("cohort_verify_membership_quorum", ("self", "id", "{}", "[]"), "federation_invalid_argument"),
]


@pytest.mark.parametrize("name,args,text", SELF_REFUSALS)
def test_the_self_cohort_is_refused_where_it_has_no_roster_or_versions(engine, name, args, text):
    with pytest.raises(ValueError) as refused:
        getattr(engine, name)(*args)
    assert type(refused.value) is ValueError and str(refused.value) == text


@pytest.mark.parametrize("scope,subkind,tier", [
    ("self", None, "invisible_encrypted"), ("family", "infrastructure", "invisible_encrypted"),
    ("community", None, "community_dek"), ("affiliations", "Infrastructure", "community_dek"),
    ("affiliations", "infrastructure", "plaintext"), ("species", None, "plaintext"),
    ("Community", None, "plaintext"), ("", None, "plaintext")])
def test_cohort_scopes_map_to_their_crypto_tier(engine, scope, subkind, tier):
    assert engine.cohort_scope_crypto_tier(scope, subkind) == tier


def test_the_lock_is_released_while_the_directory_verifies(data_dir, tmp_path):
    node = roster_nodes.open_node("file", tmp_path)
    node.put_family_json(json.dumps(roster_nodes.family(node.me)))
    envelope = node.cohort_build_membership_change_envelope("family", "fam-1", "[]", False)
    # The same valid share many times over: each one is verified, and counts once.
    shares = json.dumps([node.share(envelope)] * 3000)
    with pytest.raises(ValueError):  # an empty roster is no group
        node.cohort_verify_membership_quorum("family", "fam-1", envelope, shares)
    envelope = node.cohort_build_membership_change_envelope(
        "family", "fam-1", json.dumps([node.me]), False)
    shares = json.dumps([node.share(envelope)] * 3000)
    assert spins_while(lambda: node.cohort_verify_membership_quorum(
        "family", "fam-1", envelope, shares)) > 1000
    # The runtime hold of each call was given back: the engine closes at once.
    assert node.close_blocking(10.0) is not None
