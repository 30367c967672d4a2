"""The argument layer of the trust-grant, tree-head, proof and audit-chain methods of Engine: each
conversion failure is the conversion's own exception with a note naming the argument, only the
first bad argument in signature order is reported, names and positions bind alike, and a
missing argument is reported before a closed engine."""

import pytest

import fenra_persist as p
import record_stores

CLOSED_TYPE = p.EngineClosed
GOOD = {
    "grant_trust": ("t", "g", "technical", "*", None, "r"),
    "revoke_trust_grant": ("t", "g", "technical", "*"),
    "backfill_v020_trust_rows": ("t",),
    "get_trust_grant": ("00000000-0000-4000-8000-000000000000",),
    "lookup_trust_grant": ("g", "technical", "*"),
    "list_trust_grants": ("{}",),
    "current_sth": ("t",),
    "audit_next_chain_position": ("t",),
    "trust_grant_inclusion_proof": ("00000000-0000-4000-8000-000000000000",),
    "trust_grant_consistency_proof": ("t", 1, 1),
    "audit_chain_proof": ("trace",),
}
PARAMS = {
    "grant_trust": ["tenant_id", "grantee_key", "purpose", "scope", "expires_at", "rationale"],
    "revoke_trust_grant": ["tenant_id", "grantee_key", "purpose", "scope"],
    "lookup_trust_grant": ["grantee_key", "purpose", "scope"],
    "list_trust_grants": ["filter_json"],
    "get_trust_grant": ["grant_id"],
    "trust_grant_inclusion_proof": ["grant_id"],
    "trust_grant_consistency_proof": ["tenant_id", "old_size", "new_size"],
    "current_sth": ["tenant_id"],
    "audit_next_chain_position": ["tenant_id"],
    "backfill_v020_trust_rows": ["tenant_id"],
    "audit_chain_proof": ["trace_id"],
}


def hybrid(tmp_path):
    ed, pq = record_stores.engine_keys(tmp_path)
    return p.Engine("sqlite::memory:", "node-signer", local_key_id="node", local_key_path=ed,
                    local_pqc_key_id="node-pqc", local_pqc_key_path=pq)


def outcome(call):
    try:
        return ("answer", call())
    except Exception as error:  # the refusal itself is what is compared
        return (type(error), str(error))


def bad_value(name, index):
    """A value the conversion of that argument refuses, and the exception it raises."""
    if name == "trust_grant_consistency_proof" and index > 0:
        return -1, OverflowError
    return 7, TypeError


@pytest.mark.parametrize("name", sorted(GOOD))
def test_each_argument_refused_with_its_note_first_bad_one_wins(data_dir, tmp_path, name):
    e = hybrid(tmp_path)
    good = GOOD[name]
    for index, param in enumerate(PARAMS[name]):
        args = list(good)
        args[index], exc = bad_value(name, index)
        # Every later argument is bad too: only this one is reported.
        for later in range(index + 1, len(args)):
            args[later] = bad_value(name, later)[0]
        with pytest.raises(exc) as refused:
            getattr(e, name)(*args)
        assert refused.value.__notes__ == [f"while processing '{param}'"], (name, param)
    with pytest.raises(UnicodeEncodeError):
        getattr(e, name)(*(["\ud800"] + list(good[1:])))
    # Names bind as positions do.
    if name not in ("grant_trust", "revoke_trust_grant", "backfill_v020_trust_rows"):
        assert outcome(lambda: getattr(e, name)(**dict(zip(PARAMS[name], good)))) == \
            outcome(lambda: getattr(e, name)(*good))
    e.close()
    with pytest.raises(TypeError):
        getattr(e, name)(*good[:-1])
    with pytest.raises(CLOSED_TYPE):
        getattr(e, name)(*good)


def test_a_size_takes_the_whole_unsigned_range_to_the_body(data_dir, tmp_path):
    e = hybrid(tmp_path)
    for old, new in ((0, 1), (1, 2 ** 64 - 1)):
        with pytest.raises(RuntimeError, match="^audit_merkle$"):
            e.trust_grant_consistency_proof("t", old, new)
    with pytest.raises(TypeError):
        e.trust_grant_consistency_proof("t", 1.0, 1)
