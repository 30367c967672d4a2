"""The peer write quota's observation seen from Python: its text signature and argument refusals
(the stores' end-to-end case lives with the attestation doors in test_record_stores.py)."""

import pytest

import fenra_persist as p


def test_text_signature():
    assert p.Engine.peer_quota_observation_json.__text_signature__ == "($self)"


@pytest.mark.parametrize("args,kwargs,text", [
    ((1,), {}, "peer_quota_observation_json() takes no arguments (1 given)"),
    ((), {"peer": "x"}, "peer_quota_observation_json() got an unexpected keyword argument 'peer'"),
])
def test_argument_refusals_come_before_the_usable_check(data_dir, args, kwargs, text):
    e = p.Engine("sqlite::memory:", "k")
    e.close()
    # The binder refuses first: a closed engine still answers with the argument's TypeError.
    with pytest.raises(TypeError) as info:
        e.peer_quota_observation_json(*args, **kwargs)
    assert str(info.value) == text
    with pytest.raises(p.EngineClosed):
        e.peer_quota_observation_json()
