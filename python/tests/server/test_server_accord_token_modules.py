"""Token work on a real `fenra-server`: the node opens a holder's token only for the owner's
session and only through a PKCS#11 module the setting accord.pkcs11_modules allows. A stand-in
library whose constructor writes a marker file is named in `pkcs11.module_path` on every accord
route that signs with a token: it is never loaded (the marker stays absent, in the node and in
any tool it runs), and the answer names the path and the setting. A request that carries its
own signature needs no session."""

import hashlib
import json
import shutil
import subprocess

import pytest

from signin_rows import add_accounts, bearer, sign_in
from test_server_accord import federation, invocation, make_nodes, signatures  # noqa: F401

ALLOWED = "/usr/lib/softhsm/libsofthsm2.so"
HOLDER = "holder-x"
EMPTY = hashlib.sha256(b"").hexdigest()

MARKER_SOURCE = """
#include <stdio.h>
__attribute__((constructor)) static void loaded(void) {
  FILE *f = fopen(MARKER, "a");
  if (f) { fputs("loaded\\n", f); fclose(f); }
}
"""


@pytest.fixture
def marker_module(tmp_path):
    """A shared library that leaves `loaded` in a marker file as soon as anything loads it."""
    if shutil.which("cc") is None:
        pytest.skip("no C compiler to build the stand-in module")
    source = tmp_path / "marker.c"
    source.write_text(MARKER_SOURCE)
    marker = tmp_path / "loaded.txt"
    library = tmp_path / "libmarker.so"
    subprocess.run(["cc", "-shared", "-fPIC", '-DMARKER="%s"' % marker, "-o", str(library),
                    str(source)], check=True, capture_output=True)
    return library, marker


def duty_partial():
    """A conferral partial as the propose route writes it: its hash matches its envelope."""
    envelope = {"dimension": "trust:confers:v1", "scope": ["moderate"], "subject_key_id": "subj-1"}
    canonical = json.dumps(envelope, sort_keys=True, separators=(",", ":")).encode()
    return {"attestation_id": "c0ffee00-0000-4000-8000-000000000000",
            "attesting_key_id": "holder-a", "attested_key_id": "subj-1",
            "attestation_type": "delegates_to", "asserted_at": "2027-01-01T00:00:00Z",
            "attestation_envelope": envelope,
            "original_content_hash": hashlib.sha256(canonical).hexdigest(),
            "scrub_signature_classical": "c2ln", "scrub_key_id": "holder-a",
            "scrub_timestamp": "2027-01-01T00:00:00Z", "persist_row_hash": "00"}


def token_requests(usb, module):
    """Every route that signs with a token, each body asking for it through `module`."""
    holder = {"key_id": HOLDER, "mldsa_usb_path": str(usb), "pkcs11": {"module_path": module}}
    return [
        ("/v1/accord/drill", dict(holder, invocation_id="drill-1")),
        ("/v1/accord/halt", holder),
        ("/v1/accord/invocation", dict(holder, invocation=invocation("drill", "drill-2", EMPTY))),
        ("/v1/accord/announce", dict(holder, message="hello")),
        ("/v1/accord/invocation/concur",
         dict(holder, invocation_kind="constitutional", invocation_id="halt-pending")),
        ("/v1/accord/provision-holder", holder),
        ("/v1/accord/duty/propose", {"holder": holder, "subject_key_id": "subj-1",
                                     "duty": "moderate"}),
        ("/v1/accord/duty/cosign", {"holder": holder, "partial": duty_partial()}),
    ]


def test_a_module_outside_the_setting_is_never_loaded_and_token_work_is_the_owners(
        server_nodes, tmp_path, federation, marker_module):  # noqa: F811
    holders, folder = federation
    library, marker = marker_module
    (node,) = make_nodes(server_nodes, tmp_path, folder, ["tokens"])
    add_accounts(node, [{"wa_id": "wa-ada", "name": "Ada", "role": "root", "password": "pw"},
                        {"wa_id": "wa-obs", "name": "Olga", "role": "observer", "password": "pw"}])
    node.configure("accord.pkcs11_modules", [ALLOWED])
    node.start()
    owner = bearer(sign_in(node, "wa-ada", "pw"))
    observer = bearer(sign_in(node, "wa-obs", "pw"))
    usb = tmp_path / "usb"
    usb.mkdir()

    # A carried signature asks for no session: the halt the concurrence below names is pending.
    halt = invocation("constitutional", "halt-pending", EMPTY)
    status, opened = node.call_json("POST", "/v1/accord/halt",
                                    {"invocation": halt, "signature": signatures(holders, halt)[0]})
    assert status == 200 and opened["quorum_met"] is False, opened

    not_owner = "hardware signing on this node requires the owner (SYSTEM_ADMIN) role"
    refused = ('PKCS#11 module "%s" is not allowed on this node: the setting '
               'accord.pkcs11_modules allows ["%s"] \u2014 nothing was loaded' % (library, ALLOWED))
    for module in (str(library), ALLOWED):
        for path, body in token_requests(usb, module):
            duty = path.startswith("/v1/accord/duty/")
            cases = [(None, 401, "missing bearer session token", "owner_session"),
                     ({"Authorization": "Bearer forged"}, 401, "invalid or expired session",
                      "owner_session"),
                     (observer, 403, not_owner, "owner_session")]
            if module != ALLOWED:
                cases.append((owner, 403, refused, "pkcs11_module"))
            for headers, want_status, error, reason in cases:
                status, answer = node.call_json("POST", path, body, headers)
                assert (status, answer["error"]) == (want_status, error), (path, headers, answer)
                if duty:
                    assert answer["reason_id"] == "accord.duty." + reason, answer
                else:
                    assert list(answer) == ["error"], answer
    assert not marker.exists(), marker.read_text()
    assert list(usb.iterdir()) == []

    # The owner naming the allowed module passes both checks: the token work itself begins, and
    # finds no holder key on the module's token.
    status, answer = node.call_json("POST", "/v1/accord/drill",
                                    token_requests(usb, ALLOWED)[0][1], owner)
    assert status == 400 and answer["error"].startswith("couldn't "), answer
    assert not marker.exists()


def test_unset_the_setting_allows_the_built_in_module_alone(server_nodes, tmp_path, marker_module):
    library, marker = marker_module
    node = server_nodes("default", start=False)
    add_accounts(node, [{"wa_id": "wa-ada", "name": "Ada", "role": "root", "password": "pw"}])
    node.start()
    owner = bearer(sign_in(node, "wa-ada", "pw"))
    (tmp_path / "usb").mkdir()
    body = {"key_id": HOLDER, "mldsa_usb_path": str(tmp_path / "usb"),
            "pkcs11": {"module_path": str(library)}}
    status, answer = node.call_json("POST", "/v1/accord/provision-holder", body, owner)
    assert status == 403, answer
    assert answer["error"].startswith('PKCS#11 module "%s" is not allowed on this node: the '
                                      'setting accord.pkcs11_modules allows ["/' % library), answer
    assert 'libykcs11' in answer["error"], answer
    assert not marker.exists()
