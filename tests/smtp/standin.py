#!/usr/bin/python3
"""A stand-in SMTP server for tests, on Debian's aiosmtpd.

It listens on one local address (an unprivileged port) and records every
session as one JSON line in --record: the commands received in order (only
the verb for AUTH, whose arguments carry the credentials; the test checks the
credentials through "auth"), whether each arrived over TLS, the credentials,
the envelope, the raw message and the message as Python's MIME parser reads
it.

Modes:
  starttls  plain connection that offers STARTTLS (AUTH PLAIN after TLS)
  implicit  TLS from the first byte
  plain     no TLS at all (STARTTLS is not offered)
  silent    accepts connections and never greets

When listening it writes the port to --ready (written whole, then renamed).
"""
import argparse
import asyncio
import email
import email.policy
import json
import os
import signal
import socket
import ssl
import sys
import threading
import time

from aiosmtpd.controller import Controller
from aiosmtpd.smtp import SMTP, AuthResult

lock = threading.Lock()


def write_json_line(path, obj):
    with lock:
        with open(path, "a", encoding="utf-8") as f:
            f.write(json.dumps(obj) + "\n")


def parse_message(raw):
    msg = email.message_from_bytes(raw, policy=email.policy.default)
    out = {"headers": [[k, str(v)] for k, v in msg.items()], "parts": []}
    if msg.is_multipart():
        for part in msg.iter_parts():
            out["parts"].append({
                "content_type": part.get_content_type(),
                "charset": part.get_content_charset(),
                "cte": part.get("Content-Transfer-Encoding", ""),
                "content": part.get_content(),
            })
    return out


class Handler:
    def __init__(self, args):
        self.args = args

    async def handle_EHLO(self, server, session, envelope, hostname, responses):
        session.host_name = hostname
        if self.args.no_auth:
            responses = [r for r in responses if not r[4:].startswith("AUTH")]
        return responses

    async def handle_RCPT(self, server, session, envelope, address, rcpt_options):
        if address in self.args.refuse:
            return "550 5.1.1 mailbox unavailable"
        envelope.rcpt_tos.append(address)
        return "250 OK"

    async def handle_DATA(self, server, session, envelope):
        raw = envelope.original_content or b""
        rec = server.record
        rec["mail_from"] = envelope.mail_from
        rec["rcpt_to"] = list(envelope.rcpt_tos)
        rec["raw"] = raw.decode("utf-8", errors="replace")
        try:
            rec["parsed"] = parse_message(raw)
        except Exception as exc:  # the test reports it
            rec["parse_error"] = repr(exc)
        return "250 Message accepted"


class RecordingSMTP(SMTP):
    """Notes every command with the connection's TLS state."""

    def __init__(self, handler, args, **kw):
        super().__init__(handler, **kw)
        self.args = args
        self.record = {"commands": [], "auth": None}
        self.written = False

    def _tls(self):
        if self.session is not None and self.session.ssl is not None:
            return True
        t = self.transport
        return t is not None and t.get_extra_info("ssl_object") is not None

    def note(self, verb, arg=""):
        self.record["commands"].append({"verb": verb, "arg": arg, "tls": self._tls()})

    def flush(self):
        # A connection without a command (the controller's start-up probe, a
        # failed TLS handshake) is not a session worth recording.
        if not self.written and self.record["commands"]:
            self.written = True
            write_json_line(self.args.record, self.record)

    async def smtp_EHLO(self, hostname):
        self.note("EHLO", hostname)
        return await super().smtp_EHLO(hostname)

    async def smtp_HELO(self, hostname):
        self.note("HELO", hostname)
        return await super().smtp_HELO(hostname)

    async def smtp_STARTTLS(self, arg):
        self.note("STARTTLS")
        return await super().smtp_STARTTLS(arg)

    async def smtp_AUTH(self, arg):
        self.note("AUTH", arg.split(" ")[0] if arg else "")
        return await super().smtp_AUTH(arg)

    async def smtp_MAIL(self, arg):
        self.note("MAIL", arg)
        return await super().smtp_MAIL(arg)

    async def smtp_RCPT(self, arg):
        self.note("RCPT", arg)
        return await super().smtp_RCPT(arg)

    async def smtp_DATA(self, arg):
        self.note("DATA")
        return await super().smtp_DATA(arg)

    async def smtp_QUIT(self, arg):
        self.note("QUIT")
        self.flush()
        return await super().smtp_QUIT(arg)

    def connection_lost(self, error):
        self.flush()
        super().connection_lost(error)


class RecordingController(Controller):
    def __init__(self, handler, args, **kw):
        self.args = args
        super().__init__(handler, **kw)

    def factory(self):
        return RecordingSMTP(self.handler, self.args, **self.SMTP_kwargs)


def free_port(host):
    family = socket.AF_INET6 if ":" in host else socket.AF_INET
    with socket.socket(family, socket.SOCK_STREAM) as s:
        s.bind((host, 0))
        return s.getsockname()[1]


def announce(path, port):
    tmp = path + ".tmp"
    with open(tmp, "w") as f:
        f.write(str(port))
    os.rename(tmp, path)


def run_silent(args):
    family = socket.AF_INET6 if ":" in args.host else socket.AF_INET
    srv = socket.socket(family, socket.SOCK_STREAM)
    srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    srv.bind((args.host, args.port))
    srv.listen(8)
    announce(args.ready, srv.getsockname()[1])
    held = []
    while True:
        conn, _ = srv.accept()
        held.append(conn)  # never greets, never closes


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--host", default="127.0.0.1")
    p.add_argument("--port", type=int, default=0)
    p.add_argument("--mode", choices=["starttls", "implicit", "plain", "silent"], default="starttls")
    p.add_argument("--cert")
    p.add_argument("--key")
    p.add_argument("--user", default="")
    p.add_argument("--password", default="")
    p.add_argument("--no-auth", action="store_true", help="offer no AUTH at all")
    p.add_argument("--refuse", action="append", default=[])
    p.add_argument("--record", required=True)
    p.add_argument("--ready", required=True)
    args = p.parse_args()

    signal.signal(signal.SIGTERM, lambda *_: os._exit(0))
    if args.mode == "silent":
        run_silent(args)
        return

    ctx = None
    if args.mode in ("starttls", "implicit"):
        ctx = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
        ctx.load_cert_chain(args.cert, args.key)

    def authenticator(server, session, envelope, mechanism, auth_data):
        login = auth_data.login.decode() if isinstance(auth_data.login, bytes) else auth_data.login
        password = auth_data.password.decode() if isinstance(auth_data.password, bytes) else auth_data.password
        server.record["auth"] = {"mechanism": mechanism, "login": login, "password": password,
                                 "tls": server._tls()}
        ok = login == args.user and password == args.password
        # handled=False: the server answers 535 itself on a failure.
        return AuthResult(success=ok, handled=False)

    kw = dict(hostname=args.host, port=args.port or free_port(args.host), authenticator=authenticator,
              auth_require_tls=(args.mode != "implicit"), auth_exclude_mechanism=["LOGIN"], server_hostname="standin.test")
    if args.mode == "starttls":
        kw["tls_context"] = ctx
    elif args.mode == "implicit":
        kw["ssl_context"] = ctx
    ctl = RecordingController(Handler(args), args, **kw)
    ctl.start()
    announce(args.ready, kw["port"])
    while True:
        time.sleep(3600)


if __name__ == "__main__":
    main()
