#!/usr/bin/env python3
"""A small HTTPS server on 127.0.0.1 for the update-check tests.

Usage: https_server.py WORKDIR

Makes (once) a test CA, a server certificate for 127.0.0.1/localhost signed by
it, and a second CA that signed nothing, in WORKDIR; then serves over TLS and
prints one JSON line with the ports:
  {"tls_port": N, "silent_port": M}
silent_port accepts TCP connections and never says a word (not even TLS).
Every request's path is appended to WORKDIR/requests.log.

Routes of the TLS server:
  /file/NAME            the bytes of WORKDIR/files/NAME, 200
  /status/CODE          an empty response with that status
  /redirect?to=URL      302 to URL (relative or absolute)
  /chain/N              302 to /chain/N-1, and /chain/0 302 to /file/ok.json
  /hang                 reads the request, then never answers
  /user-agent           a manifest whose notes hold the request's User-Agent
"""
import http.server
import json
import os
import socket
import ssl
import subprocess
import sys
import threading
import time
import urllib.parse


def run(*args):
    subprocess.run(args, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def make_ca(workdir, name):
    key = os.path.join(workdir, name + "-key.pem")
    cert = os.path.join(workdir, name + ".pem")
    if not os.path.exists(cert):
        run("openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key,
            "-out", cert, "-days", "2", "-subj", "/CN=Vantrel Test " + name,
            "-addext", "basicConstraints=critical,CA:TRUE",
            "-addext", "keyUsage=critical,keyCertSign,cRLSign")
    return key, cert


def make_server_cert(workdir, ca_key, ca_cert):
    key = os.path.join(workdir, "server-key.pem")
    cert = os.path.join(workdir, "server.pem")
    if os.path.exists(cert):
        return key, cert
    csr = os.path.join(workdir, "server.csr")
    ext = os.path.join(workdir, "server.ext")
    with open(ext, "w") as f:
        f.write("subjectAltName=IP:127.0.0.1,DNS:localhost\n"
                "basicConstraints=CA:FALSE\n"
                "keyUsage=digitalSignature,keyEncipherment\n"
                "extendedKeyUsage=serverAuth\n")
    run("openssl", "req", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", csr,
        "-subj", "/CN=127.0.0.1")
    run("openssl", "x509", "-req", "-in", csr, "-CA", ca_cert, "-CAkey", ca_key,
        "-CAcreateserial", "-out", cert, "-days", "2", "-extfile", ext)
    return key, cert


class Handler(http.server.BaseHTTPRequestHandler):
    files_dir = ""

    def log_message(self, *args):
        pass

    def send_body(self, code, body, content_type="application/json"):
        self.send_response(code)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def redirect(self, target):
        self.send_response(302)
        self.send_header("Location", target)
        self.send_header("Content-Length", "0")
        self.end_headers()

    def do_GET(self):
        # Every request path, one a line, so tests can count requests.
        with open(os.path.join(os.path.dirname(self.files_dir), "requests.log"), "a") as log:
            log.write(self.path + "\n")
        url = urllib.parse.urlsplit(self.path)
        parts = url.path.strip("/").split("/")
        if parts[0] == "file" and len(parts) == 2:
            path = os.path.join(self.files_dir, parts[1])
            if not os.path.isfile(path):
                self.send_body(404, b"")
                return
            with open(path, "rb") as f:
                self.send_body(200, f.read())
        elif parts[0] == "status" and len(parts) == 2:
            self.send_body(int(parts[1]), b"not here")
        elif parts[0] == "redirect":
            self.redirect(urllib.parse.parse_qs(url.query)["to"][0])
        elif parts[0] == "chain" and len(parts) == 2:
            n = int(parts[1])
            self.redirect("/chain/%d" % (n - 1) if n > 0 else "/file/ok.json")
        elif parts[0] == "hang":
            time.sleep(3600)
        elif parts[0] == "user-agent":
            manifest = {"version": "2.1.0", "download_url": "https://example.org/d",
                        "notes": self.headers.get("User-Agent", "")}
            self.send_body(200, json.dumps(manifest).encode())
        else:
            self.send_body(404, b"")


class TlsServer(http.server.ThreadingHTTPServer):
    daemon_threads = True

    def __init__(self, address, context):
        super().__init__(address, Handler)
        self.context = context

    def get_request(self):
        sock, addr = self.socket.accept()
        # Handshake in the handler's thread, so a silent client blocks no one.
        return self.context.wrap_socket(sock, server_side=True,
                                        do_handshake_on_connect=False), addr

    def handle_error(self, request, client_address):
        pass


def silent_listener():
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(16)
    held = []

    def accept_forever():
        while True:
            conn, _ = listener.accept()
            held.append(conn)

    threading.Thread(target=accept_forever, daemon=True).start()
    return listener.getsockname()[1]


def main():
    workdir = sys.argv[1]
    os.makedirs(os.path.join(workdir, "files"), exist_ok=True)
    ca_key, ca_cert = make_ca(workdir, "ca")
    make_ca(workdir, "other-ca")
    key, cert = make_server_cert(workdir, ca_key, ca_cert)

    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    Handler.files_dir = os.path.join(workdir, "files")
    server = TlsServer(("127.0.0.1", 0), context)
    ports = {"tls_port": server.server_address[1], "silent_port": silent_listener()}
    print(json.dumps(ports), flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
