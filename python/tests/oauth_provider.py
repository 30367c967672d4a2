"""A small OAuth 2.0 / OpenID provider of our own for the sign-in tests: standard-library HTTP
over TLS on 127.0.0.1 (a free port), its certificate issued by a throw-away test authority. It
serves the token, account and e-mail endpoints of the three provider shapes the node knows
(Google, GitHub and Discord) at their usual paths, checks what a real provider checks (client
credentials, the redirect URI, the PKCE S256 verifier against the challenge of the approval) and
can be told to misbehave per endpoint.

The person's approval at the provider's page is `approve(...)`: it takes the parameters the
node put into the authorization URL and hands back the code the provider would send to the
callback."""

import base64
import datetime
import hashlib
import ipaddress
import json
import secrets
import ssl
import threading
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.x509.oid import NameOID

TOKEN_PATHS = {"/token": "google", "/login/oauth/access_token": "github",
               "/api/oauth2/token": "discord"}
USER_PATHS = {"/oauth2/v2/userinfo": "google", "/user": "github", "/api/users/@me": "discord"}
EMAILS_PATH = "/user/emails"
STALL_SECONDS = 16  # past the node's 15 s total per-request deadline


def _name(text):
    return x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, text)])


def make_test_authority(folder):
    """A CA and a server certificate for 127.0.0.1 signed by it; returns (ca.pem, cert, key)."""
    now = datetime.datetime.now(datetime.timezone.utc)
    ca_key = ec.generate_private_key(ec.SECP256R1())
    ca = (x509.CertificateBuilder().subject_name(_name("fenra test authority"))
          .issuer_name(_name("fenra test authority")).public_key(ca_key.public_key())
          .serial_number(x509.random_serial_number())
          .not_valid_before(now - datetime.timedelta(minutes=5))
          .not_valid_after(now + datetime.timedelta(days=1))
          .add_extension(x509.BasicConstraints(ca=True, path_length=0), critical=True)
          .add_extension(x509.KeyUsage(digital_signature=True, key_cert_sign=True, crl_sign=True,
                                       content_commitment=False, key_encipherment=False,
                                       data_encipherment=False, key_agreement=False,
                                       encipher_only=False, decipher_only=False), critical=True)
          .sign(ca_key, hashes.SHA256()))
    key = ec.generate_private_key(ec.SECP256R1())
    cert = (x509.CertificateBuilder().subject_name(_name("127.0.0.1")).issuer_name(ca.subject)
            .public_key(key.public_key()).serial_number(x509.random_serial_number())
            .not_valid_before(now - datetime.timedelta(minutes=5))
            .not_valid_after(now + datetime.timedelta(days=1))
            .add_extension(x509.SubjectAlternativeName(
                [x509.IPAddress(ipaddress.ip_address("127.0.0.1"))]), critical=False)
            .add_extension(x509.ExtendedKeyUsage([x509.oid.ExtendedKeyUsageOID.SERVER_AUTH]),
                           critical=False)
            .sign(ca_key, hashes.SHA256()))
    folder.mkdir(parents=True, exist_ok=True)
    paths = folder / "ca.pem", folder / "server.pem", folder / "server.key"
    paths[0].write_bytes(ca.public_bytes(serialization.Encoding.PEM))
    paths[1].write_bytes(cert.public_bytes(serialization.Encoding.PEM))
    paths[2].write_bytes(key.private_bytes(serialization.Encoding.PEM,
                                           serialization.PrivateFormat.PKCS8,
                                           serialization.NoEncryption()))
    return paths


def s256(verifier):
    digest = hashlib.sha256(verifier.encode("ascii")).digest()
    return base64.urlsafe_b64encode(digest).rstrip(b"=").decode()


class OAuthTestProvider:
    """One provider process-in-a-thread. `clients` maps client_id -> client_secret; `users`
    maps a shape ("google", "github", "discord") to the account record its user endpoint
    answers; `emails` is GitHub's e-mail list; `faults` maps an endpoint path to one of
    "status", "not_json", "no_token", "no_id", "stall"."""

    def __init__(self, folder):
        self.ca_file, cert, key = make_test_authority(folder)
        self.clients = {}
        self.users = {}
        self.emails = None
        self.faults = {}
        self.codes = {}   # code -> approval parameters
        self.tokens = {}  # access token -> shape
        self.seen = []    # (method, path, headers, form or None)
        self.lock = threading.Lock()
        provider = self

        class Handler(BaseHTTPRequestHandler):
            def log_message(self, *args):
                pass

            def do_POST(self):
                length = int(self.headers.get("Content-Length") or 0)
                form = urllib.parse.parse_qs(self.rfile.read(length).decode(),
                                             keep_blank_values=True)
                provider._record("POST", self, form)
                provider._token(self, {k: v[0] for k, v in form.items()},
                                list(form.keys()))

            def do_GET(self):
                provider._record("GET", self, None)
                provider._account(self)

        self.server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.server.daemon_threads = True
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(cert, key)
        self.server.socket = context.wrap_socket(self.server.socket, server_side=True)
        self.base = "https://127.0.0.1:%d" % self.server.server_address[1]
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def close(self):
        self.server.shutdown()
        self.server.server_close()

    def approve(self, authorize_url, shape):
        """The person signs in at the provider and consents: the code for the callback."""
        query = dict(urllib.parse.parse_qsl(urllib.parse.urlsplit(authorize_url).query))
        code = secrets.token_urlsafe(16)
        with self.lock:
            self.codes[code] = dict(query, shape=shape)
        return code, query

    # -- endpoints --------------------------------------------------------------------------

    def _record(self, method, handler, form):
        with self.lock:
            self.seen.append((method, handler.path, dict(handler.headers.items()), form))

    def _send(self, handler, status, body, content_type="application/json"):
        data = body if isinstance(body, bytes) else json.dumps(body).encode()
        handler.send_response(status)
        handler.send_header("Content-Type", content_type)
        handler.send_header("Content-Length", str(len(data)))
        handler.end_headers()
        handler.wfile.write(data)

    def _fault(self, handler, path):
        fault = self.faults.get(path)
        if fault == "stall":
            time.sleep(STALL_SECONDS)
            return False
        if fault == "status":
            self._send(handler, 500, {"error": "server_error"})
            return True
        if fault == "not_json":
            self._send(handler, 200, b"<html>maintenance</html>", "text/html")
            return True
        return False

    def _token(self, handler, form, order):
        path = urllib.parse.urlsplit(handler.path).path
        shape = TOKEN_PATHS.get(path)
        if shape is None:
            return self._send(handler, 404, {"error": "not_found"})
        if self._fault(handler, path):
            return None
        with self.lock:
            approval = self.codes.pop(form.get("code", ""), None)
        wanted = ["code", "client_id", "client_secret", "redirect_uri", "code_verifier"]
        if shape != "github":
            wanted.insert(4, "grant_type")
        problems = []
        if order != wanted:
            problems.append("form fields %r" % order)
        if approval is None or approval["shape"] != shape:
            problems.append("unknown code")
        else:
            if approval.get("client_id") != form.get("client_id"):
                problems.append("client_id")
            if approval.get("redirect_uri") != form.get("redirect_uri"):
                problems.append("redirect_uri")
            if (approval.get("code_challenge_method") != "S256"
                    or s256(form.get("code_verifier", "")) != approval.get("code_challenge")):
                problems.append("PKCE verifier")
        if self.clients.get(form.get("client_id")) != form.get("client_secret"):
            problems.append("client_secret")
        if shape != "github" and form.get("grant_type") != "authorization_code":
            problems.append("grant_type")
        if shape == "github" and handler.headers.get("Accept") != "application/json":
            problems.append("accept")
        if problems:
            return self._send(handler, 400, {"error": "invalid_grant", "problems": problems})
        token = secrets.token_urlsafe(16)
        with self.lock:
            self.tokens[token] = shape
        body = {"access_token": token, "token_type": "bearer"}
        if shape == "google":
            body["id_token"] = "header.payload.signature"
        if self.faults.get(path) == "no_token":
            body["access_token"] = 12345
        return self._send(handler, 200, body)

    def _account(self, handler):
        path = urllib.parse.urlsplit(handler.path).path
        shape = "github" if path == EMAILS_PATH else USER_PATHS.get(path)
        if shape is None:
            return self._send(handler, 404, {"error": "not_found"})
        if self._fault(handler, path):
            return None
        auth = handler.headers.get("Authorization", "")
        scheme = "token " if shape == "github" else "Bearer "
        with self.lock:
            known = auth.startswith(scheme) and self.tokens.get(auth[len(scheme):]) == shape
        if not known or (shape == "github" and handler.headers.get("User-Agent") != "fenra-server"):
            return self._send(handler, 401, {"error": "bad credentials"})
        if path == EMAILS_PATH:
            if self.emails is None:
                return self._send(handler, 404, {"message": "Not Found"})
            return self._send(handler, 200, self.emails)
        record = dict(self.users[shape])
        if self.faults.get(path) == "no_id":
            record.pop("id", None)
        return self._send(handler, 200, record)
