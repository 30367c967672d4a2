"""The task listing's filter in its positional form: exactly the five values in their order; an
array of any other length is refused with the length message, before any store is read."""

import pytest

import fenra_persist as p

FIVE = "struct TaskFilter with 5 elements"


@pytest.fixture
def engine(data_dir):
    e = p.Engine("sqlite::memory:", "node-signer")
    yield e
    e.close_blocking()


@pytest.mark.parametrize("filter_json, length", [
    ("[]", 0), ("[null]", 1), ("[null, null, null, null]", 4),
    ("[null, null, null, null, null, null]", 6),
])
def test_a_filter_array_of_another_length_is_refused(engine, filter_json, length):
    with pytest.raises(ValueError) as refused:
        engine.list_tasks(filter_json, None, 10, None)
    assert str(refused.value).startswith(
        f"TaskFilter JSON decode: invalid length {length}, expected {FIVE}"), str(refused.value)


def test_five_values_read_as_the_object_form(engine):
    window = '{"since": "2026-01-01T00:00:00Z", "until": "2026-02-01T00:00:00Z"}'
    assert engine.list_tasks(f'[{window}, null, null, null, null]', None, 10, None) == \
        engine.list_tasks(f'{{"time_window": {window}}}', None, 10, None)
    assert engine.list_tasks("[null, null, null, null, null]", None, 10, None) == \
        engine.list_tasks("{}", None, 10, None)
