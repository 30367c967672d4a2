"""The media type and file name an upload declares, on a real node over HTTP: a name is kept as
its displayable last component in the listing and the download, and a type that is no media
type or a name with nothing displayable left is refused with nothing written."""

import pytest
import requests

from test_server_drive import auth, drive, file_rows, upload_json  # noqa: F401 (a fixture)


def entry_of(node, attestation_id):
    listing = requests.get(node.url + "/v1/drive", headers=auth(node.root)).json()
    [entry] = [e for e in listing["entries"] if e["attestation_id"] == attestation_id]
    return entry


def test_a_name_keeps_its_displayable_last_component(drive):
    reply = upload_json(drive, b"json", filename="../../etc/\u202epasswd.txt \u3000",
                        media_type="text/plain; charset=utf-8")
    assert reply.status_code == 200, reply.text
    entry = entry_of(drive, reply.json()["attestation_id"])
    assert entry["filename"] == "passwd.txt"
    assert entry["media_type"] == "text/plain; charset=utf-8"

    form = {"cohort": (None, "self"), "size": (None, "9"),
            "file": ("C:\\Users\\me\\..photo.raw..", b"multipart", "image/x-raw")}
    reply = requests.post(drive.url + "/v1/files", files=form, headers=auth(drive.root))
    assert reply.status_code == 200, reply.text
    written = reply.json()["attestation_id"]
    assert entry_of(drive, written)["filename"] == "photo.raw"
    raw = requests.get(drive.url + "/v1/files/" + written, params={"raw": "1"},
                       headers=auth(drive.root))
    assert raw.status_code == 200 and raw.content == b"multipart"
    assert raw.headers["content-disposition"].startswith('attachment; filename="photo.raw"')


@pytest.mark.parametrize("fields,reason,detail", [
    ({"media_type": "text"}, "drive.bad_media_type",
     "text is not an RFC 6838 media type (type/subtype)"),
    ({"media_type": ""}, "drive.bad_media_type",
     " is not an RFC 6838 media type (type/subtype)"),
    ({"media_type": "image/p ng"}, "drive.bad_media_type",
     "image/p ng is not an RFC 6838 media type (type/subtype)"),
    ({"filename": "docs/"}, "drive.bad_filename", None),
    ({"filename": " .. \u200f\u0007 "}, "drive.bad_filename", None),
])
def test_refused_types_and_names_write_nothing(drive, fields, reason, detail):
    before = file_rows(drive)
    reply = upload_json(drive, b"bytes", **fields)
    body = reply.json()
    assert (reply.status_code, list(body), body["reason_id"]) == \
        (400, ["detail", "error", "reason_id"], reason)
    if detail is not None:
        assert body["detail"] == detail
    assert file_rows(drive) == before
