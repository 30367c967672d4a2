"""The list parameters of the delegation and moderation doors refuse a bare str in the words of
a list conversion, naming the parameter, before the engine is asked for its signer."""

import pytest

import fenra_persist as p


@pytest.mark.parametrize("call, param", [
    (lambda e: e.grant_delegation("k", "ab", True), "scopes"),
    (lambda e: e.steward_bind("k", "infra:a"), "infra_scopes"),
    (lambda e: e.steward_bind_incapacity("k", "health", "court", "2030-01-01T00:00:00Z"),
     "domains"),
])
def test_a_bare_str_for_a_list_is_refused_as_a_list_conversion(data_dir, tmp_path, call, param):
    e = p.Engine("sqlite:///" + str(tmp_path / "node.db"), "node-signer")
    with pytest.raises(TypeError) as refused:
        call(e)
    assert str(refused.value) == "Can't extract `str` to `Vec`"
    assert refused.value.__notes__ == [f"while processing '{param}'"]
