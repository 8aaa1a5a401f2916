"""A throw-away certificate authority and server certificate for the loopback service.

Made with the `openssl` command line into a folder of the caller's choice: "ca.pem" (the root
the launcher's tests trust), "server.pem" and "server.key" (for 127.0.0.1, ::1 and localhost).
Files already there are reused while the server certificate stays valid for another hour.
"""

import os
import subprocess

CA_CERT = "ca.pem"
CA_KEY = "ca.key"
SERVER_CERT = "server.pem"
SERVER_KEY = "server.key"

_SERVER_EXTENSIONS = """\
basicConstraints = critical, CA:FALSE
keyUsage = critical, digitalSignature
extendedKeyUsage = serverAuth
subjectAltName = DNS:localhost, IP:127.0.0.1, IP:::1
"""


def _openssl(*args, cwd):
    subprocess.run(["openssl", *args], cwd=cwd, check=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, timeout=60)


def _still_valid(cert_dir):
    needed = [CA_CERT, SERVER_CERT, SERVER_KEY]
    if not all(os.path.isfile(os.path.join(cert_dir, name)) for name in needed):
        return False
    check = subprocess.run(["openssl", "x509", "-checkend", "3600", "-noout", "-in", SERVER_CERT],
                           cwd=cert_dir, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                           timeout=60)
    return check.returncode == 0


def ensure_certificates(cert_dir):
    """Returns (ca_path, cert_path, key_path), making them when missing or about to expire."""
    os.makedirs(cert_dir, exist_ok=True)
    if not _still_valid(cert_dir):
        curve = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]
        _openssl("req", "-x509", *curve, "-keyout", CA_KEY, "-out", CA_CERT, "-days", "30",
                 "-subj", "/CN=QUELMORIA loopback test CA",
                 "-addext", "basicConstraints=critical,CA:TRUE",
                 "-addext", "keyUsage=critical,keyCertSign,cRLSign", cwd=cert_dir)
        _openssl("req", *curve, "-keyout", SERVER_KEY, "-out", "server.csr",
                 "-subj", "/CN=localhost", cwd=cert_dir)
        with open(os.path.join(cert_dir, "server.ext"), "w", encoding="ascii") as ext:
            ext.write(_SERVER_EXTENSIONS)
        _openssl("x509", "-req", "-in", "server.csr", "-CA", CA_CERT, "-CAkey", CA_KEY,
                 "-CAcreateserial", "-out", SERVER_CERT, "-days", "30", "-extfile", "server.ext",
                 cwd=cert_dir)
    return tuple(os.path.join(cert_dir, name) for name in (CA_CERT, SERVER_CERT, SERVER_KEY))
