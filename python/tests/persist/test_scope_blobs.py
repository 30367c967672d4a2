"""The scope-blob doors of fenra_persist.Engine: caller-sealed symbols stored as given and read
back by (record id, symbol index), over a SQLite file, an in-memory SQLite store and PostgreSQL
(under scripts/with-postgres)."""

import pytest

import fenra_persist as p
import test_lens_doors as lens
from record_stores import _psql, scratch_postgres_dsn

RECORD = bytes(range(32))
NONCE = b"\x01" * 24
TAG = b"\x02" * 16
KEY = '{"community_key_id": "ck-1", "epoch": 3}'


@pytest.fixture(params=["file", "memory", "postgres"])
def dsn(request, tmp_path):
    if request.param == "file":
        return "sqlite:///" + str(tmp_path / "node.db")
    if request.param == "memory":
        return "sqlite::memory:"
    return scratch_postgres_dsn()


@pytest.fixture
def engine(data_dir, dsn, seeds):
    e = lens.engine(dsn, seeds)
    yield e
    e.close()


def test_the_doors_publish_their_signatures():
    assert p.Engine.put_scope_blob.__text_signature__ == (
        "($self, record_id, symbol_index, nonce, ciphertext, tag, group_dek_ref_json)")
    assert p.Engine.get_scope_blob.__text_signature__ == "($self, record_id, symbol_index)"


def test_the_first_write_of_a_symbol_wins_and_reads_back_as_given(engine):
    assert engine.get_scope_blob(RECORD, 0) is None
    assert engine.put_scope_blob(RECORD, 0, NONCE, b"sealed", TAG, KEY) is None
    # Another seal of the same symbol is no error, and changes nothing.
    assert engine.put_scope_blob(RECORD, 0, b"\x09" * 24, b"other", b"\x08" * 16,
                                 '{"community_key_id": "ck-2", "epoch": 4}') is None
    assert engine.get_scope_blob(RECORD, 0) == (NONCE, b"sealed", TAG)
    # By keyword, an empty ciphertext and the last index; the symbol index is part of the address.
    engine.put_scope_blob(record_id=RECORD, symbol_index=65535, nonce=NONCE, ciphertext=b"",
                          tag=TAG, group_dek_ref_json=KEY)
    assert engine.get_scope_blob(symbol_index=65535, record_id=RECORD) == (NONCE, b"", TAG)
    assert engine.get_scope_blob(RECORD, 1) is None
    assert engine.get_scope_blob(bytes(32), 0) is None


class Sub(bytes):
    pass


@pytest.mark.parametrize("key", [
    '{"epoch": 3, "community_key_id": "ck-1"}',
    '{"community_key_id": "ck-1", "note": [1, 2], "epoch": 0}',
    '["ck-1", 9223372036854775807]',
])
def test_every_form_of_the_key_reference_is_taken(engine, key):
    engine.put_scope_blob(Sub(RECORD), 7, Sub(NONCE), Sub(b"c"), Sub(TAG), key)
    assert engine.get_scope_blob(RECORD, 7) == (NONCE, b"c", TAG)


@pytest.mark.parametrize("key,detail", [
    ('{"community_key_id": "ck-1"}', "missing field `epoch`"),
    ('{"community_key_id": "ck-1", "epoch": 1, "epoch": 2}', "duplicate field `epoch`"),
    ('["ck-1"]', "expected struct GroupDekRef with 2 elements"),
    ('{"community_key_id": "ck-1", "epoch": -1}', "invalid value: integer `-1`"),
    ('{"community_key_id": "ck-1", "epoch": 1.5}', "invalid type: floating point `1.5`"),
    ('{"community_key_id": 5, "epoch": 1}', "invalid type: integer `5`"),
    # Read as a key reference, but beyond the epochs the store keeps.
    ('{"community_key_id": "ck-1", "epoch": 9223372036854775808}', None),
    ('["ck-1", 18446744073709551615]', None),
])
def test_a_bad_key_reference_stores_nothing(engine, key, detail):
    if detail is None:
        with pytest.raises(ValueError, match="^blob_invalid_argument$"):
            engine.put_scope_blob(RECORD, 2, NONCE, b"c", TAG, key)
    else:
        with pytest.raises(ValueError) as caught:
            engine.put_scope_blob(RECORD, 2, NONCE, b"c", TAG, key)
        text = str(caught.value)
        assert text.startswith('group_dek_ref must be JSON {"community_key_id": str, '
                               '"epoch": int}: '), text
        assert detail in text and " at line 1 column " in text, text
    assert engine.get_scope_blob(RECORD, 2) is None


@pytest.mark.parametrize("call,text", [
    (lambda e: e.put_scope_blob(RECORD[:31], 0, NONCE, b"", TAG, KEY),
     "record_id must be exactly 32 bytes, got 31"),
    (lambda e: e.put_scope_blob(RECORD, 0, NONCE + b"x", b"", TAG[:1], KEY),
     "nonce must be exactly 24 bytes, got 25"),
    (lambda e: e.put_scope_blob(RECORD, 0, NONCE, b"", b"", "not json"),
     "tag must be exactly 16 bytes, got 0"),
    (lambda e: e.get_scope_blob(RECORD + b"x", 0), "record_id must be exactly 32 bytes, got 33"),
])
def test_lengths_are_checked_in_order_before_the_key_reference(engine, call, text):
    with pytest.raises(ValueError) as caught:
        call(engine)
    assert str(caught.value) == text
    assert engine.get_scope_blob(RECORD, 0) is None


@pytest.mark.parametrize("args,error,text,param", [
    ((bytearray(RECORD), 0), TypeError, "'bytearray' object is not an instance of 'bytes'",
     "record_id"),
    ((memoryview(RECORD), 0), TypeError, "'memoryview' object is not an instance of 'bytes'",
     "record_id"),
    ((RECORD, 65536), OverflowError, "out of range integral type conversion attempted",
     "symbol_index"),
    ((RECORD, -1), OverflowError, "out of range integral type conversion attempted",
     "symbol_index"),
    ((RECORD, 2 ** 64), OverflowError, None, "symbol_index"),
    ((RECORD, 1.0), TypeError, None, "symbol_index"),
])
def test_arguments_are_converted_before_the_engine_is_checked(data_dir, seeds, args, error, text,
                                                              param):
    e = lens.engine("sqlite::memory:", seeds)
    e.close()
    for call in (lambda: e.get_scope_blob(*args),
                 lambda: e.put_scope_blob(args[0], args[1], NONCE, b"", TAG, KEY)):
        with pytest.raises(error) as caught:
            call()
        if text is not None:
            assert str(caught.value) == text
        assert caught.value.__notes__ == [f"while processing '{param}'"]
    # Well-typed arguments reach the closed engine's refusal before any length is checked.
    with pytest.raises(p.EngineClosed):
        e.get_scope_blob(b"short", 0)
    with pytest.raises(TypeError, match=r"takes 2 positional arguments but 3 were given"):
        e.get_scope_blob(RECORD, 0, 1)


def test_a_stored_row_out_of_shape_fails_that_symbol_only(engine, dsn):
    if not dsn.startswith("postgres"):
        pytest.skip("the row is damaged through the PostgreSQL server")
    engine.put_scope_blob(RECORD, 1, NONCE, b"a", TAG, KEY)
    engine.put_scope_blob(RECORD, 2, NONCE, b"b", TAG, KEY)
    _psql(dsn, "-c", "UPDATE fenralens.federation_scope_blobs SET tag = "
                     "decode(repeat('00', 15), 'hex') WHERE symbol_index = 1")
    with pytest.raises(RuntimeError, match="^blob_backend$"):
        engine.get_scope_blob(RECORD, 1)
    assert engine.get_scope_blob(RECORD, 2) == (NONCE, b"b", TAG)
