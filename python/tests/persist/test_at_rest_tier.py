"""The engine's pure crypto-tier mapping of a cohort scope and an optional subkind label."""

import pytest

import fenra_persist as p


@pytest.fixture
def engine(data_dir, seeds):
    ed, pq = seeds
    return p.Engine("sqlite::memory:", "node-signer", local_key_id="node", local_key_path=ed,
                    local_pqc_key_id="node-pqc", local_pqc_key_path=pq)


@pytest.mark.parametrize("scope, subkind, tier", [
    ("self", None, "invisible_encrypted"),
    ("family", "infrastructure", "invisible_encrypted"),
    ("community", None, "community_dek"),
    ("affiliations", "Infrastructure", "community_dek"),
    ("community", "infrastructure", "plaintext"),
    ("affiliations", "infrastructure", "plaintext"),
    ("species", None, "plaintext"),
    ("federation", None, "plaintext"),
    ("Self", None, "plaintext"),
    ("", None, "plaintext"),
])
def test_cohort_scope_crypto_tier(engine, scope, subkind, tier):
    assert engine.cohort_scope_crypto_tier(scope, cohort_subkind=subkind) == tier
    if subkind is None:
        assert engine.cohort_scope_crypto_tier(scope) == tier
