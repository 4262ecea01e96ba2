#!/usr/bin/python3
"""The game's score server: one process, two services.

  FTP   the account the game uploads its score files to; every file in the
        folder "Korvala/" below the account's home is one score. The account
        can only add or replace scores, never destroy one: it may list
        Korvala/, write a temporary "korvala-upload-<16 hex digits>.part" in
        its home, move such a temporary into Korvala/ under a name the
        game's renaming can make (replacing a score of the same name), and
        delete such a temporary. Every other command that reads, changes or
        removes files gets a permanent error (550).
        With python3-openssl the server requires TLS on the control and the
        data connections (AUTH TLS, then PROT P); --no-tls turns TLS off and
        refuses AUTH, so that a client carries on in plain FTP.
  HTTP  the scores page shown on the information panel: rank, score, player
        name and country, 100 rows a page. The e-mail address a score name
        carries is never shown.

Both run in one loop, so that nothing a client does holds up another for
long. The scores sit behind a small store (FolderScores): a score the FTP
account moves in is added to the ranking the server holds; a change made to
the folder behind the server's back is read again. With --store URL they are
in a PostgreSQL database that several servers share instead
(score_server_pg.py beside this script, whose calls run off the loop).

No client, with or without the password, can fill the disk or stop the
service: an upload is cut off past max-upload bytes, a connection holds at
most max-temporaries unfinished uploads (an address that many times
max-connections-per-address), an address at most
max-connections-per-address connections and the server at most
max-connections to each service; a connection that has not logged in (or,
on the page, not asked) within login-timeout seconds is closed; a temporary
not renamed within temporary-age seconds is removed; running out of open
files never ends listening. Each refusal gets the reply for it and one line
on standard error with the client's address (repeats within a minute are
counted, not repeated). An operator may set a score ceiling (max-score).

Run with Debian's Python (/usr/bin/python3), which has python3-pyftpdlib and
python3-openssl. Prints "score server ready ftp=<port> http=<port>" once both
services listen (a port given as 0 is picked by the system and the line
names the one picked), and stops on SIGTERM or SIGINT, or, with
--watch-stdin, when its standard input reaches end of file (the game keeps a
pipe open while it runs). The folder keeps the scores and the certificate
between runs.

Exit status: 0 after a stop request, 1 when the server cannot start here and
now (a busy port, an unusable folder), 2 for a setting it cannot use, or a
certificate and key that do not match (the game's own server, started with
--watch-stdin, makes a new pair instead), 3 when pyftpdlib is missing or
lacks something the server builds on (see check_pyftpdlib), so that it can
never run with this Python.
"""

import argparse
import bisect
import collections
import datetime
import email.utils
import errno
import fcntl
import html
import io
import ipaddress
import logging
import os
import re
import resource
import signal
import socket
import stat
import sys
import tempfile
import threading
import time
import urllib.parse
from pathlib import Path

try:
    import pyftpdlib
    from pyftpdlib.authorizers import DummyAuthorizer
    from pyftpdlib.filesystems import AbstractedFS
    from pyftpdlib.handlers import DTPHandler, FTPHandler, PassiveDTP
    from pyftpdlib.ioloop import Acceptor, AsyncChat
    from pyftpdlib.servers import FTPServer
except ImportError:
    print("score server: pyftpdlib is missing (Debian package python3-pyftpdlib; "
          "run this with /usr/bin/python3)", file=sys.stderr)
    sys.exit(3)

# Its own modules lie beside it, however it is started (a path, runpy, a link).
_HERE = os.path.dirname(os.path.realpath(__file__))
if _HERE not in sys.path:
    sys.path.insert(0, _HERE)
from score_names import score_fields  # noqa: E402
from score_workers import FolderWatch, SharedAddressList, SharedTally, run_workers

try:
    from pyftpdlib.handlers import TLS_DTPHandler, TLS_FTPHandler
except ImportError:  # pyftpdlib offers TLS only with python3-openssl
    TLS_DTPHandler = TLS_FTPHandler = None


def _debug_when_logged(debug):
    """pyftpdlib's debug(), which builds its line (with a description of the
    connection) before the logger drops it, made to build it only when debug
    lines are logged: most of a busy server's time would go there."""
    def quiet_debug(s, inst=None):
        if pyftpdlib_log.isEnabledFor(logging.DEBUG):
            debug(s, inst)
    return quiet_debug


pyftpdlib_log = logging.getLogger("pyftpdlib")
for _module in (pyftpdlib.handlers, pyftpdlib.ioloop, pyftpdlib.servers):
    if callable(getattr(_module, "debug", None)):
        _module.debug = _debug_when_logged(_module.debug)

FTP_USER = "korvala"
FTP_PASSWORD = "481526"
SCORE_FOLDER = "Korvala"
# The name the game gives a score file while it is being uploaded into the
# account's home, before it is moved into SCORE_FOLDER in one step.
UPLOAD_TEMPORARY = re.compile(r"korvala-upload-[0-9a-f]{16}\.part")
PAGE_TITLE = "Korvala Deluxe 1.0 - Nilai Online"

log = logging.getLogger("score-server")


def default_folder():
    base = os.environ.get("XDG_DATA_HOME") or os.path.join(os.path.expanduser("~"), ".local", "share")
    return os.path.join(base, "Korvala", "score-server")


# ---------------------------------------------------------------- settings

# What the configuration file may set: its key, the option it stands for.
CONFIG_KEYS = {
    "listen": "host",
    "ftp-port": "ftp_port",
    "http-port": "http_port",
    "passive-ports": "passive_ports",
    "folder": "folder",
    "certificate": "cert",
    "public-certificate": "public_certificate",
    "names": "names",
    "max-upload": "max_upload",
    "max-temporaries": "max_temporaries",
    "max-connections": "max_connections",
    "max-connections-per-address": "max_connections_per_address",
    "login-timeout": "login_timeout",
    "temporary-age": "temporary_age",
    "max-score": "max_score",
    "workers": "workers",
    "store": "store",
    "page-store": "page_store",
    "passive-address": "passive_address",
}
# The bounds suit a school: an upload may be twice what the game's score
# document can hold; the game needs one temporary at a time and one
# connection per transfer, so a thousand players may send at the same
# moment; a classroom behind one address stays well below the per-address
# cap.
DEFAULTS = {"host": "127.0.0.1", "ftp_port": "2121", "http_port": "2180", "passive_ports": None,
            "folder": None, "cert": None, "public_certificate": None, "names": "",
            "max_upload": "4MiB", "max_temporaries": "4", "max_connections": "1024",
            "max_connections_per_address": "64", "login_timeout": "30", "temporary_age": "900",
            "max_score": "off", "workers": "1", "store": "folder", "page_store": None, "passive_address": None}


class ConfigProblem(Exception):
    pass


def read_config(path):
    """{option: text} from the [server] section of the file at `path`."""
    import configparser
    parser = configparser.ConfigParser(interpolation=None)
    try:
        with open(path, encoding="utf-8") as f:
            parser.read_file(f)
    except OSError as e:
        raise ConfigProblem("cannot read %s: %s" % (path, why(e)))
    except (configparser.Error, UnicodeDecodeError) as e:
        raise ConfigProblem("%s is not a configuration file: %s" % (path, str(e).splitlines()[0]))
    if not parser.has_section("server"):
        raise ConfigProblem("%s has no [server] section" % path)
    values = {}
    for key, value in parser.items("server"):
        if key not in CONFIG_KEYS:
            raise ConfigProblem("%s: unknown setting %r (known: %s)" % (path, key, ", ".join(CONFIG_KEYS)))
        values[CONFIG_KEYS[key]] = value.strip()
    extra = [s for s in parser.sections() if s != "server"]
    if extra:
        raise ConfigProblem("%s: unknown section [%s]" % (path, extra[0]))
    return values


def port_number(text, what):
    try:
        port = int(text)
    except ValueError:
        raise ConfigProblem("%s must be a number from 0 to 65535, not %r" % (what, text))
    if not 0 <= port <= 65535:
        raise ConfigProblem("%s must be a number from 0 to 65535, not %r" % (what, text))
    return port


def port_range(text):
    """range of the passive ports from "LO-HI" (1024 to 65535, LO <= HI)."""
    lo, sep, hi = text.partition("-")
    try:
        lo, hi = int(lo), int(hi)
    except ValueError:
        lo = hi = -1
    if not sep or not 1024 <= lo <= hi <= 65535:
        raise ConfigProblem("passive-ports must be LO-HI, two ports from 1024 to 65535 with LO <= HI, not %r"
                            % text)
    return range(lo, hi + 1)


def whole_number(text, what, least=1):
    try:
        n = int(text)
    except ValueError:
        n = None
    if n is None or n < least:
        raise ConfigProblem("%s must be a whole number of at least %d, not %r" % (what, least, text))
    return n


def seconds(text, what):
    try:
        n = float(text)
    except ValueError:
        n = None
    if n is None or not 0 < n <= 10 ** 6:
        raise ConfigProblem("%s must be a number of seconds above 0, not %r" % (what, text))
    return n


_SIZE = re.compile(r"([0-9]+)\s*(|k|m|g)(?:i?b)?", re.I)


def byte_count(text, what):
    """Bytes from "4194304", "4096K", "4M", "4MiB" (K, M, G: 1024, 1024², 1024³)."""
    m = _SIZE.fullmatch(text.strip())
    n = int(m.group(1)) * 1024 ** "_kmg".index(m.group(2).lower() or "_") if m else 0
    if n < 1:
        raise ConfigProblem("%s must be a number of bytes (such as 4194304 or 4M) above 0, not %r" % (what, text))
    return n


def score_ceiling(text):
    """The highest score taken, or None for no ceiling ("off", or empty)."""
    if text.strip().lower() in ("", "off", "none"):
        return None
    return whole_number(text, "max-score", least=0)


# A host name as a certificate or a resolver takes it: dot-separated labels
# of letters, digits and inner hyphens; a certificate name may start with "*.".
HOST_NAME = re.compile(r"(\*\.)?(?!-)[A-Za-z0-9-]{1,63}(?<!-)(\.(?!-)[A-Za-z0-9-]{1,63}(?<!-))*\.?")


def worker_count(text):
    """how many worker processes: a whole number from 1 to MAX_WORKERS, or
    "auto" for one per core."""
    if text.strip().lower() == "auto":
        return max(1, min(os.cpu_count() or 1, MAX_WORKERS))
    count = whole_number(text, "workers")
    if count > MAX_WORKERS:
        raise ConfigProblem("workers must be at most %d, not %d" % (MAX_WORKERS, count))
    return count


MAX_WORKERS = 64


def is_host_name(text):
    # A last label of digits only would be an address written wrong
    # (999.1.1.1), never a name.
    return (len(text) <= 253 and HOST_NAME.fullmatch(text) is not None
            and not text.rstrip(".").rsplit(".", 1)[-1].isdigit())


def listen_address(text):
    """The address both services listen on: an IP address, or a name for one."""
    try:
        return str(ipaddress.ip_address(text))
    except ValueError:
        pass
    if not is_host_name(text) or text.startswith("*"):
        raise ConfigProblem("listen must be an address of this machine (such as 0.0.0.0 or 192.0.2.7), "
                            "not %r" % text)
    return text


def certificate_names(text):
    """The comma-separated names and addresses for the certificate."""
    names = [n.strip() for n in text.split(",") if n.strip()]
    for name in names:
        try:
            ipaddress.ip_address(name)
        except ValueError:
            if not is_host_name(name):
                raise ConfigProblem("names must be host names or addresses separated by commas, not %r" % name)
    return names


def store_urls(store, page_store):
    """(the score database's URL or None for the folder, the page's database
    URL or None for the same)."""
    store = (store or "").strip()
    if store.lower() in ("", "folder"):
        if page_store:
            raise ConfigProblem("page-store needs store, a database the page's database is a replica of")
        return None, None
    for what, url in (("store", store), ("page-store", page_store)):
        if url and not re.match(r"postgres(ql)?://", url):
            raise ConfigProblem("%s must be folder or a postgresql:// URL, not %r" % (what, url.split("@")[-1]))
    return store, page_store or None


def passive_address(text):
    if not text:
        return None
    try:
        return str(ipaddress.IPv4Address(text.strip()))
    except ValueError:
        raise ConfigProblem("passive-address must be an IPv4 address (such as 192.0.2.7), not %r" % text)


def parse_args(argv):
    p = argparse.ArgumentParser(
        description="Korvala score server: FTP uploads and the HTTP scores page. The game starts one on "
                    "loopback by itself; a school or club runs one for many players with --config. "
                    "Every option but --config, --import-folder, --no-tls, --watch-stdin and --verbose is also a key of "
                    "the configuration file, without the leading dashes (--cert is the key certificate).")
    p.add_argument("--config", default=None,
                   help="configuration file: a [server] section with the keys below; options given here "
                        "win over it")
    p.add_argument("--folder", default=None,
                   help="data folder: ftp/ (the account's home, with Korvala/) and the certificate "
                        "(default: $XDG_DATA_HOME or ~/.local/share, then Korvala/score-server)")
    p.add_argument("--host", default=None, help="address both services listen on (default 127.0.0.1; "
                                                "key listen)")
    p.add_argument("--ftp-port", default=None, help="FTP port (default 2121; 0 picks a free one)")
    p.add_argument("--http-port", default=None, help="HTTP port (default 2180; 0 picks a free one)")
    p.add_argument("--passive-ports", default=None, metavar="LO-HI",
                   help="ports for FTP data connections, for a firewall (default: any the system gives)")
    p.add_argument("--cert", default=None,
                   help="TLS certificate (PEM), made at first start if missing; its key lies beside it "
                        "with the suffix .key (default: <folder>/cert.pem; key certificate)")
    p.add_argument("--public-certificate", default=None, metavar="PATH",
                   help="where to put a copy of the certificate (never its key) readable by every "
                        "account, so that every player's game on this machine can trust the server "
                        "(default: none)")
    p.add_argument("--names", default=None,
                   help="comma-separated host names and addresses the players connect to, written into a "
                        "certificate made at first start (127.0.0.1, localhost and the listen address "
                        "are always in it)")
    p.add_argument("--max-upload", default=None, metavar="BYTES",
                   help="an upload larger than this is cut off and removed (default 4MiB; K, M, G may "
                        "follow the number)")
    p.add_argument("--max-temporaries", default=None, metavar="N",
                   help="unfinished uploads one connection may hold at once (default 4); an address may "
                        "hold this many times --max-connections-per-address")
    p.add_argument("--max-connections", default=None, metavar="N",
                   help="connections at once to each of the two services (default 1024, or what the "
                        "open-file limit allows)")
    p.add_argument("--max-connections-per-address", default=None, metavar="N",
                   help="connections at once from one address to each service (default 64)")
    p.add_argument("--login-timeout", default=None, metavar="SECONDS",
                   help="an FTP connection that has not logged in within this time is closed, and so is "
                        "a page connection not done within it (default 30)")
    p.add_argument("--temporary-age", default=None, metavar="SECONDS",
                   help="an upload's temporary not renamed within this time is removed (default 900)")
    p.add_argument("--max-score", default=None, metavar="N",
                   help="refuse scores above N (default off: the game's rules bound no score, so a "
                        "ceiling also refuses real ones)")
    p.add_argument("--workers", default=None, metavar="N",
                   help="processes that serve FTP and the page, each on a core of its own; the bounds "
                        "hold for all of them together (default 1; auto: one per core)")
    p.add_argument("--store", default=None, metavar="URL",
                   help="where the scores are kept: folder (the default: ftp/Korvala/ in the data folder) "
                        "or a PostgreSQL database, postgresql://USER[:PASSWORD]@HOST[:PORT]/DATABASE, that "
                        "any number of score servers may share (--folder then keeps the certificate and "
                        "the uploads under way)")
    p.add_argument("--page-store", default=None, metavar="URL",
                   help="the database the scores page reads, e.g. a streaming replica of --store "
                        "(default: --store itself)")
    p.add_argument("--passive-address", default=None, metavar="ADDRESS",
                   help="the IPv4 address given to clients for FTP data connections (PASV), for a server "
                        "behind NAT or a load balancer (default: the address the client connected to)")
    p.add_argument("--import-folder", default=None, metavar="DIR",
                   help="with a database --store: copy the score files of DIR (a folder such as "
                        "<folder>/ftp/Korvala) into the database, say what was done and exit; a score "
                        "already there is kept (command line only)")
    p.add_argument("--no-tls", action="store_true",
                   help="plain FTP only: AUTH is refused, so that clients carry on without TLS "
                        "(the default requires TLS on the control and the data connections)")
    p.add_argument("--watch-stdin", action="store_true",
                   help="stop when standard input reaches end of file (the game that started the "
                        "server holds the other end of a pipe while it runs); a certificate that does "
                        "not match its key is then replaced by a new pair")
    p.add_argument("--verbose", action="store_true", help="log every FTP command and HTTP request to stderr")
    args = p.parse_args(argv)
    try:
        settings = dict(DEFAULTS)
        chosen = read_config(args.config) if args.config else {}
        chosen.update({option: getattr(args, option) for option in DEFAULTS if getattr(args, option) is not None})
        settings.update(chosen)
        args.chosen = set(chosen)  # the options set by the file or the command line
        args.host = listen_address(settings["host"])
        args.ftp_port = port_number(settings["ftp_port"], "ftp-port")
        args.http_port = port_number(settings["http_port"], "http-port")
        args.passive_ports = port_range(settings["passive_ports"]) if settings["passive_ports"] else None
        args.names = certificate_names(settings["names"])
        args.max_upload = byte_count(settings["max_upload"], "max-upload")
        args.max_temporaries = whole_number(settings["max_temporaries"], "max-temporaries")
        args.max_connections = whole_number(settings["max_connections"], "max-connections")
        args.max_connections_per_address = whole_number(settings["max_connections_per_address"],
                                                        "max-connections-per-address")
        args.login_timeout = seconds(settings["login_timeout"], "login-timeout")
        args.temporary_age = seconds(settings["temporary_age"], "temporary-age")
        args.max_score = score_ceiling(settings["max_score"])
        args.workers = worker_count(settings["workers"])
        args.store, args.page_store = store_urls(settings["store"], settings["page_store"])
        args.passive_address = passive_address(settings["passive_address"])
        if args.import_folder is not None and args.store is None:
            raise ConfigProblem("--import-folder needs --store with the database to copy into")
    except ConfigProblem as e:
        p.exit(2, "score server: %s\n" % e)
    args.folder = Path(settings["folder"] or default_folder()).expanduser().resolve()
    args.cert = Path(settings["cert"]).expanduser().resolve() if settings["cert"] else args.folder / "cert.pem"
    public = settings["public_certificate"]
    args.public_certificate = Path(public).expanduser().resolve() if public else None
    return args


# ---------------------------------------------------------------- certificate

class CertificateProblem(Exception):
    """A certificate and key that cannot serve, which whoever runs the
    server must mend."""


def key_path_for(cert):
    key = cert.with_suffix(".key")
    return key if key != cert else cert.with_name(cert.name + ".key")


def write_whole(path, data, mode):
    """Writes `data` to `path` in one step: a temporary of a name of its own
    beside it, renamed into place, so that no reader ever sees a part."""
    fd, tmp = tempfile.mkstemp(dir=path.parent, prefix="." + path.name + ".")
    try:
        os.fchmod(fd, mode)
        with os.fdopen(fd, "wb") as f:
            f.write(data)
            f.flush()
            os.fsync(f.fileno())
        os.replace(tmp, path)
    except BaseException:
        try:
            os.unlink(tmp)
        except OSError:
            pass
        raise


def make_certificate(cert, key, host, extra_names=()):
    """Writes a self-signed certificate for `host`, `extra_names`, 127.0.0.1
    and localhost, and its key: the key first, each whole (write_whole), so
    that a certificate is never there without its own key."""
    from cryptography import x509
    from cryptography.hazmat.primitives import hashes, serialization
    from cryptography.hazmat.primitives.asymmetric import ec
    from cryptography.x509.oid import ExtendedKeyUsageOID, NameOID

    names = {"127.0.0.1"} | set(extra_names)
    if host not in ("", "0.0.0.0", "::"):
        names.add(host)
    alt = []
    for n in sorted(names):
        try:
            alt.append(x509.IPAddress(ipaddress.ip_address(n)))
        except ValueError:
            alt.append(x509.DNSName(n))
    alt.append(x509.DNSName("localhost"))

    # An elliptic-curve key: every full TLS handshake signs with it, and a
    # P-256 signature costs the server a small part of an RSA one.
    private_key = ec.generate_private_key(ec.SECP256R1())
    subject = x509.Name([
        x509.NameAttribute(NameOID.COMMON_NAME, "127.0.0.1"),
        x509.NameAttribute(NameOID.ORGANIZATION_NAME, "Korvala score server"),
    ])
    now = datetime.datetime.now(datetime.timezone.utc)
    certificate = (
        x509.CertificateBuilder()
        .subject_name(subject)
        .issuer_name(subject)
        .public_key(private_key.public_key())
        .serial_number(x509.random_serial_number())
        .not_valid_before(now - datetime.timedelta(days=1))
        .not_valid_after(now + datetime.timedelta(days=3650))
        .add_extension(x509.SubjectAlternativeName(alt), critical=False)
        # Self-signed: the certificate is its own trust anchor for a client's
        # CA file (curl --cacert), so it is marked as a CA.
        .add_extension(x509.BasicConstraints(ca=True, path_length=None), critical=True)
        .add_extension(x509.ExtendedKeyUsage([ExtendedKeyUsageOID.SERVER_AUTH]), critical=False)
        .sign(private_key, hashes.SHA256())
    )
    cert.parent.mkdir(parents=True, exist_ok=True)
    key_bytes = private_key.private_bytes(serialization.Encoding.PEM,
                                          serialization.PrivateFormat.TraditionalOpenSSL,
                                          serialization.NoEncryption())
    write_whole(key, key_bytes, 0o600)  # readable by its owner only
    write_whole(cert, certificate.public_bytes(serialization.Encoding.PEM), 0o644)


def pair_problem(cert, key):
    """Why the certificate at `cert` and the key at `key` cannot serve
    together, or None when the key is the certificate's own."""
    from cryptography import x509
    from cryptography.hazmat.primitives import serialization
    try:
        certificate = x509.load_pem_x509_certificate(cert.read_bytes())
    except (OSError, ValueError) as e:
        return "the certificate %s cannot be read (%s)" % (cert, one_line(e, 120))
    try:
        private_key = serialization.load_pem_private_key(key.read_bytes(), password=None)
    except (OSError, ValueError, TypeError) as e:
        return "the key %s cannot be read (%s)" % (key, one_line(e, 120))

    def spki(public_key):
        return public_key.public_bytes(serialization.Encoding.DER,
                                       serialization.PublicFormat.SubjectPublicKeyInfo)
    try:
        if spki(certificate.public_key()) == spki(private_key.public_key()):
            return None
    except (ValueError, TypeError) as e:  # a key of a kind this cannot compare
        return "the certificate %s cannot be checked against its key (%s)" % (cert, one_line(e, 120))
    return "the certificate %s and the key %s do not match" % (cert, key)


def names_not_covered(cert, host, extra_names=()):
    """Which of the names and addresses a certificate made now would carry
    the certificate at `cert` lacks; None when it cannot be read here (one
    from elsewhere, say)."""
    try:
        from cryptography import x509
        loaded = x509.load_pem_x509_certificate(cert.read_bytes())
        try:
            alt = loaded.extensions.get_extension_for_class(x509.SubjectAlternativeName).value
        except x509.ExtensionNotFound:
            alt = x509.SubjectAlternativeName([])
        dns = {n.lower().rstrip(".") for n in alt.get_values_for_type(x509.DNSName)}
        ips = {str(a) for a in alt.get_values_for_type(x509.IPAddress)}
    except Exception:
        return None
    wanted = list(extra_names) + ([host] if host not in ("", "0.0.0.0", "::") else [])
    missing = []
    for name in wanted:
        try:
            covered = str(ipaddress.ip_address(name)) in ips
        except ValueError:
            covered = name.lower().rstrip(".") in dns
        if not covered and name not in missing:
            missing.append(name)
    return missing


def ensure_certificate(cert, host, extra_names=(), replace_mismatch=False):
    """The certificate and its key, made when missing. Servers starting at
    once on one folder take turns (a lock beside the certificate), so the
    pair is made once. A pair that cannot serve (unreadable, or a key that
    is not the certificate's) raises CertificateProblem, or with
    `replace_mismatch` is said and replaced by a new pair."""
    key = key_path_for(cert)
    if not (cert.is_file() and key.is_file() and pair_problem(cert, key) is None):
        cert.parent.mkdir(parents=True, exist_ok=True)
        lock = os.open(cert.with_name(cert.name + ".lock"), os.O_RDWR | os.O_CREAT | os.O_CLOEXEC, 0o600)
        try:
            fcntl.flock(lock, fcntl.LOCK_EX)
            # Another server may have made the pair while this one waited.
            problem = pair_problem(cert, key) if cert.is_file() and key.is_file() else "missing"
            if problem != "missing" and problem is not None:
                if not replace_mismatch:
                    raise CertificateProblem("%s: move both away to have a new pair made at the next start "
                                             "(and give the players the new certificate)" % problem)
                log.warning("%s: making a new pair", problem)
            if problem is not None:
                make_certificate(cert, key, host, extra_names)
                log.info("made a self-signed certificate: %s (key %s)", cert, key)
                return cert, key
        finally:
            os.close(lock)  # releases the lock
    # Kept as it is even when the names have changed since it was made: the
    # players trust this very certificate. Whoever runs the server is told
    # which names it lacks, and how to have a new one made.
    for name in names_not_covered(cert, host, extra_names) or ():
        log.warning("the certificate %s is not made for %s: players connecting by that name are refused; "
                    "move it and its key away to have a new one made at the next start (and give the "
                    "players the new one)", cert, name)
    return cert, key


_PEM_CERTIFICATE = re.compile(rb"-----BEGIN CERTIFICATE-----\r?\n.*?-----END CERTIFICATE-----\r?\n?", re.S)


def publish_certificate(cert, public):
    """Puts the certificates of the PEM file `cert` (never a key it may also
    hold) at `public`, readable by every account."""
    blocks = _PEM_CERTIFICATE.findall(cert.read_bytes())
    if not blocks:
        raise ValueError("%s holds no certificate" % cert)
    missing = [p for p in [public.parent, *public.parent.parents] if not p.exists()]
    for folder in reversed(missing):  # each made here is open to every account to pass
        folder.mkdir()
        os.chmod(folder, 0o755)
    write_whole(public, b"".join(b if b.endswith(b"\n") else b + b"\n" for b in blocks), 0o644)


# ---------------------------------------------------------------- score names

# The longest file name the game's renaming makes, in bytes.
MAX_NAME_BYTES = 255
_ESCAPE = re.compile(r"%[0-9A-F]{2}")
# A long name shortened by the game: a prefix, "%%" and the SHA-256 of the
# whole score string in lower-case hex.
_SHORTENED = re.compile(r"(.*)%%[0-9a-f]{64}", re.S)


def name_problem(name):
    """What in the score name `name` the game's renaming could never have
    made, or None. That renaming writes as "%HH" (upper-case hex) every
    control character (C0, DEL, C1), '/', '\\', '%' and every byte that is
    not UTF-8; writes the empty name as "%"; and shortens a name longer than
    MAX_NAME_BYTES to a prefix of that form, "%%" and 64 lower-case hex
    digits."""
    if len(name.encode("utf-8", "surrogateescape")) > MAX_NAME_BYTES:
        return "more than %d bytes" % MAX_NAME_BYTES
    if any(c < " " or "\x7f" <= c <= "\x9f" for c in name):
        return "a control character"
    if "/" in name or "\\" in name:
        return "a slash"
    if any("\ud800" <= c <= "\udfff" for c in name):
        return "bytes that are not UTF-8"
    if name == "%":
        return None
    shortened = _SHORTENED.fullmatch(name)
    if "%" in _ESCAPE.sub("", shortened.group(1) if shortened else name):
        return "a % that starts no %HH"
    return None


# ---------------------------------------------------------------- scores

_DIGITS = "0123456789"


def score_value(name):
    """The leading number of a score file's name, -1 without one."""
    digits = name[:len(name) - len(name.lstrip(_DIGITS))]
    return int(digits) if digits else -1


def rank_key(name):
    """Where a score name stands: by the leading number, highest first;
    names without one after every numbered name; equal ranks by name."""
    return -score_value(name), name


def read_folder(folder):
    """(every name in the score folder in code-point order, as the listing
    shows them; its files best first, by rank_key, names starting with "."
    included: the board lists them too). The folder is read with one
    scandir, and no file is looked at on its own but a link (to tell whether
    it leads to a file). Names are as the folder holds them (bytes that are
    not UTF-8 stand as surrogates; see shown_text)."""
    entries, files = [], []
    try:
        with os.scandir(folder) as it:
            for e in it:
                entries.append(e.name)
                try:
                    if e.is_file():
                        files.append(e.name)
                except OSError:
                    continue
    except OSError:
        return [], []
    entries.sort()
    # By name, then (stable) by score, highest first: the order of rank_key,
    # at the cost of one number per name.
    files.sort()
    files.sort(key=score_value, reverse=True)
    return entries, files


def _player_folded(name):
    """score_fields' player name of a file name, case-folded: the same
    reading, made for speed (a search folds every name of the folder)."""
    rest = name.lstrip(_DIGITS)
    if len(rest) >= 2 and rest[0] == "(" and rest[-1] == ")":
        fields = rest[1:-1].split(")(")
        if len(fields) >= 3:
            return ")(".join(fields[:-2]).casefold()
        if len(fields) == 2:
            return ("(%s)" % fields[0]).casefold()
    return rest.casefold()


def shown_text(name):
    """A name from the folder as text for the page: bytes that are not
    UTF-8 become U+FFFD."""
    return name.encode("utf-8", "surrogateescape").decode("utf-8", "replace")


class Ranking:
    """The scores ranked best first, or those of them a search found, as one
    reading of a store: `total` scores in all, `matched` in this ranking;
    rows(first, count) gives [(rank in the whole ranking, 1-based; name)].
    Valid until the store next changes."""

    def __init__(self, total, matched, rows):
        self.total = total
        self.matched = matched
        self.rows = rows


class FolderScores:
    """The scores as the files of one folder, each named as its score: what
    the FTP account publishes into, lists and the page ranks. Another store
    offers the same four calls:

      publish(upload, name)  moves the finished upload at the path `upload`
                             in as the score `name`, replacing a score of
                             that name; OSError when it cannot
      names()                every name the FTP listing shows, sorted
      listing()              names() as the FTP listing sends them (CR LF
                             after each, UTF-8), shared while unchanged
      ranking(query="")      a Ranking of every score, or of those whose
                             player name holds `query` (case-folded)
      notice_changes()       called about once a minute: picks up what
                             changed behind the server's back and a request
                             could not have told

    The ranking and the listing are read from the folder when first needed
    and again when the folder's times or identity differ from those of the
    last reading; a score published here is put in its place instead. A folder changes
    within one tick of its clock without a trace in its times, so a reading
    (or a publication) close to the folder's last change is not trusted for
    good: notice_changes() looks at such a folder's names again, and reads
    it again when they differ. The player names are
    case-folded with the first search and kept beside the ranking. Every
    call runs on the server's one loop."""

    RACY_NS = 2_000_000_000

    def __init__(self, folder, clock=time.time_ns):
        self.folder = str(folder)
        self.clock = clock
        self._entries = []   # every name in the folder, sorted: the listing
        self._names = []     # the files, ranked
        self._folded = None  # the player names case-folded, in the order of _names
        self._listing = None  # _entries as the listing sends them
        self._stamp = None   # the folder's (mtime_ns, ctime_ns, inode) the ranking stands for; None: read
        self._doubt = False  # a change may have gone unseen: read again at notice_changes()
        self._watch = None   # a FolderWatch: the changes come from it instead of the folder's times
        self._unread = True  # not read since the watch began

    def watch(self, watch):
        """From now on the changes of the folder come from `watch` (a
        FolderWatch this process made), whoever made them: several workers
        of one server then list what each of them published."""
        self._watch = watch
        self._unread = True

    def _folder_stamp(self):
        try:
            st = os.stat(self.folder)
        except OSError:
            return None
        return (st.st_mtime_ns, st.st_ctime_ns, st.st_ino)

    def _read(self, stamp):
        self._unread = False
        self._entries, self._names = read_folder(self.folder)
        self._folded = None
        self._listing = None
        self._stamp = stamp
        self._doubt = stamp is None or self.clock() - max(stamp[0], stamp[1]) < self.RACY_NS

    def _current(self):
        if self._watch is not None:
            changes = None if self._unread else self._watch.changes()
            if changes is None:
                self._read(None)
            for name, came in changes or ():
                if came:
                    self._insert(name, os.path.isfile(os.path.join(self.folder, name)))
                else:
                    self._remove(name)
            return self._names
        stamp = self._folder_stamp()
        if stamp is None or stamp != self._stamp:
            self._read(stamp)
        return self._names

    def publish(self, upload, name):
        if self._watch is not None:
            self._current()  # what others changed before, so that it is not taken for after
            os.replace(upload, os.path.join(self.folder, name))
            self._insert(name, True)
            return
        before = self._folder_stamp()
        os.replace(upload, os.path.join(self.folder, name))
        after = self._folder_stamp()
        if before is None or before != self._stamp:
            return  # the folder changed behind the server's back: read whole at the next request
        self._insert(name, True)
        self._stamp = after
        self._doubt = True  # the stamp is of this very moment

    def _insert(self, name, ranked):
        """Puts `name` in the listing and, when `ranked` (a file), in the
        ranking; a name already there stays as it is."""
        if ranked:
            i = bisect.bisect_left(self._names, rank_key(name), key=rank_key)
            if i == len(self._names) or self._names[i] != name:
                self._names.insert(i, name)
                if self._folded is not None:
                    self._folded.insert(i, _player_folded(name))
        i = bisect.bisect_left(self._entries, name)
        if i == len(self._entries) or self._entries[i] != name:
            self._entries.insert(i, name)
            self._listing = None

    def _remove(self, name):
        i = bisect.bisect_left(self._names, rank_key(name), key=rank_key)
        if i < len(self._names) and self._names[i] == name:
            del self._names[i]
            if self._folded is not None:
                del self._folded[i]
        i = bisect.bisect_left(self._entries, name)
        if i < len(self._entries) and self._entries[i] == name:
            del self._entries[i]
            self._listing = None

    def names(self):
        self._current()
        return self._entries

    def listing(self):
        entries = self.names()
        if self._listing is None:
            # As pyftpdlib would send them: a name that is not UTF-8 on disk
            # gets "?" for what cannot be written.
            self._listing = "".join(n + "\r\n" for n in entries).encode("utf-8", "replace")
        return self._listing

    def ranking(self, query=""):
        names = self._current()
        if not query:
            return Ranking(len(names), len(names),
                           lambda first, count: [(first + k + 1, n) for k, n in
                                                 enumerate(names[first:first + count])])
        if self._folded is None:
            self._folded = [_player_folded(n) for n in names]
        q = query.casefold()
        hits = [i for i, player in enumerate(self._folded) if q in player]
        return Ranking(len(names), len(hits),
                       lambda first, count: [(i + 1, names[i]) for i in hits[first:first + count]])

    def notice_changes(self):
        if self._watch is not None:
            self._current()  # keeps the watch's queue short between requests
            return
        if not self._doubt:
            return
        # The names alone tell whether a change went unseen, at a small part
        # of the cost of a reading (no file looked at, nothing ranked).
        stamp = self._folder_stamp()
        try:
            names = os.listdir(self.folder)
        except OSError:
            names = None
        if (names is None or stamp != self._stamp or len(names) != len(self._entries)
                or set(names) != set(self._entries)):
            self._read(stamp)
        else:
            self._doubt = stamp is None or self.clock() - max(stamp[0], stamp[1]) < self.RACY_NS


PAGE_STYLE = """
  body { margin: 0; font-family: "DejaVu Sans", Tahoma, Verdana, sans-serif; background: #f4f1e8; color: #222; }
  header { background: #20424f; color: #fff; padding: 14px 20px; }
  header h1 { margin: 0; font-size: 20px; font-weight: bold; letter-spacing: 0.5px; }
  main { padding: 16px 20px; }
  table { border-collapse: collapse; width: 100%; background: #fff; box-shadow: 0 1px 3px rgba(0,0,0,0.15); }
  th, td { padding: 6px 10px; text-align: left; border-bottom: 1px solid #e2ddd0; vertical-align: top; }
  th { background: #e9e3d3; font-size: 13px; text-transform: uppercase; letter-spacing: 0.5px; }
  td.rank { width: 3em; text-align: right; color: #777; }
  td.score { width: 6em; text-align: right; font-weight: bold; color: #20424f; }
  td.player, td.country { word-break: break-all; white-space: pre-wrap; }
  tr:nth-child(even) td { background: #faf8f2; }
  tbody tr:first-child td.score { color: #b8860b; }
  p.empty { font-size: 16px; color: #555; }
  footer { padding: 0 20px 16px; font-size: 11px; color: #888; }
  form.search { float: right; margin: -3px 0 0 12px; }
  form.search input { font-size: 12px; padding: 2px 4px; width: 10em; }
  form.search button { font-size: 12px; padding: 2px 8px; }
  nav { margin: 12px 0 0; font-size: 14px; }
  nav a { color: #20424f; margin: 0 8px; }
"""


PAGE_ROWS = 100


def page_request(query_string):
    """(page number, search text) from a request's query: ?page=N (1-based;
    anything else is the first page) and ?q=TEXT (blanks around it dropped)."""
    fields = urllib.parse.parse_qs(query_string, keep_blank_values=True)
    try:
        page = int(fields.get("page", ["1"])[0])
    except ValueError:
        page = 1
    query = fields.get("q", [""])[0].strip()
    return page, query


def page_link(page, query):
    params = {"page": page}
    if query:
        params["q"] = query
    return "/?" + urllib.parse.urlencode(params)


# One page of the scores as a store gives it: the page number shown (within
# 1..pages), the number of pages, the rows matching the search (or all),
# all rows, and the page's rows as (rank in the whole ranking, name).
PageRows = collections.namedtuple("PageRows", "number pages matched total rows")


def ranking_page(store, page=1, query=""):
    """PageRows of at most PAGE_ROWS rows of the store's ranking (or of the
    rows whose player name holds `query`). A page past the last is the last,
    one before the first the first."""
    ranking = store.ranking(query)
    pages = max(1, (ranking.matched + PAGE_ROWS - 1) // PAGE_ROWS)
    page = min(max(page, 1), pages)
    return PageRows(page, pages, ranking.matched, ranking.total,
                    ranking.rows((page - 1) * PAGE_ROWS, PAGE_ROWS))


def render_page(store, page=1, query=""):
    """One page of the store's ranking (ranking_page) as HTML."""
    return render_rows(ranking_page(store, page, query), query)


def render_rows(rows, query=""):
    """A page of PageRows, with links to the pages before and after it and a
    search box. Only the rows shown are taken apart into their fields.
    Everything from the store and the request is escaped."""
    page, pages = rows.number, rows.pages
    shown = [(rank, score_fields(shown_text(n))) for rank, n in rows.rows]
    esc = html.escape
    out = [
        "<!DOCTYPE html>",
        '<html lang="id">',
        "<head>",
        '<meta charset="utf-8">',
        '<meta name="viewport" content="width=device-width, initial-scale=1">',
        "<title>%s</title>" % esc(PAGE_TITLE),
        "<style>%s</style>" % PAGE_STYLE,
        "</head>",
        "<body>",
        # The search sits in the header, beside the title, so that the
        # table starts right below it as before.
        '<header><form class="search" method="get" action="/">'
        '<input type="search" name="q" value="%s" placeholder="Nama pemain">'
        '<button type="submit">Cari</button></form><h1>%s</h1></header>' % (esc(query), esc(PAGE_TITLE)),
        "<main>",
    ]
    if not shown:
        out.append('<p class="empty">%s</p>' % ("Tidak ada nama yang cocok." if query else "Belum ada nilai."))
    else:
        out.append("<table>")
        out.append("<thead><tr><th>No.</th><th>Nilai</th><th>Nama</th><th>Negara</th></tr></thead>")
        out.append("<tbody>")
        for rank, (digits, player, country) in shown:
            out.append('<tr><td class="rank">%d</td><td class="score">%s</td>'
                       '<td class="player">%s</td><td class="country">%s</td></tr>'
                       % (rank, esc(digits or ""), esc(player), esc(country)))
        out.append("</tbody>")
        out.append("</table>")
    nav = []
    if page > 1:
        nav.append('<a class="prev" href="%s">&laquo; Sebelumnya</a>' % esc(page_link(page - 1, query)))
    nav.append('<span class="page">Halaman %d dari %d</span>' % (page, pages))
    if page < pages:
        nav.append('<a class="next" href="%s">Berikutnya &raquo;</a>' % esc(page_link(page + 1, query)))
    out.append('<nav>%s</nav>' % " ".join(nav))
    out.append("</main>")
    if query:
        out.append("<footer>%d dari %d nilai</footer>" % (rows.matched, rows.total))
    else:
        out.append("<footer>%d nilai</footer>" % rows.total)
    out.append("</body>")
    out.append("</html>")
    return "\n".join(out) + "\n"


# ---------------------------------------------------------------- refusals

def one_line(text, limit=80):
    """What a client sent, fit for one line of the log: control characters
    escaped (a name cannot start a line of its own), at most `limit`
    characters."""
    shown = "".join(c if c.isprintable() else repr(c)[1:-1] for c in str(text))
    return shown if len(shown) <= limit else shown[:limit] + "..."


def failure(error):
    """An exception as a few words for the log: its errno's text, or its
    kind and message."""
    if isinstance(error, OSError) and error.errno:
        return os.strerror(error.errno)
    text = one_line(error, 160)
    return "%s: %s" % (type(error).__name__, text) if text else type(error).__name__


class RefusalLog:
    """Says each refusal on standard error (the system's journal for a
    shared server) once: the first of a kind from an address is logged, the
    same again from there within WINDOW seconds only counted, and the count
    said once the window has passed (flush(), called about once a minute).
    Never holds more than KEEP kinds and addresses; past that, refusals of a
    kind from new addresses are counted together."""

    WINDOW = 60.0
    KEEP = 4096

    def __init__(self, clock=time.monotonic):
        self.clock = clock
        self.seen = {}  # (kind, address) -> [window start, repeats, the line]

    def say(self, kind, address, line):
        now = self.clock()
        key = (kind, address)
        entry = self.seen.get(key)
        if entry is not None and now - entry[0] < self.WINDOW:
            entry[1] += 1
            return
        if entry is not None:
            self._summary(entry)
        elif len(self.seen) >= self.KEEP:
            key = (kind, None)
            entry = self.seen.get(key)
            if entry is not None and now - entry[0] < self.WINDOW:
                entry[1] += 1
                return
        log.warning("%s", line)
        self.seen[key] = [now, 0, line]

    @staticmethod
    def _summary(entry):
        if entry[1]:
            log.warning("%s (and %d more like it within %d s)", entry[2], entry[1], RefusalLog.WINDOW)

    def flush(self):
        now = self.clock()
        for key, entry in list(self.seen.items()):
            if now - entry[0] >= self.WINDOW:
                self._summary(entry)
                del self.seen[key]


# ---------------------------------------------------------------- listening

# An accept that fails for want of these leaves the connection waiting.
OUT_OF_FILES = (errno.EMFILE, errno.ENFILE, errno.ENOBUFS, errno.ENOMEM)


class Listening:
    """What the two services' listeners share: the refusal log, and one
    descriptor kept in reserve. A listener that cannot accept (out of open
    files) closes one waiting connection with the reserve, so that its
    client is not left waiting, says so once, and rests a moment; it never
    stops listening, and never spins."""

    REST = 0.1

    def __init__(self, refusals):
        self.refusals = refusals
        self.reserve = self._reserve()

    @staticmethod
    def _reserve():
        try:
            return os.open(os.devnull, os.O_RDONLY | os.O_CLOEXEC)
        except OSError:
            return None

    def accept(self, listener, what):
        """(socket, address) of the next waiting connection, or None."""
        try:
            return listener.socket.accept()
        except (BlockingIOError, InterruptedError, ConnectionAbortedError):
            return None
        except OSError as e:
            if e.errno in OUT_OF_FILES:
                limit = resource.getrlimit(resource.RLIMIT_NOFILE)[0]
                self.refusals.say("open-files", what,
                                  "%s connections refused: out of open files (%s; the limit is %d); "
                                  "a waiting connection was closed unanswered" % (what, failure(e), limit))
                if self.reserve is not None:
                    os.close(self.reserve)
                    self.reserve = None
                    try:
                        sock, _ = listener.socket.accept()
                        sock.close()
                    except OSError:
                        pass
                    self.reserve = self._reserve()
            else:
                self.refusals.say("accept", what, "%s connections refused: %s" % (what, failure(e)))
            self._rest(listener)
            return None

    def _rest(self, listener):
        if listener._closed:
            return
        ioloop = listener.ioloop
        ioloop.modify(listener._fileno, 0)

        def wake():
            if not listener._closed:
                ioloop.modify(listener._fileno, ioloop.READ)
        ioloop.call_later(self.REST, wake)


class Counts:
    """Connections to one service, in all and per address, against the
    service's bounds."""

    def __init__(self, most, most_per_address, tally=None):
        self.most = most
        self.most_per_address = most_per_address
        self.total = 0
        self.by_address = {}
        self.tally = tally  # a SharedTally: the counts of every worker of the server

    def refusal(self, address):
        """Why one more connection from `address` is refused, or None."""
        total = self.total if self.tally is None else self.tally.total()
        if total >= self.most:
            return "%d connections already (max-connections)" % total
        here = self.by_address.get(address, 0) if self.tally is None else self.tally.count(address)
        if here >= self.most_per_address:
            return "%d connections from this address already (max-connections-per-address)" % here
        return None

    def add(self, address):
        self.total += 1
        self.by_address[address] = self.by_address.get(address, 0) + 1
        if self.tally is not None:
            self.tally.add(address, 1)

    def remove(self, address):
        if self.tally is not None:
            self.tally.add(address, -1)
        self.total -= 1
        left = self.by_address.get(address, 1) - 1
        if left > 0:
            self.by_address[address] = left
        else:
            self.by_address.pop(address, None)


# ---------------------------------------------------------------- scores page

class PageConnection(AsyncChat):
    """One request for the scores page: read up to its blank line, answered
    once, then closed. A connection not done within the page server's
    deadline is closed."""

    ac_in_buffer_size = 4096
    MAX_REQUEST_BYTES = 8192

    def __init__(self, sock, address, server):
        self.server = server
        self.address = address
        self.head = []
        self.size = 0
        self.answered = False
        self.counted = False
        AsyncChat.__init__(self, sock, ioloop=server.ioloop)
        if not self.connected:
            self.close()
            return
        server.counts.add(address)
        self.counted = True
        self.set_terminator(b"\r\n\r\n")
        self.call_later(server.deadline, self.too_slow)

    def collect_incoming_data(self, data):
        if self.answered:
            return
        self.size += len(data)
        if self.size > self.MAX_REQUEST_BYTES:
            self.server.refusals.say("page-request", self.address, "page request from %s refused: more than "
                                     "%d bytes" % (self.address, self.MAX_REQUEST_BYTES))
            self.answer(431, "Request Header Fields Too Large", "text/plain", b"Request too large\n")
        else:
            self.head.append(data)

    def found_terminator(self):
        if self.answered:
            return
        first = b"".join(self.head).split(b"\r\n", 1)[0].decode("latin-1")
        words = first.split()
        if len(words) != 3 or not words[2].startswith("HTTP/"):
            self.server.refusals.say("page-request", self.address, "page request from %s refused: not a request "
                                     "(%s)" % (self.address, one_line(first)))
            self.answer(400, "Bad Request", "text/plain", b"Bad request\n")
            return
        method, target = words[0], words[1]
        if method not in ("GET", "HEAD"):
            self.answer(501, "Not Implemented", "text/plain", b"Not implemented\n", first)
            return
        if getattr(self.server.store, "off_loop", False):  # answered once the store has the page
            self.server.store.answer_page(self, target, first, with_body=method == "GET")
            return
        status, reason, kind, body = self.server.page(target)
        self.answer(status, reason, kind, body, first, with_body=method == "GET")

    def answer(self, status, reason, kind, body, request="", with_body=True):
        self.answered = True
        head = ("HTTP/1.0 %d %s\r\nServer: KorvalaScores/1.0\r\nDate: %s\r\nContent-Type: %s\r\n"
                "Content-Length: %d\r\nCache-Control: no-store\r\nConnection: close\r\n\r\n"
                % (status, reason, email.utils.formatdate(usegmt=True), kind, len(body)))
        self.push(head.encode("ascii") + (body if with_body else b""))
        self.close_when_done()
        if self.server.verbose:
            log.info('http %s - "%s" %d -', self.address, one_line(request, 200), status)

    def initiate_send(self):
        super(AsyncChat, self).initiate_send()  # asynchat's own: sends what is queued
        if not self._closed:
            # Once answered, only the answer's sending matters: the socket
            # is no longer watched for reading, so that a client that has
            # closed its side (ready to read for good) cannot make the loop
            # spin.
            wanted = self.ioloop.WRITE if self.answered else self.ioloop.READ
            if self.producer_fifo and not self.answered:
                wanted |= self.ioloop.WRITE
            if self._wanted_io_events != wanted:
                self.ioloop.modify(self._fileno, wanted)
                self._wanted_io_events = wanted

    def too_slow(self):
        if not self._closed:
            what = "the answer not taken" if self.answered else "no request"
            self.server.refusals.say("page-slow", self.address, "page connection from %s closed: %s within %g s "
                                     "(login-timeout)" % (self.address, what, self.server.deadline))
            self.close()

    def handle_close(self):
        self.close()

    def handle_error(self):
        error = sys.exc_info()[1]
        self.server.refusals.say("page-dropped", self.address,
                                 "page connection from %s dropped: %s" % (self.address, failure(error)))
        self.close()

    def close(self):
        if not self._closed:
            AsyncChat.close(self)
            if self.counted:
                self.counted = False
                self.server.counts.remove(self.address)


class PageServer(Acceptor):
    """The scores page's listener, in the family of its listen address (as
    FTP's), on the server's one loop."""

    BUSY = (b"HTTP/1.0 503 Service Unavailable\r\nRetry-After: 5\r\nContent-Type: text/plain\r\n"
            b"Content-Length: 5\r\nConnection: close\r\n\r\nBusy\n")

    def __init__(self, address_or_socket, store, listening, counts, deadline, verbose, backlog, ioloop):
        Acceptor.__init__(self, ioloop=ioloop)
        self.store = store
        self.listening = listening
        self.refusals = listening.refusals
        self.counts = counts
        self.deadline = deadline
        self.verbose = verbose
        if callable(getattr(address_or_socket, "listen", None)):
            address_or_socket.setblocking(False)
            self.set_socket(address_or_socket)
        else:
            self.bind_af_unspecified(address_or_socket)
        self.listen(backlog)

    @property
    def address(self):
        return self.socket.getsockname()[:2]

    def handle_accept(self):
        accepted = self.listening.accept(self, "page")
        if accepted is None:
            return
        sock, addr = accepted
        address = addr[0] if addr else "?"
        refused = self.counts.refusal(address)
        if refused is None:
            try:
                PageConnection(sock, address, self)
            except OSError as e:  # gone before it could be looked at
                sock.close()
                self.refusals.say("page-dropped", address, "page connection from %s dropped: %s"
                                  % (address, failure(e)))
            return
        self.refusals.say("page-busy", address, "page connection from %s refused: %s" % (address, refused))
        try:
            sock.setblocking(False)
            sock.send(self.BUSY)
        except OSError:
            pass
        sock.close()

    def handle_error(self):
        self.refusals.say("page-error", None, "page listener: %s" % failure(sys.exc_info()[1]))

    def page(self, target):
        """(status, reason, content type, body) for the request target."""
        path, _, query_string = target.split("#", 1)[0].partition("?")
        if path not in ("/", "/index.html"):
            return 404, "Not Found", "text/plain; charset=utf-8", b"Not found\n"
        page, query = page_request(query_string)
        return 200, "OK", "text/html; charset=utf-8", render_page(self.store, page, query).encode("utf-8")


# ---------------------------------------------------------------- FTP

def remote(handler):
    return getattr(handler, "remote_ip", None) or "?"


def tls_failure():
    """Why the TLS handshake being handled failed, from OpenSSL's reasons,
    with a word for whoever runs the server when the player's game does not
    trust its certificate. Called while pyftpdlib handles the handshake's
    error (inside its except clause)."""
    error = sys.exc_info()[1]
    reasons = []
    if error is not None and error.args and isinstance(error.args[0], list):
        reasons = [str(r[-1]) for r in error.args[0] if isinstance(r, tuple) and r]
    why = "; ".join(reasons) or (str(error) if error is not None else "") or "no reason given"
    if any(r in why for r in ("unknown ca", "bad certificate", "certificate unknown")):
        why += " (the client does not trust this server's certificate: give the player a copy of it)"
    return why


class UploadTooLarge(OSError):
    """An upload past max-upload bytes."""


class LimitedUpload(io.FileIO):
    """A file an upload is written to, which refuses to grow past `limit`
    bytes (a resumed upload counts from where it starts)."""

    def __init__(self, path, mode, limit):
        super().__init__(path, mode)
        self.limit = limit

    def write(self, data):
        view = memoryview(data)
        if self.tell() + len(view) > self.limit:
            raise UploadTooLarge(errno.EFBIG, "larger than %d bytes" % self.limit)
        done = 0
        while done < len(view):
            done += super().write(view[done:])
        return done


def upload_too_large(error):
    """Whether `error`, or the error pyftpdlib wrapped in it, is UploadTooLarge."""
    for e in (error, getattr(error, "__context__", None), *(getattr(error, "args", ()) or ())[:1]):
        if isinstance(e, UploadTooLarge):
            return True
    return False


class Temporaries:
    """The upload temporaries written and not yet moved in or deleted, by
    the address that wrote them: an upload that fails leaves its temporary
    for the game to delete on a new connection, so an address's share of
    the disk is bounded across its connections (at most `most_per_address`
    at once), until the temporaries are renamed, deleted or too old."""

    def __init__(self, most_per_address):
        self.most_per_address = most_per_address
        self.by_address = {}  # address -> set of paths
        self.owner = {}       # path -> address
        self.tally = None     # a SharedTally when several workers share the bound

    def add(self, path, address):
        if self.owner.get(path) not in (None, address):
            self.forget(path)
        paths = self.by_address.setdefault(address, set())
        if path not in paths and self.tally is not None:
            self.tally.add(address, 1)
        self.owner[path] = address
        paths.add(path)

    def forget(self, path):
        address = self.owner.pop(path, None)
        if address is not None:
            paths = self.by_address.get(address, set())
            paths.discard(path)
            if self.tally is not None:
                self.tally.add(address, -1)
            if not paths:
                self.by_address.pop(address, None)

    def held_by(self, address):
        for path in [p for p in self.by_address.get(address, ()) if not os.path.lexists(p)]:
            self.forget(path)
        if self.tally is not None:
            return self.tally.count(address)
        return len(self.by_address.get(address, ()))

    def prune(self):
        """Forgets the temporaries whose files are gone."""
        for address in list(self.by_address):
            self.held_by(address)


def real_path(path, home):
    """os.path.realpath(path), for a path in the folder `home` (itself a
    real path) looking up only the components below `home`: every command
    asks for a few, and a folder deep in the system has many components."""
    prefix = home + os.sep
    if path == home:
        return home
    if not path.startswith(prefix):
        return os.path.realpath(path)
    current = home
    for part in path[len(prefix):].split(os.sep):
        if part in ("", "."):
            continue
        following = current + os.sep + part
        if part == ".." or os.path.islink(following):
            return os.path.realpath(path)  # the whole way, as the system resolves it
        current = following
    return current


class ScoreFS(AbstractedFS):
    """The account's view of its folder: a file opened for writing holds at
    most max-upload bytes, and Korvala/ is listed by the score store."""

    def realpath(self, path):
        return real_path(path, self.cmd_channel.authorizer.home)

    def open(self, filename, mode):
        if any(m in mode for m in "wa+"):
            return LimitedUpload(filename, mode.replace("b", ""), self.cmd_channel.max_upload)
        return super().open(filename, mode)

    def listdir(self, path):
        if self.realpath(path) == self.cmd_channel.authorizer.scores:
            return self.cmd_channel.store.names()
        return super().listdir(path)


class Chunks:
    """A producer of one bytes object for a data connection, a chunk at a
    time: the connection sends from it without copying what is left at
    every send, and many connections can send the same listing."""

    SIZE = 65536

    def __init__(self, data):
        self.data = memoryview(data)
        self.sent = 0

    def more(self):
        chunk = self.data[self.sent:self.sent + self.SIZE]
        self.sent += len(chunk)
        return chunk.tobytes()


class DataChannelGuard:
    """Mixed in before pyftpdlib's data channel: one reply per transfer,
    and none for a data connection no transfer used (a client that closes
    it after a refused RETR, say, would otherwise get a stray 226 that puts
    its conversation out of step); an upload past max-upload is cut off,
    removed and answered 552; any other failure is one line in the log and
    a 426."""

    def close(self):
        if not self._initialized:
            self._resp = ()
        super().close()

    def handle_error(self):
        error = sys.exc_info()[1]
        channel = self.cmd_channel
        self._error = True  # a TLS channel closes at once, without its shutdown
        if upload_too_large(error):
            channel.refusals.say("max-upload", remote(channel), "FTP upload from %s cut off and removed: larger "
                                 "than %d bytes (max-upload)" % (remote(channel), channel.max_upload))
            if self.file_obj is not None:  # removed before the reply says so
                self.file_obj.close()
                channel.forget_temporary(self.file_obj.name, remove=True)
            self._resp = ("552 Upload larger than %d bytes: cut off and removed." % channel.max_upload,
                          logging.getLogger("pyftpdlib").debug)
            self.close()
            return
        inner = error.args[0] if isinstance(getattr(error, "args", None), tuple) and error.args else None
        why = failure(inner if isinstance(inner, OSError) else error)
        channel.refusals.say("data-dropped", remote(channel), "FTP data connection from %s dropped: %s"
                             % (remote(channel), why))
        self._resp = ("426 %s; transfer aborted." % why, logging.getLogger("pyftpdlib").debug)
        self.close()


class DataChannel(DataChannelGuard, DTPHandler):
    """A plain data connection (--no-tls)."""


if TLS_DTPHandler is not None:
    class PrivateDataChannel(DataChannelGuard, TLS_DTPHandler):
        """A data connection under PROT P. A client starts its TLS handshake
        as soon as the data connection is open, often before it has sent the
        STOR or LIST that gives the connection its direction; pyftpdlib's own
        handler takes that early data for a dropped connection and closes it.
        Here the handshake is always read: from the moment pyftpdlib secures
        the connection until it reports the handshake done, the channel asks
        for what the client sends. The methods overridden here are in
        DATA_CHANNEL_HOOKS; check_pyftpdlib() makes sure at start that they
        are there. The handshake's state is read from pyftpdlib's own flags
        (_ssl_accepting, _ssl_want_read), which its TLS classes define."""

        handshake_in_progress = False

        def secure_connection(self, ssl_context):
            super().secure_connection(ssl_context)
            self.handshake_in_progress = True

        def handle_ssl_established(self):
            self.handshake_in_progress = False
            super().handle_ssl_established()

        # The last step of the handshake asked for the client's next record,
        # and nothing has moved the handshake since.
        waits_for_client = False

        def _do_ssl_handshake(self):
            super()._do_ssl_handshake()
            self.waits_for_client = self._ssl_accepting and self._ssl_want_read

        def send(self, data):
            # Writing may finish the handshake by itself (the client's last
            # record already read), while pyftpdlib still takes it for under
            # way: the next write event must call the handshake again.
            self.waits_for_client = False
            return super().send(data)

        def handle_write_event(self):
            # A listing queued before the client's handshake is done makes
            # pyftpdlib ask to write as well as to read; a socket that can
            # be written to then wakes the loop at every turn, each time
            # calling the handshake for nothing until the client answers.
            # Only reading moves such a handshake on: wait for that, and
            # leave what the channel wants as it is (the next read sets it
            # again; the finished handshake restores it).
            if self._ssl_accepting and self.waits_for_client:
                self.modify_ioloop_events(self.ioloop.READ)
                return
            super().handle_write_event()

        def readable(self):
            if self.handshake_in_progress:
                return True
            return super().readable()

        def handle_failed_ssl_handshake(self):
            self.handshake_in_progress = False
            log.warning("FTP data connection from %s refused: TLS handshake failed: %s",
                        remote(self.cmd_channel), tls_failure())
            super().handle_failed_ssl_handshake()

    class ControlChannelReport:
        """Says why a TLS handshake on the control connection failed
        (pyftpdlib only closes it, and says so only in its debug output);
        mixed in before its TLS handler."""

        def handle_failed_ssl_handshake(self):
            log.warning("FTP connection from %s closed: TLS handshake failed: %s", remote(self), tls_failure())
            super().handle_failed_ssl_handshake()


class PassiveListener(PassiveDTP):
    """The listener for one passive data connection: one that cannot be
    made, or cannot accept, is answered 425 instead of ending the control
    connection."""

    def __init__(self, cmd_channel, extmode=False):
        try:
            super().__init__(cmd_channel, extmode)
        except OSError:
            self.close()
            raise

    def handle_accept(self):
        try:
            sock, addr = self.socket.accept()
        except (BlockingIOError, InterruptedError, ConnectionAbortedError):
            return
        except OSError as e:
            channel = self.cmd_channel
            channel.refusals.say("data-accept", remote(channel), "FTP data connection from %s refused: %s"
                                 % (remote(channel), failure(e)))
            if channel.connected:
                channel.respond("425 Can't open data connection.")
            self.close()
            return
        self.handle_accepted(sock, addr)


class ScoreAccount(DummyAuthorizer):
    """The one FTP account, allowed what the game's submissions and listings
    need and nothing else, so that no client holding the password can remove
    or rewrite a score in place.

    pyftpdlib asks has_perm() before every file command, with a permission
    letter and the absolute path the command names:
      e  CWD, CDUP          the home folder and Korvala/
      l  NLST, LIST, MLSD,  Korvala/ itself (not the home folder, not one
         STAT, MLST, ...    file: no SIZE or MDTM either)
      w  STOR               an upload temporary in the home folder
      d  DELE, RMD          an upload temporary in the home folder (RMD is
                            refused by ScoreCommands)
      f  RNFR, RNTO         an upload temporary or a name in Korvala/;
                            ScoreCommands tells the source from the target
    Every other letter (r RETR, a APPE, m MKD, M SITE CHMOD, T MFMT) is
    refused. Paths are compared after following links, so a link planted
    under a temporary's name cannot lead a command into Korvala/.
    """

    def __init__(self, home):
        super().__init__()
        self.home = os.path.realpath(home)
        self.scores = os.path.join(self.home, SCORE_FOLDER)
        # The letters here only show up in MLSD's "perm" facts; has_perm()
        # below decides.
        self.add_user(FTP_USER, FTP_PASSWORD, self.home, perm="elwdf")

    def is_upload_temporary(self, path):
        """Whether `path` is an upload temporary directly in the home folder."""
        real = real_path(path, self.home)
        return (os.path.dirname(real) == self.home
                and UPLOAD_TEMPORARY.fullmatch(os.path.basename(real)) is not None)

    def is_score_name(self, path):
        """Whether `path` is a file name directly inside Korvala/."""
        real = real_path(path, self.home)
        return os.path.dirname(real) == self.scores and os.path.basename(real) not in ("", ".", "..")

    def has_perm(self, username, perm, path=None):
        if not self.has_user(username) or path is None:
            return False
        if perm == "e":
            return real_path(path, self.home) in (self.home, self.scores)
        if perm == "l":
            return real_path(path, self.home) == self.scores
        if perm in ("w", "d"):
            return self.is_upload_temporary(path)
        if perm == "f":
            return self.is_upload_temporary(path) or self.is_score_name(path)
        return False


# The commands that move data over a data connection.
DATA_COMMANDS = frozenset(("LIST", "NLST", "MLSD", "RETR", "STOR", "STOU", "APPE"))


class ScoreCommands:
    """Command overrides for the score account, mixed in before pyftpdlib's
    FTP handler (see ScoreAccount for the permissions), and the bounds a
    connection is held to. make_ftp_handler() sets the class attributes
    below the first."""

    REFUSED = "550 Not enough privileges."
    # A command line longer than this is refused whole, with one reply once
    # its end arrives; a score's RNTO needs a few hundred bytes.
    MAX_COMMAND_BYTES = 2048

    store = None
    refusals = None
    temporaries = None
    max_upload = max_temporaries = login_timeout = None
    max_score = None

    def __init__(self, *args, **kwargs):
        self._temporaries = set()  # upload temporaries this connection wrote and has not moved or deleted
        self._discarding = False   # the rest of an over-long command line is being skipped
        self._undecodable = False  # the command being handled held bytes that are not UTF-8
        super().__init__(*args, **kwargs)

    # --- the connection's bounds

    def handle(self):
        super().handle()
        if not self._closed:
            self.call_later(self.login_timeout, self._login_deadline)

    def _login_deadline(self):
        if self.authenticated or self._closed:
            return
        self.refusals.say("login-timeout", remote(self), "FTP connection from %s closed: no login within %g s "
                          "(login-timeout)" % (remote(self), self.login_timeout))
        if not getattr(self, "_ssl_accepting", False):  # no reply in the middle of a TLS handshake
            self.respond("421 Login time-out.")
        self.close()

    def handle_max_cons(self):
        self.refusals.say("max-connections", remote(self), "FTP connection from %s refused: %d connections "
                          "already (max-connections)" % (remote(self), len(self.server.ip_map) - 1))
        self.respond("421 Too many connections. Service temporarily unavailable.")
        self.close()

    def handle_max_cons_per_ip(self):
        self.refusals.say("max-connections-per-address", remote(self), "FTP connection from %s refused: %d "
                          "connections from this address already (max-connections-per-address)"
                          % (remote(self), self.server.ip_map.count(self.remote_ip) - 1))
        self.respond("421 Too many connections from the same IP address.")
        self.close()

    def forget_temporary(self, path, remove=False):
        self._temporaries.discard(path)
        self.temporaries.forget(path)
        if remove:
            try:
                if stat.S_ISREG(os.lstat(path).st_mode):
                    os.remove(path)
            except OSError:
                pass

    # --- one reply for every command line

    def collect_incoming_data(self, data):
        if self._discarding:
            return
        self._in_buffer.append(data)
        self._in_buffer_len += len(data)
        if self._in_buffer_len > self.MAX_COMMAND_BYTES:
            self._discarding = True
            self._in_buffer = []
            self._in_buffer_len = 0

    def found_terminator(self):
        if self._idler is not None and not self._idler.cancelled:
            self._idler.reset()
        raw = b"".join(self._in_buffer)
        self._in_buffer = []
        self._in_buffer_len = 0
        if self._discarding:
            self._discarding = False
            self.refusals.say("long-command", remote(self), "FTP command from %s refused: longer than %d bytes"
                              % (remote(self), self.MAX_COMMAND_BYTES))
            self.respond("500 Command too long.")
            return
        if b"\0" in raw:
            self.refusals.say("nul-command", remote(self), "FTP command from %s refused: it holds a NUL byte"
                              % remote(self))
            self.respond("501 Syntax error: the command holds a NUL byte.")
            return
        try:
            line = raw.decode("utf-8")
            self._undecodable = False
        except UnicodeDecodeError:
            line = raw.decode("utf-8", "replace")
            self._undecodable = True
        cmd = line.split(" ")[0].upper()
        arg = line[len(cmd) + 1:]
        try:
            self.pre_process_command(line, cmd, arg)
        except (UnicodeError, ValueError) as e:
            self.respond("501 Syntax error: %s." % failure(e))

    def process_command(self, cmd, *args, **kwargs):
        # A transfer without a data connection on the way would be answered
        # 150 and then wait for one that never comes.
        if (cmd in DATA_COMMANDS and self.data_channel is None and self._dtp_acceptor is None
                and self._dtp_connector is None):
            self.respond("425 Use PASV or EPSV first.")
            return
        super().process_command(cmd, *args, **kwargs)

    def _make_epasv(self, extmode=False):
        try:
            super()._make_epasv(extmode)
        except OSError as e:
            self.refusals.say("data-accept", remote(self), "FTP data connection from %s refused: %s"
                              % (remote(self), failure(e)))
            self.respond("425 Can't open data connection.")

    _LEVELS = {"debug": logging.DEBUG, "info": logging.INFO, "warning": logging.WARNING}

    def log(self, msg, logfun=None):
        # pyftpdlib says every reply through here, at its info level.
        logfun = logfun or pyftpdlib_log.info
        if pyftpdlib_log.isEnabledFor(self._LEVELS.get(getattr(logfun, "__name__", ""), logging.ERROR)):
            super().log(msg, logfun)

    def log_exception(self, instance):
        error = sys.exc_info()[1]
        self.refusals.say("dropped", remote(self), "FTP connection from %s dropped: %s"
                          % (remote(self), failure(error)))
        if logging.getLogger("pyftpdlib").isEnabledFor(logging.INFO):  # --verbose
            log.info("the failure in %r", instance, exc_info=True)

    # --- the account's commands

    def ftp_STOR(self, file, mode="w"):
        if file not in self._temporaries:
            self._temporaries = {t for t in self._temporaries if os.path.lexists(t)}
            if len(self._temporaries) >= self.max_temporaries:
                self.refusals.say("max-temporaries", remote(self), "FTP upload from %s refused: the connection "
                                  "holds %d unfinished uploads already (max-temporaries)"
                                  % (remote(self), len(self._temporaries)))
                self.respond("552 Too many unfinished uploads on this connection (at most %d)."
                             % self.max_temporaries)
                return None
            held = self.temporaries.held_by(self.remote_ip)
            if held >= self.temporaries.most_per_address:
                self.refusals.say("max-temporaries-address", remote(self), "FTP upload from %s refused: the address "
                                  "holds %d unfinished uploads already (max-temporaries times "
                                  "max-connections-per-address)" % (remote(self), held))
                self.respond("552 Too many unfinished uploads from this address (at most %d)."
                             % self.temporaries.most_per_address)
                return None
        stored = super().ftp_STOR(file, mode)
        if stored:
            self._temporaries.add(file)
            self.temporaries.add(file, self.remote_ip)
        return stored

    def ftp_DELE(self, path):
        done = super().ftp_DELE(path)
        if done:
            self.forget_temporary(path)
        return done

    def ftp_NLST(self, path):
        # Korvala/ is listed from the store: the same bytes for every
        # listing until a score changes.
        if real_path(path, self.authorizer.home) == self.authorizer.scores and os.path.isdir(path):
            if getattr(self.store, "off_loop", False):  # the listing is sent once the store has it
                self.store.send_listing(self)
                return path
            self.push_dtp_data(Chunks(self.store.listing()), isproducer=True, cmd="NLST")
            return path
        return super().ftp_NLST(path)

    def ftp_RNFR(self, path):
        # Only a finished upload may be moved: never a score, so no score
        # can be moved away or out of Korvala/.
        if not self.authorizer.is_upload_temporary(path):
            self.respond(self.REFUSED)
            return None
        channel = self.data_channel
        if channel is not None and channel.receive and getattr(channel.file_obj, "name", None) == path:
            self.respond("550 The upload is not finished.")
            return None
        return super().ftp_RNFR(path)

    def ftp_RNTO(self, path):
        # An upload goes straight into Korvala/, under a name the game can
        # make and a score the server takes; any other target is refused
        # whether or not a source was named.
        if not self.authorizer.is_score_name(path):
            self.respond(self.REFUSED)
            return None
        name = os.path.basename(path)
        problem = name_problem(name) or ("bytes that are not UTF-8" if self._undecodable else None)
        if problem:
            self._rnfr = None
            self.refusals.say("score-name " + problem, remote(self), "FTP score from %s refused: the name holds %s: %s"
                              % (remote(self), problem, one_line(name)))
            self.respond("553 File name not allowed: it holds %s." % problem)
            return None
        if self.max_score is not None and score_value(name) > self.max_score:
            self._rnfr = None
            self.refusals.say("max-score", remote(self), "FTP score from %s refused: %d is above the ceiling %d "
                              "(max-score): %s" % (remote(self), score_value(name), self.max_score,
                                                   one_line(name)))
            self.respond("553 Score above this server's ceiling.")
            return None
        if not self._rnfr:
            self.respond("503 Bad sequence of commands: use RNFR first.")
            return None
        source, self._rnfr = self._rnfr, None
        if getattr(self.store, "off_loop", False):  # answered once the store has it, or has failed
            self.store.publish_upload(self, source, name)
            return source, path
        try:
            self.store.publish(source, name)
        except OSError as e:
            self.respond("550 %s." % failure(e))
            return None
        self.forget_temporary(source)
        self.respond("250 Renaming ok.")
        return source, path

    def ftp_RMD(self, path):
        # The account never removes folders; DELE's permission also covers
        # RMD (and XRMD, which calls this).
        self.respond(self.REFUSED)

    def ftp_STOU(self, line):
        # pyftpdlib creates the file before it asks for permission; the game
        # names its uploads itself, so STOU is refused outright.
        self.respond(self.REFUSED)

    # What is refused to a whole connection is said on standard error (the
    # system's journal for a shared server) whether or not --verbose is
    # given: a player whose game cannot get in sees only that the scores do
    # not arrive. Never with the password.

    def on_login_failed(self, username, password):
        why = "wrong password" if username == FTP_USER else "no such account"
        log.warning("FTP login refused for %s from %s: %s", one_line(username), remote(self), why)
        super().on_login_failed(username, password)

    def log_cmd(self, cmd, arg, respcode, respstr):
        # pyftpdlib's TLS handler answers these so when TLS is required and
        # the client has not asked for it.
        if respcode == 550 and respstr.startswith("SSL/TLS required"):
            if cmd in ("USER", "PASS"):
                log.warning("FTP login refused from %s: TLS is required on the control connection "
                            "and the client did not ask for it (AUTH TLS)", remote(self))
            else:
                log.warning("FTP data connection refused to %s: TLS is required on the data connections "
                            "and the client did not ask for it (PROT P)", remote(self))
        super().log_cmd(cmd, arg, respcode, respstr)


class ScoreFTPServer(FTPServer):
    """pyftpdlib's FTP server held to the service's bounds: max_cons counts
    control connections (pyftpdlib counts every socket of its loop), and an
    accept that fails, or any failure of the listener, never ends
    listening."""

    def __init__(self, address, handler, listening, backlog):
        self.listening = listening
        super().__init__(address, handler, backlog=backlog)

    def _accept_new_cons(self):
        return len(self.ip_map) <= self.max_cons

    def handle_accept(self):
        accepted = self.listening.accept(self, "FTP")
        if accepted is not None and accepted[1] is not None:
            self.handle_accepted(*accepted)

    def handle_error(self):
        self.listening.refusals.say("ftp-error", None, "FTP listener: %s" % failure(sys.exc_info()[1]))


# What the server builds on beyond pyftpdlib's plain use. A setting given to
# a handler class that pyftpdlib no longer knows would be ignored without a
# word (the one that requires encrypted data, say), a data channel hook
# that is no longer called would let pyftpdlib reset every encrypted data
# connection again, and a method overridden here that pyftpdlib no longer
# calls would drop a bound; so each must be there before the server starts.
HANDLER_SETTINGS = ("authorizer", "banner", "permit_foreign_addresses", "abstracted_fs", "passive_dtp",
                    "dtp_handler", "passive_ports", "masquerade_address")
TLS_HANDLER_SETTINGS = ("certfile", "keyfile", "dtp_handler", "tls_control_required", "tls_data_required",
                        "ssl_context", "get_ssl_context", "handle_failed_ssl_handshake")
COMMANDS = ("ftp_NLST", "push_dtp_data", "ftp_RNFR", "ftp_RNTO", "ftp_RMD", "ftp_STOU", "ftp_STOR", "ftp_DELE",
            "respond", "on_login_failed", "log_cmd", "handle", "handle_max_cons", "handle_max_cons_per_ip",
            "collect_incoming_data", "found_terminator", "pre_process_command", "process_command",
            "_make_epasv", "log_exception", "call_later", "log")
# Called by pyftpdlib as it secures a data connection, at each step of its
# handshake, as it writes, when the handshake is done or has failed, and to
# ask whether the channel reads (see PrivateDataChannel).
DATA_CHANNEL_HOOKS = ("secure_connection", "handle_ssl_established", "readable", "handle_failed_ssl_handshake",
                      "_do_ssl_handshake", "send", "handle_write_event")
DATA_CHANNEL_PARTS = ("handle_error", "close", "enable_receiving")
SERVER_PARTS = ("_accept_new_cons", "handle_accepted", "handle_accept", "handle_error", "max_cons",
                "max_cons_per_ip")


class PyftpdlibLacks(Exception):
    """pyftpdlib lacks something the server builds on."""


def check_pyftpdlib(tls):
    """Raises PyftpdlibLacks naming everything the server needs from
    pyftpdlib that it does not offer (with `tls`, also for TLS)."""
    wanted = [(FTPHandler, HANDLER_SETTINGS + COMMANDS), (DTPHandler, DATA_CHANNEL_PARTS),
              (FTPServer, SERVER_PARTS), (AbstractedFS, ("open", "listdir")), (PassiveDTP, ("handle_accepted",))]
    if tls:
        wanted += [(TLS_FTPHandler, TLS_HANDLER_SETTINGS), (TLS_DTPHandler, DATA_CHANNEL_HOOKS)]
    missing = ["%s.%s" % (cls.__name__, name) for cls, names in wanted for name in names
               if not hasattr(cls, name)]
    if missing:
        raise PyftpdlibLacks(", ".join(missing))


def make_ftp_handler(home, tls, cert=None, key=None, limits=None, store=None, refusals=None):
    """The FTP handler class for the score account; with `tls` it requires
    AUTH TLS before login and PROT P before any data connection. `limits`:
    the parsed settings (max_upload, max_temporaries, login_timeout,
    max_score, passive_ports). Raises PyftpdlibLacks when pyftpdlib does not
    know a setting it is given."""
    if tls:
        base = TLS_FTPHandler
        attrs = {"certfile": str(cert), "keyfile": str(key), "dtp_handler": PrivateDataChannel,
                 "tls_control_required": True, "tls_data_required": True,
                 "ssl_context": None}
    else:
        # The plain handler does not know AUTH and answers it with 500, as a
        # server without TLS does; clients then carry on in plain FTP.
        base = FTPHandler
        attrs = {"dtp_handler": DataChannel}
    attrs.update({"authorizer": ScoreAccount(home), "banner": "Korvala score server ready.",
                  "permit_foreign_addresses": False, "abstracted_fs": ScoreFS, "passive_dtp": PassiveListener,
                  "passive_ports": getattr(limits, "passive_ports", None),
                  "masquerade_address": getattr(limits, "passive_address", None)})
    unknown = sorted(name for name in attrs if not hasattr(base, name))
    if unknown:  # only settings check_pyftpdlib() has seen may be given
        raise PyftpdlibLacks(", ".join("%s.%s" % (base.__name__, name) for name in unknown))
    attrs.update({"store": store or FolderScores(os.path.join(home, SCORE_FOLDER)),
                  "refusals": refusals or RefusalLog(),
                  "temporaries": Temporaries(getattr(limits, "max_temporaries", 4)
                                             * getattr(limits, "max_connections_per_address", 64)),
                  "max_upload": getattr(limits, "max_upload", 4 * 1024 * 1024),
                  "max_temporaries": getattr(limits, "max_temporaries", 4),
                  "login_timeout": getattr(limits, "login_timeout", 30),
                  "max_score": getattr(limits, "max_score", None)})
    bases = (ScoreCommands, ControlChannelReport, base) if tls else (ScoreCommands, base)
    # A store that answers off the loop brings what holds a connection's
    # commands while it works.
    bases = tuple(getattr(attrs["store"], "command_mixins", ())) + bases
    handler = type("KorvalaFTPHandler", bases, attrs)
    if tls:
        handler.get_ssl_context()  # a bad certificate fails here, at start, not at the first AUTH
    return handler


# ---------------------------------------------------------------- main

def why(error):
    if error.errno == errno.EADDRINUSE:
        return "the port is taken (another score server?)"
    if isinstance(error, socket.gaierror):  # a listen name that does not resolve
        return error.strerror
    return os.strerror(error.errno) if error.errno else str(error)


def listen_socket(host, port, backlog):
    """A listening socket on host:port, in the first family the address
    resolves to that can bind it (as pyftpdlib binds its own). Made before
    the workers start, so that all of them accept from it."""
    last = None
    for family, kind, proto, _, address in socket.getaddrinfo(host or None, port, socket.AF_UNSPEC,
                                                              socket.SOCK_STREAM, 0, socket.AI_PASSIVE):
        sock = None
        try:
            sock = socket.socket(family, kind, proto)
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            sock.bind(address)
            sock.listen(backlog)
            sock.setblocking(False)
            return sock
        except OSError as e:
            last = e
            if sock is not None:
                sock.close()
    raise last or OSError(errno.EADDRNOTAVAIL, "the address resolves to nothing")


def remove_old_temporaries(home, age, now=None):
    """Removes the upload temporaries in `home` last written more than `age`
    seconds ago; returns how many."""
    now = time.time() if now is None else now
    removed = 0
    try:
        with os.scandir(home) as it:
            for e in it:
                if UPLOAD_TEMPORARY.fullmatch(e.name) is None:
                    continue
                try:
                    st = e.stat(follow_symlinks=False)
                    if stat.S_ISREG(st.st_mode) and now - st.st_mtime > age:
                        os.remove(e.path)
                        removed += 1
                except OSError:
                    continue
    except OSError as e:
        log.warning("cannot look for old upload temporaries in %s: %s", home, failure(e))
    return removed


def open_file_limit(wanted):
    """Raises this process's open-file limit towards `wanted` (as far as the
    hard limit allows) and returns the limit in force."""
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft == resource.RLIM_INFINITY:
        return wanted
    target = wanted if hard == resource.RLIM_INFINITY else min(wanted, hard)
    if soft < target:
        try:
            resource.setrlimit(resource.RLIMIT_NOFILE, (target, hard))
            soft = target
        except (OSError, ValueError):
            pass
    return soft


def watch_stdin(stop):
    """Sets `stop` when standard input reaches end of file: the game that
    started the server holds the write end of a pipe, and the system closes
    it when the game ends, even when it is killed."""
    try:
        fd = sys.stdin.fileno()
        while os.read(fd, 65536):
            pass  # anything written on the pipe means nothing; only its end counts
    except (OSError, ValueError, AttributeError):
        pass  # no usable standard input: as good as closed
    log.info("standard input closed: stopping")
    stop.set()


def database_store(args, refusals):
    """The score database's store for the server (score_server_pg, beside
    this script), opened; runs --import-folder instead and exits."""
    import score_server_pg
    return score_server_pg.open_store(args, sys.modules[__name__], refusals)


def main(argv=None):
    args = parse_args(sys.argv[1:] if argv is None else argv)
    logging.basicConfig(stream=sys.stderr, level=logging.INFO,
                        format="score server: %(message)s")
    logging.getLogger("pyftpdlib").setLevel(logging.INFO if args.verbose else logging.WARNING)

    home = args.folder / "ftp"
    score_folder = home / SCORE_FOLDER
    tls = not args.no_tls
    if tls and TLS_FTPHandler is None:
        log.warning("python3-openssl is missing: FTP runs without TLS")
        tls = False
    refusals = RefusalLog()
    if args.store is not None:
        store = database_store(args, refusals)  # exits after --import-folder, or when the database cannot serve
    else:
        store = FolderScores(score_folder)
    try:
        check_pyftpdlib(tls)  # before anything is made in the folder
        score_folder.mkdir(parents=True, exist_ok=True)
        if tls:
            cert, key = ensure_certificate(args.cert, args.host, args.names, replace_mismatch=args.watch_stdin)
            handler = make_ftp_handler(home, True, cert, key, args, store, refusals)
        else:
            handler = make_ftp_handler(home, False, limits=args, store=store, refusals=refusals)
    except PyftpdlibLacks as e:
        print("score server: this pyftpdlib (%s, in %s) lacks what the server needs: %s"
              % (getattr(pyftpdlib, "__ver__", "version unknown"), os.path.dirname(pyftpdlib.__file__), e),
              file=sys.stderr)
        return 3
    except CertificateProblem as e:
        print("score server: %s" % e, file=sys.stderr)
        return 2
    except Exception as e:  # a folder or certificate we cannot use: say so and stop
        print("score server: cannot prepare %s: %s" % (args.folder, e), file=sys.stderr)
        return 1
    if tls and args.public_certificate:
        try:
            publish_certificate(cert, args.public_certificate)
        except (OSError, ValueError) as e:
            log.warning("cannot put the certificate for every account at %s: %s", args.public_certificate,
                        e.strerror if isinstance(e, OSError) and e.strerror else e)
    removed = remove_old_temporaries(home, args.temporary_age)
    if removed:
        log.info("removed %d unfinished uploads older than %g s", removed, args.temporary_age)

    # Each FTP connection may hold a data connection and a passive listener
    # besides its own; each page connection is one; and a few more for the
    # listeners, the log and the certificate.
    wanted_files = 4 * args.max_connections + 64
    files = open_file_limit(wanted_files)
    if files < wanted_files and "max_connections" not in args.chosen:
        fitting = max(1, (files - 64) // 4)
        log.warning("open files are limited to %d here: max-connections lowered from %d to %d, what they allow "
                    "(raise the limit, e.g. LimitNOFILE=, for more)", files, args.max_connections, fitting)
        args.max_connections = fitting
    elif files < wanted_files:
        log.warning("open files are limited to %d here, fewer than max-connections may need (%d): past that, "
                    "connections are closed unanswered", files, wanted_files)

    backlog = min(args.max_connections, 4096)
    handler.timeout = 300  # seconds a logged-in connection may stay idle
    try:
        ftp_socket = listen_socket(args.host, args.ftp_port, backlog)
    except OSError as e:
        print("score server: cannot listen for FTP on %s:%d: %s" % (args.host, args.ftp_port, why(e)),
              file=sys.stderr)
        return 1
    try:
        page_socket = listen_socket(args.host, args.http_port, backlog)
    except OSError as e:
        ftp_socket.close()
        print("score server: cannot listen for HTTP on %s:%d: %s" % (args.host, args.http_port, why(e)),
              file=sys.stderr)
        return 1

    # Several workers count their connections and unfinished uploads
    # together, so that each bound holds for the server.
    tallies = {}
    if args.workers > 1:
        tallies = {kind: SharedTally(args.workers) for kind in ("ftp", "page", "temporaries")}
        handler.temporaries.tally = tallies["temporaries"]

    stop = threading.Event()

    def on_signal(signum, frame):
        stop.set()

    signal.signal(signal.SIGTERM, on_signal)
    signal.signal(signal.SIGINT, on_signal)

    def serve(worker):
        """Serves FTP and the page on this process's own loop until `stop`."""
        for tally in tallies.values():
            tally.become(worker)
        if args.workers > 1:
            store.watch(FolderWatch(score_folder))
        listening = Listening(refusals)
        ftpd = ScoreFTPServer(ftp_socket, handler, listening, backlog)
        if tallies:
            ftpd.ip_map = SharedAddressList(tallies["ftp"])
        ftpd.max_cons = args.max_connections
        ftpd.max_cons_per_ip = args.max_connections_per_address
        PageServer(page_socket, store, listening,
                   Counts(args.max_connections, args.max_connections_per_address, tallies.get("page")),
                   args.login_timeout, args.verbose, backlog, ftpd.ioloop)

        def maintenance():
            try:
                gone = remove_old_temporaries(home, args.temporary_age)
                if gone:
                    log.info("removed %d unfinished uploads older than %g s", gone, args.temporary_age)
                handler.temporaries.prune()
                store.notice_changes()
                refusals.flush()
            except Exception as e:  # never ends the round: the next one tries again
                log.warning("upkeep failed: %s", failure(e))

        # At least once a minute, and often enough for a short temporary-age.
        ftpd.ioloop.call_every(min(60.0, args.temporary_age), maintenance)
        try:
            while not stop.is_set():
                # One pass of the loop at a time, so that a stop request is
                # seen within the poll timeout.
                ftpd.ioloop.loop(timeout=0.2, blocking=False)
        finally:
            ftpd.close_all()
        return 0

    def started():
        print("score server ready ftp=%d http=%d" % (ftp_socket.getsockname()[1], page_socket.getsockname()[1]),
              flush=True)
        log.info("folder %s, scores in %s%s", args.folder, getattr(store, "where", score_folder),
                 ", %d workers" % args.workers if args.workers > 1 else "")
        if args.watch_stdin:
            threading.Thread(target=watch_stdin, args=(stop,), name="stdin-watch", daemon=True).start()

    if args.workers == 1:
        started()
        status = serve(0)
    else:
        def clear(worker):
            for tally in tallies.values():
                tally.clear(worker)
        status = run_workers(args.workers, serve, stop, clear, started)
    log.info("stopped")
    return status


if __name__ == "__main__":
    sys.exit(main())
