#!/usr/bin/python3
"""A stand-in hub for tests: the hub's HTTP API on one local address.
scripts/run-demo runs it as the demo hub of `make run` (no script, no files).

Start it through tests/hub/hub.h (qv::hubtest::Hub), which passes:
  --host H --port P      where to listen (port 0: a free one)
  --record FILE          one JSON line per request (see "Recorded requests")
  --ready FILE           the port is written here once listening
  --script FILE          scripted answers (see "Scripts"); re-read on every
                         request, so a test may rewrite it between calls
  --files DIR            files served under /supply/... and as fixtures
  --cert C --key K       serve HTTPS with this certificate

Every call of the program has a default answer that follows the hub's
protocol:
  POST /fleet/enroll        {"agent_uid": <asked uid>, "api_key": "key-<uid>"}
  POST /fleet/events        {"ok": true, "accepted": <events>, "your_ip": ...}
  POST /fleet/observations  {"ok": true, "accepted": <observations>}
  GET  /fleet/blocklist     DIR/blocklist.json (else {"entries": []}) with an
                            ETag of its SHA-256; 304 when If-None-Match matches
  GET  /fleet/binding       {"bound": true, "reason": ""}
  POST /fleet/console_lang  {"ok": true}
  POST /fleet/unpair        {"ok": true}
  GET  /supply/...          the file DIR/supply/... ; 404 when absent
  GET  /releases/...        the file DIR/releases/... without identity (an
                            update source); 404 when absent
  POST /fleet/bind_request  {"code": "QV-1234", "verify_url": "/bind",
                            "expires_in": 600}; keeps "secret_hash"
  POST /fleet/bind_poll     the device script (script key "device", default
                            ["pending", "approved"]: one step per poll, the
                            last one repeats). "approved" answers agent_uid
                            (the script's "device_uid" when set, "" too)
                            and api_key "key-<uid>"; "refused" carries the
                            script's "device_reason"; a secret whose SHA-256
                            differs from the request's is "refused".
  POST /fleet/link          {"nonce": "n-<hex>"}; keeps the "pubkey"
  POST /fleet/claim         the grant is "g-" + a nonce of /fleet/link; the
                            Ed25519 "signature" over the grant's bytes is
                            checked against that link's pubkey: 200 with
                            {"agent_uid", "api_key"} or 403 "bad signature"
  GET  /hub/console_login   the hub console's sign-in, as a browser meets it:
                            the user signs in at once as the script's
                            "console_user" (default {"user_id": 1,
                            "username": "operator"}, "lang" optional) and is
                            sent (302) to "return" with "grant=g-<hex>" added
  POST /fleet/console_grant a grant issued by /hub/console_login for the
                            calling agent: 200 with that user (once per
                            grant); any other: 403 "unknown grant"
  GET  /hub/link?n=NONCE    the hub console's link confirmation, confirmed at
                            once: 302 to the link's "return_url" with
                            "claim=g-NONCE" and a sign-in grant as
                            /hub/console_login gives one (left out when the
                            script's "link_grant" is false); 404 for an
                            unknown nonce
  GET  /hub/logout          302 to "return" (the hub's sign-out)
  GET  /hub/fleet           a small HTML page (the hub's fleet page)

Calls that carry the identity headers answer 401 when "X-Api-Key" is empty
or listed in the script's "revoked" keys; with a script key "keys" only
those keys are accepted.

Scripts: a JSON object. "routes" maps "METHOD /path" to one answer or a list
of answers used in turn (the last one repeats). An answer is an object:
  "status" (default 200), "json" (a value sent as JSON), "body" (raw text),
  "headers" (object), "delay" (seconds before answering), "cut" (true: close
  the connection without answering), "repeat_body" ([text, n]: text n times)
An answer without "json" or "body" sends the default answer with its status.

Recorded requests: {"method", "path", "query", "headers" (lower-case names),
"body" (text), "json" (parsed body or null), "peer", "answer" (status and
the body sent, "<n bytes>" past 64 KiB; {"delay": s} for a delayed answer, recorded on arrival)}.
"""
import argparse
import base64
import hashlib
import json
import os
import secrets
import ssl
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import parse_qs, urlencode, urlsplit

lock = threading.Lock()
state = {"script_text": None, "turns": {}, "polls": {}, "links": {}, "bind": {}, "grants": {}}
args = None


def load_script():
    """The current script; answer turns restart when its text changes."""
    text = ""
    if args.script and os.path.exists(args.script):
        with open(args.script, encoding="utf-8") as f:
            text = f.read()
    with lock:
        if text != state["script_text"]:
            state["script_text"] = text
            state["turns"] = {}
            state["polls"] = {}
    try:
        return json.loads(text) if text.strip() else {}
    except ValueError:
        return {}


def scripted(script, route):
    answers = script.get("routes", {}).get(route)
    if answers is None:
        return None
    if isinstance(answers, list):
        with lock:
            n = state["turns"].get(route, 0)
            state["turns"][route] = n + 1
        return answers[min(n, len(answers) - 1)] if answers else None
    return answers


AUTH_ROUTES = {
    "POST /fleet/events", "POST /fleet/observations", "GET /fleet/blocklist", "GET /fleet/binding",
    "POST /fleet/console_lang", "POST /fleet/unpair", "POST /fleet/console_grant",
}


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *a):
        pass

    def do_GET(self):
        self.handle_call("GET")

    def do_POST(self):
        self.handle_call("POST")

    def handle_call(self, method):
        parts = urlsplit(self.path)
        path = parts.path
        n = int(self.headers.get("Content-Length") or 0)
        raw = self.rfile.read(n) if n else b""
        body = raw.decode("utf-8", "replace")
        try:
            parsed = json.loads(body) if body else None
        except ValueError:
            parsed = None
        rec = {
            "method": method, "path": path, "query": parts.query,
            "headers": {k.lower(): v for k, v in self.headers.items()},
            "body": body, "json": parsed, "peer": self.client_address[0],
        }
        route = method + " " + path
        script = load_script()
        answer = scripted(script, route) or {}
        recorded = False
        if answer.get("delay"):
            # Recorded on arrival: the client may have given up by the end.
            rec["answer"] = {"delay": answer["delay"]}
            self.record(rec)
            recorded = True
            time.sleep(float(answer["delay"]))
        if answer.get("cut"):
            rec["answer"] = {"cut": True}
            if not recorded:
                self.record(rec)
            self.close_connection = True
            try:
                self.connection.shutdown(2)
            except OSError:
                pass
            return
        status, headers, out = self.default_answer(script, route, method, path, parsed, rec)
        if "status" in answer:
            status = int(answer["status"])
        if "json" in answer:
            out = json.dumps(answer["json"]).encode()
        if "body" in answer:
            out = answer["body"].encode()
        if "repeat_body" in answer:
            text, times = answer["repeat_body"]
            out = (text * int(times)).encode()
        headers.update(answer.get("headers", {}))
        if not recorded:
            shown = out.decode("utf-8", "replace") if len(out) <= 65536 else "<%d bytes>" % len(out)
            rec["answer"] = {"status": status, "body": shown}
            self.record(rec)
        self.send_response(status)
        for k, v in headers.items():
            self.send_header(k, v)
        if status != 304:
            self.send_header("Content-Length", str(len(out)))
        self.end_headers()
        if status != 304:
            self.wfile.write(out)

    def record(self, rec):
        with lock:
            with open(args.record, "a", encoding="utf-8") as f:
                f.write(json.dumps(rec) + "\n")

    def authorised(self, script):
        key = self.headers.get("X-Api-Key") or ""
        if not key or key in script.get("revoked", []):
            return False
        keys = script.get("keys")
        return keys is None or key in keys

    def default_answer(self, script, route, method, path, body, rec):
        """(status, headers, body bytes) of the hub's own answer."""
        js = {"Content-Type": "application/json"}
        body = body if isinstance(body, dict) else {}

        def ok(obj, status=200, headers=None):
            return status, dict(headers or js), json.dumps(obj).encode()

        if route in AUTH_ROUTES and not self.authorised(script):
            return 401, {"Content-Type": "text/plain"}, b"invalid api key"
        if route == "POST /fleet/enroll":
            uid = script.get("enroll_uid", body.get("agent_uid", ""))
            return ok({"agent_uid": uid, "api_key": "key-" + (body.get("agent_uid") or "")})
        if route in ("POST /fleet/events", "POST /fleet/observations"):
            items = body.get("events", body.get("observations", []))
            return ok({"ok": True, "accepted": len(items) if isinstance(items, list) else 0,
                       "your_ip": script.get("your_ip", "")})
        if route == "GET /fleet/blocklist":
            data = read_file("blocklist.json") or b'{"entries": []}'
            tag = '"' + hashlib.sha256(data).hexdigest()[:16] + '"'
            if self.headers.get("If-None-Match") == tag:
                return 304, {"ETag": tag}, b""
            return 200, {"Content-Type": "application/json", "ETag": tag}, data
        if route == "GET /fleet/binding":
            return ok({"bound": True, "reason": ""})
        if route in ("POST /fleet/console_lang", "POST /fleet/unpair"):
            return ok({"ok": True})
        if method == "GET" and path.startswith("/releases/"):
            data = read_file(path.lstrip("/"))
            if data is None:
                return 404, {"Content-Type": "text/plain"}, b"not found"
            return 200, {"Content-Type": "application/octet-stream"}, data
        if route == "POST /fleet/console_grant":
            with lock:
                issued = state["grants"].pop(body.get("grant", ""), None)
            if issued is None or issued["agent"] != self.headers.get("X-Agent-Uid", ""):
                return 403, {"Content-Type": "text/plain"}, b"unknown grant"
            return ok(issued["user"])
        if route == "GET /hub/console_login":
            query = parse_qs(urlsplit(self.path).query)
            back = query.get("return", [""])[0]
            grant = "g-" + secrets.token_hex(8)
            user = dict(script.get("console_user", {"user_id": 1, "username": "operator"}))
            with lock:
                state["grants"][grant] = {"agent": query.get("agent", [""])[0], "user": user}
            sep = "&" if "?" in back else "?"
            return 302, {"Location": back + sep + urlencode({"grant": grant})}, b""
        if route == "GET /hub/link":
            # The operator confirms at once: back to the link's return address
            # with the claim and, unless the script says "link_grant": false,
            # a sign-in grant for the agent the link was made for.
            nonce = parse_qs(urlsplit(self.path).query).get("n", [""])[0]
            with lock:
                link = state["links"].get(nonce)
            if link is None:
                return 404, {"Content-Type": "text/plain"}, b"unknown link"
            back = link.get("return_url", "")
            q = {"claim": "g-" + nonce}
            if script.get("link_grant", True):
                grant = "g-" + secrets.token_hex(8)
                user = dict(script.get("console_user", {"user_id": 1, "username": "operator"}))
                with lock:
                    state["grants"][grant] = {"agent": link.get("agent_uid", ""), "user": user}
                q["grant"] = grant
            sep = "&" if "?" in back else "?"
            return 302, {"Location": back + sep + urlencode(q)}, b""
        if route == "GET /hub/logout":
            back = parse_qs(urlsplit(self.path).query).get("return", [""])[0]
            return 302, {"Location": back}, b""
        if route == "GET /hub/fleet":
            return 200, {"Content-Type": "text/html; charset=utf-8"}, b"<!DOCTYPE html><title>Hub fleet</title><h1>fleet</h1>"
        if method == "GET" and path.startswith("/supply/"):
            if not self.authorised(script):
                return 401, {"Content-Type": "text/plain"}, b"invalid api key"
            data = read_file(path.lstrip("/"))
            if data is None:
                return 404, {"Content-Type": "text/plain"}, b"not found"
            return 200, {"Content-Type": "application/octet-stream"}, data
        if route == "POST /fleet/bind_request":
            with lock:
                state["bind"][body.get("agent_uid", "")] = body.get("secret_hash", "")
            return ok({"code": "QV-1234", "verify_url": "/bind", "expires_in": 600})
        if route == "POST /fleet/bind_poll":
            uid = body.get("agent_uid", "")
            steps = script.get("device", ["pending", "approved"])
            with lock:
                turn = state["polls"].get(uid, 0)
                state["polls"][uid] = turn + 1
                want = state["bind"].get(uid)
            step = steps[min(turn, len(steps) - 1)] if steps else "pending"
            secret = (body.get("secret") or "").encode()
            if want is not None and hashlib.sha256(secret).hexdigest() != want:
                return ok({"status": "refused", "reason": "secret mismatch"})
            if step == "approved":
                return ok({"status": "approved", "agent_uid": script.get("device_uid", uid), "api_key": "key-" + uid})
            if step == "refused":
                return ok({"status": "refused", "reason": script.get("device_reason", "refused")})
            return ok({"status": step})
        if route == "POST /fleet/link":
            nonce = "n-" + secrets.token_hex(8)
            with lock:
                state["links"][nonce] = body
            return ok({"nonce": nonce})
        if route == "POST /fleet/claim":
            grant = body.get("grant", "")
            with lock:
                link = state["links"].get(grant[2:]) if grant.startswith("g-") else None
            if link is None:
                return 403, {"Content-Type": "text/plain"}, b"unknown grant"
            if not verify_ed25519(link.get("pubkey", ""), body.get("signature", ""), grant.encode()):
                return 403, {"Content-Type": "text/plain"}, b"bad signature"
            uid = link.get("agent_uid", "")
            return ok({"agent_uid": uid, "api_key": "key-" + uid})
        return 404, {"Content-Type": "text/plain"}, b"no such call"


def read_file(rel):
    if not args.files:
        return None
    full = os.path.realpath(os.path.join(args.files, rel))
    root = os.path.realpath(args.files)
    if not full.startswith(root + os.sep) or not os.path.isfile(full):
        return None
    with open(full, "rb") as f:
        return f.read()


def verify_ed25519(pub_b64, sig_b64, data):
    try:
        from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PublicKey
        key = Ed25519PublicKey.from_public_bytes(base64.b64decode(pub_b64, validate=True))
        key.verify(base64.b64decode(sig_b64, validate=True), data)
        return True
    except Exception:
        return False


def main():
    global args
    p = argparse.ArgumentParser()
    p.add_argument("--host", default="127.0.0.1")
    p.add_argument("--port", type=int, default=0)
    p.add_argument("--record", required=True)
    p.add_argument("--ready", required=True)
    p.add_argument("--script", default="")
    p.add_argument("--files", default="")
    p.add_argument("--cert", default="")
    p.add_argument("--key", default="")
    args = p.parse_args()
    family_v6 = ":" in args.host

    class Server(ThreadingHTTPServer):
        daemon_threads = True
        allow_reuse_address = True
        if family_v6:
            import socket
            address_family = socket.AF_INET6

    srv = Server((args.host, args.port), Handler)
    if args.cert:
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(args.cert, args.key)
        srv.socket = ctx.wrap_socket(srv.socket, server_side=True)
    tmp = args.ready + ".tmp"
    with open(tmp, "w") as f:
        f.write(str(srv.server_address[1]))
    os.rename(tmp, args.ready)
    try:
        srv.serve_forever()
    except KeyboardInterrupt:
        pass
    sys.exit(0)


if __name__ == "__main__":
    main()
