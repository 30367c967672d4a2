"""fenra_edge.content_multiplicity as the host calls it: a dict of the members' masses and the
largest cluster of similar members, ValueError with the function's name before the refusal of an
input the measurement cannot resample, and TypeError for arguments that are not what it takes."""

import fenra_edge
import pytest

PREFIX = "content_multiplicity: "


def test_masses_and_multiplicity():
    # The short member stretched to 6 bytes is the long one: one cluster of two; the far one
    # stands alone.
    measured = fenra_edge.content_multiplicity([b"\x01\x02\x03", b"\x01\x01\x02\x02\x03\x03",
                                                b"\xff" * 6], "text")
    assert list(measured) == ["member_masses", "max_source_multiplicity"]
    assert measured["member_masses"] == pytest.approx([12 / 1554, 12 / 1554, 1530 / 1554])
    assert measured["max_source_multiplicity"] == 2
    assert fenra_edge.content_multiplicity((b"\x07",), "text") == {
        "member_masses": [1.0], "max_source_multiplicity": 1}


@pytest.mark.parametrize("members, text", [
    ([], "no members: the multiplicity surface requires at least one member"),
    ([b"\x01", b"", b""], "empty member at index 1: zero-length payloads cannot be resampled"),
])
def test_refused_inputs_raise_value_error(members, text):
    with pytest.raises(ValueError) as raised:
        fenra_edge.content_multiplicity(members, "text")
    assert str(raised.value) == PREFIX + text


@pytest.mark.parametrize("members, corpus_kind", [
    (b"\x01\x02", "text"),      # a bytes object is not a list of payloads
    (["ab"], "text"),           # a str member
    ([b"\x01"], 3),             # a corpus kind that is not a str
])
def test_arguments_that_do_not_convert_raise_type_error(members, corpus_kind):
    with pytest.raises(TypeError):
        fenra_edge.content_multiplicity(members, corpus_kind)
