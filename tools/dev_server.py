#!/usr/bin/env python3
"""A small HTTPS stand-in for the quorvin server, for development and tests.

Accepts POSTs on the agent's two paths and answers 200 (or --status; 400 to a
body holding the text of --refuse), keeping
connections alive. Every request is recorded as one JSON line
{"path": ..., "body": ..., "conn": N, "content_type": ..., "time": T} on
standard output
and, with --record, appended to a file; "conn" numbers the TLS connections in
the order they were accepted, so reuse of a connection shows.

With --cert-dir it creates there, unless present, a throw-away CA (ca.crt,
ca.key), a server certificate (server.crt, server.key) and a client
certificate for mutual TLS (client.crt, client.key), all with the openssl
command line tool. The server certificate names 127.0.0.1, ::1, localhost,
the machine's host name and the address given to --bind; with 0.0.0.0 or ::,
every address of the machine's interfaces. It is made again when it names
other addresses. Copy ca.crt into a deployment's talvik/ directory so that
the agent trusts this server.

The first line on standard output is "listening ADDRESS PORT CA_PATH",
ADDRESS one the agents can name it by (the host name for a wildcard
--bind); then standard error says every -a value that reaches it and how to
make a deployment trust it.
SIGTERM and SIGINT stop the server; so does the end of standard input with
--stop-on-stdin-eof.
"""

import argparse
import fcntl
import http.server
import ipaddress
import itertools
import json
import os
import signal
import socket
import ssl
import subprocess
import sys
import threading
import time

AGENT_ROOT_URL = "/plugin/api/v1.0/debugger/mpi_debugger/mpi_task/agent"
PATHS = (AGENT_ROOT_URL + "/rank_info/", AGENT_ROOT_URL + "/group_info/")
DAYS = "30"

SERVER_EXT = """basicConstraints = critical, CA:FALSE
keyUsage = critical, digitalSignature, keyEncipherment
extendedKeyUsage = serverAuth
subjectAltName = {names}
"""
CLIENT_EXT = """basicConstraints = critical, CA:FALSE
keyUsage = critical, digitalSignature
extendedKeyUsage = clientAuth
"""


def openssl(*args):
    subprocess.run(["openssl", *args], check=True, stdout=subprocess.DEVNULL,
                   stderr=subprocess.PIPE)


def issue_certificate(cert_dir, name, subject, extensions):
    key, csr = f"{cert_dir}/{name}.key", f"{cert_dir}/{name}.csr"
    ext = f"{cert_dir}/{name}.ext"
    with open(ext, "w") as f:
        f.write(extensions)
    openssl("req", "-new", "-newkey", "ec", "-pkeyopt",
            "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", key,
            "-out", csr, "-subj", subject)
    openssl("x509", "-req", "-in", csr, "-CA", f"{cert_dir}/ca.crt",
            "-CAkey", f"{cert_dir}/ca.key", "-CAcreateserial", "-days", DAYS,
            "-extfile", ext, "-out", f"{cert_dir}/{name}.crt")
    os.remove(csr)
    os.remove(ext)


def machine_addresses():
    """The addresses of this machine's interfaces, as `ip -o addr` lists
    them; link-local ones are left out (a client needs a zone for them)."""
    try:
        out = subprocess.run(["ip", "-o", "addr", "show"], check=True,
                             capture_output=True, text=True).stdout
    except (OSError, subprocess.CalledProcessError):
        return []
    addresses = []
    for line in out.splitlines():
        # "2: eth0    inet 10.0.0.5/24 brd 10.0.0.255 scope global eth0"
        fields = line.split()
        if len(fields) > 3 and fields[2] in ("inet", "inet6"):
            address = ipaddress.ip_address(fields[3].split("/")[0])
            if not address.is_link_local:
                addresses.append(str(address))
    return addresses


def host_names():
    """localhost and the machine's own names, as a user would type them."""
    names = ["localhost", socket.gethostname()]
    fqdn = socket.getfqdn()
    if "." in fqdn and fqdn not in names:
        names.append(fqdn)
    return names


def server_names(bind):
    """What the server's certificate names: the loopback addresses, the
    machine's names, and the address it is bound to, or the machine's for a
    wildcard."""
    names = ["127.0.0.1", "::1"]
    wanted = host_names() + (machine_addresses() if bind in ("0.0.0.0", "::") else [bind])
    for name in wanted:
        if name not in names:
            names.append(name)
    return names


def reaches(name, bind):
    """Whether an agent that names the server `name` reaches it bound to
    `bind`: some address `name` stands for is one the server accepts on."""
    bound = ipaddress.ip_address(bind)
    try:
        infos = socket.getaddrinfo(name, None, type=socket.SOCK_STREAM)
    except OSError:
        return False
    local = {ipaddress.ip_address(a) for a in machine_addresses()}
    for info in infos:
        address = ipaddress.ip_address(info[4][0].split("%")[0])
        if bound.is_unspecified:
            # A socket bound to :: takes IPv4 connections too.
            if (address.version == bound.version or bound.version == 6) and \
                    (address.is_loopback or address in local):
                return True
        elif address == bound:
            return True
    return False


def print_banner(port, cert_dir, usable):
    """The agent's -a values that reach the server, and the trust step."""
    print(f"dev_server: agents reach this server with -p {port} and -a one of: "
          f"{' '.join(usable) or '(none found)'}", file=sys.stderr)
    print(f"dev_server: a deployment tree ROOT trusts it once its CA is there: "
          f"cp {cert_dir}/ca.crt ROOT/talvik/ca.crt", file=sys.stderr, flush=True)


def alt_names(names):
    entries = []
    for name in names:
        try:
            entries.append(f"IP:{ipaddress.ip_address(name)}")
        except ValueError:
            entries.append(f"DNS:{name}")
    return ", ".join(entries)


def make_certificates(cert_dir, names):
    """Creates the CA and both certificates once; safe for concurrent starts.
    The server's certificate is made again when it names other addresses
    than `names`."""
    os.makedirs(cert_dir, exist_ok=True)
    with open(os.path.join(cert_dir, ".lock"), "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        if not os.path.exists(f"{cert_dir}/ca.crt"):
            openssl("req", "-x509", "-newkey", "ec", "-pkeyopt",
                    "ec_paramgen_curve:prime256v1", "-nodes",
                    "-keyout", f"{cert_dir}/ca.key", "-out", f"{cert_dir}/ca.crt",
                    "-days", DAYS, "-subj", "/CN=agent development CA",
                    "-addext", "basicConstraints=critical,CA:TRUE",
                    "-addext", "keyUsage=critical,keyCertSign,cRLSign")
        names = alt_names(names)
        names_file = f"{cert_dir}/server.names"
        current = ""
        if os.path.exists(f"{cert_dir}/server.crt") and os.path.exists(names_file):
            with open(names_file) as f:
                current = f.read()
        if current != names:
            issue_certificate(cert_dir, "server", "/CN=127.0.0.1",
                              SERVER_EXT.format(names=names))
            with open(names_file, "w") as f:
                f.write(names)
        if not os.path.exists(f"{cert_dir}/client.crt"):
            issue_certificate(cert_dir, "client", "/CN=agent", CLIENT_EXT)


class Recorder:
    """Writes each record as one line to stdout and the record file."""

    def __init__(self, path):
        self.lock = threading.Lock()
        self.file = open(path, "a", encoding="utf-8") if path else None

    def write(self, record):
        line = json.dumps(record) + "\n"
        with self.lock:
            sys.stdout.write(line)
            sys.stdout.flush()
            if self.file:
                self.file.write(line)
                self.file.flush()


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    # An idle kept-alive connection is closed after this many seconds.
    timeout = 60

    def do_POST(self):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length).decode("utf-8", errors="replace")
        server = self.server
        server.recorder.write({"path": self.path, "body": body,
                               "conn": self.connection.connection_id,
                               "content_type": self.headers.get("Content-Type"),
                               "time": round(time.time(), 3)})
        if server.options.hang or self.path == server.options.hang_path:
            server.stopping.wait()
            self.close_connection = True
            return
        status = server.options.status
        if status is None:
            status = 200 if self.path in PATHS else 404
        payload = b'{"code": 0}' if 200 <= status < 300 else b'{"code": 1}'
        if server.options.refuse and server.options.refuse in body:
            status = 400
            payload = json.dumps({"code": 1, "message": "refused: the body holds "
                                  + server.options.refuse}).encode()
        if status < 200 or status in (204, 304):
            payload = b""
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(payload)))
        self.end_headers()
        self.wfile.write(payload)

    def log_message(self, format, *args):
        pass


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True
    # Long enough for three threads posting at once from several tests.
    request_queue_size = 64

    def __init__(self, options, context, recorder):
        self.address_family = socket.AF_INET6 if ":" in options.bind \
            else socket.AF_INET
        super().__init__((options.bind, options.port), Handler)
        self.options, self.context, self.recorder = options, context, recorder
        self.stopping = threading.Event()
        self.connection_ids = itertools.count(1)

    def finish_request(self, request, client_address):
        # The handshake runs here, in the connection's own thread, so a client
        # that never completes it holds up nobody else.
        conn_id = next(self.connection_ids)
        request.settimeout(Handler.timeout)
        try:
            tls = self.context.wrap_socket(request, server_side=True)
        except (ssl.SSLError, OSError) as e:
            print(f"dev_server: TLS handshake failed: {e}", file=sys.stderr,
                  flush=True)
            return
        tls.connection_id = conn_id
        try:
            Handler(tls, client_address, self)
        finally:
            tls.close()


def tls_context(cert_dir, require_client_cert):
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.minimum_version = ssl.TLSVersion.TLSv1_2
    context.load_cert_chain(f"{cert_dir}/server.crt", f"{cert_dir}/server.key")
    if require_client_cert:
        context.verify_mode = ssl.CERT_REQUIRED
        context.load_verify_locations(f"{cert_dir}/ca.crt")
    return context


def parse_args():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--bind", default="127.0.0.1",
                        help="address to listen on (default 127.0.0.1; ::1 works)")
    parser.add_argument("--port", type=int, default=0,
                        help="port; 0 picks a free one (default)")
    parser.add_argument("--cert-dir", default="dev-certs",
                        help="where the CA and certificates are kept or made")
    parser.add_argument("--record", help="file that every request is appended to")
    parser.add_argument("--status", type=int,
                        help="answer this status instead of 200")
    parser.add_argument("--refuse", metavar="TEXT",
                        help="answer 400 to a body that holds TEXT")
    parser.add_argument("--hang", action="store_true",
                        help="read each request but never answer")
    parser.add_argument("--hang-path",
                        help="like --hang, for requests to this path only")
    parser.add_argument("--require-client-cert", action="store_true",
                        help="accept only clients with a certificate from the CA")
    parser.add_argument("--names", nargs="+",
                        help="what the server certificate names instead (a test of a "
                        "name it does not hold)")
    parser.add_argument("--stop-on-stdin-eof", action="store_true",
                        help="stop when standard input ends (the parent went away)")
    return parser.parse_args()


def wait_for_stdin_eof():
    while sys.stdin.buffer.read1(4096):
        pass
    os.kill(os.getpid(), signal.SIGTERM)


def main():
    options = parse_args()
    cert_dir = os.path.abspath(options.cert_dir)
    names = options.names or server_names(options.bind)
    try:
        make_certificates(cert_dir, names)
    except subprocess.CalledProcessError as e:
        sys.exit(f"dev_server: openssl failed: {e.stderr.decode(errors='replace')}")
    # Blocked before any thread starts, so only sigwait() below sees them.
    stop_signals = {signal.SIGTERM, signal.SIGINT}
    signal.pthread_sigmask(signal.SIG_BLOCK, stop_signals)
    server = Server(options, tls_context(cert_dir, options.require_client_cert),
                    Recorder(options.record))
    port = server.server_address[1]
    usable = [name for name in names if reaches(name, options.bind)]
    address = options.bind
    if ipaddress.ip_address(address).is_unspecified and usable:
        address = socket.gethostname() if socket.gethostname() in usable else usable[0]
    # Said before the first request is served, so that the first line is this
    # one even when a client is already waiting on the port: connections
    # wait in the listen queue meanwhile.
    print(f"listening {address} {port} {cert_dir}/ca.crt", flush=True)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    if options.stop_on_stdin_eof:
        threading.Thread(target=wait_for_stdin_eof, daemon=True).start()
    print_banner(port, cert_dir, usable)
    signal.sigwait(stop_signals)
    # Records are flushed line by line; holding the lock keeps the last one
    # whole. Exiting at once, rather than through shutdown(), waits neither
    # for the accept loop's next poll nor for handlers that hang on purpose.
    server.stopping.set()
    with server.recorder.lock:
        os._exit(0)


if __name__ == "__main__":
    main()
