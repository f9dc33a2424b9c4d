#!/usr/bin/python3
# SPDX-License-Identifier: ISC
"""Test PKI of the simulated gateway.

Creates, once per directory, everything the test servers and the tool need:

  ca.pem / ca.key                  test CA (the only CA the gateway trusts)
  update.pem / update.key          server certificate for the update host
  web.pem / web.key                web test host, also localhost and 127.0.0.1
  wrong.pem / wrong.key            issued by the CA for another name
  selfsigned.pem / selfsigned.key  not issued by the CA, names as web.pem
  client.pem / client.key          client certificate issued by the CA
  client-combined.pem              client certificate and key in one file
  fwkey.key / qz7fwkey.pem         firmware signing key pair (public half as
                                   PEM SubjectPublicKeyInfo, PEM_read_PUBKEY)
  foreign.key / foreign-pub.pem    a second signing key pair the unit does not know

Running it again changes nothing unless files are missing or the update host
differs; then only what depends on the change is made anew.

Also the small signing helpers the update server and the tests share.
"""

import argparse
import base64
import datetime
import fcntl
import hashlib
import ipaddress
import json
import os
import sys
import zlib

from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec, padding, rsa
from cryptography.hazmat.primitives.asymmetric.utils import Prehashed
from cryptography.x509.oid import ExtendedKeyUsageOID, NameOID

DEFAULT_UPDATE_HOST = "updates.qz7.example"
WEB_HOST = "web.qz7.example"
WRONG_HOST = "wrong.qz7.example"

# Bump when the layout or the content of the generated files changes, so that
# directories made by an older version are rebuilt instead of half-reused.
LAYOUT_VERSION = 1

NOT_BEFORE = datetime.datetime(2000, 1, 1, tzinfo=datetime.timezone.utc)
NOT_AFTER = datetime.datetime(2099, 12, 31, tzinfo=datetime.timezone.utc)


def _write_atomic(path, data, mode=0o644):
    tmp = "%s.tmp%d" % (path, os.getpid())
    with open(tmp, "wb") as f:
        f.write(data)
        f.flush()
        os.fsync(f.fileno())
    os.chmod(tmp, mode)
    os.rename(tmp, path)


def _key_pem(key):
    return key.private_bytes(
        serialization.Encoding.PEM,
        serialization.PrivateFormat.PKCS8,
        serialization.NoEncryption(),
    )


def _pub_pem(key):
    return key.public_key().public_bytes(
        serialization.Encoding.PEM,
        serialization.PublicFormat.SubjectPublicKeyInfo,
    )


def _cert_pem(cert):
    return cert.public_bytes(serialization.Encoding.PEM)


def _name(common_name):
    return x509.Name([
        x509.NameAttribute(NameOID.ORGANIZATION_NAME, "QZ7 test"),
        x509.NameAttribute(NameOID.COMMON_NAME, common_name),
    ])


def _san(names):
    entries = []
    for n in names:
        try:
            entries.append(x509.IPAddress(ipaddress.ip_address(n)))
        except ValueError:
            entries.append(x509.DNSName(n))
    return x509.SubjectAlternativeName(entries)


def _new_ec_key():
    # P-256 keys are made in microseconds; RSA only where it matters.
    return ec.generate_private_key(ec.SECP256R1())


def _make_ca(key):
    name = _name("QZ7 Test CA")
    return (
        x509.CertificateBuilder()
        .subject_name(name)
        .issuer_name(name)
        .public_key(key.public_key())
        .serial_number(x509.random_serial_number())
        .not_valid_before(NOT_BEFORE)
        .not_valid_after(NOT_AFTER)
        .add_extension(x509.BasicConstraints(ca=True, path_length=None), critical=True)
        .add_extension(
            x509.KeyUsage(
                digital_signature=True, content_commitment=False, key_encipherment=False,
                data_encipherment=False, key_agreement=False, key_cert_sign=True,
                crl_sign=True, encipher_only=False, decipher_only=False,
            ),
            critical=True,
        )
        .add_extension(x509.SubjectKeyIdentifier.from_public_key(key.public_key()), critical=False)
        .sign(key, hashes.SHA256())
    )


def _make_leaf(key, names, issuer_cert, issuer_key, client=False):
    """A leaf certificate; with issuer_cert None it is self-signed."""
    subject = _name(names[0])
    builder = (
        x509.CertificateBuilder()
        .subject_name(subject)
        .issuer_name(issuer_cert.subject if issuer_cert is not None else subject)
        .public_key(key.public_key())
        .serial_number(x509.random_serial_number())
        .not_valid_before(NOT_BEFORE)
        .not_valid_after(NOT_AFTER)
        .add_extension(x509.BasicConstraints(ca=False, path_length=None), critical=True)
        .add_extension(
            x509.KeyUsage(
                digital_signature=True, content_commitment=False, key_encipherment=False,
                data_encipherment=False, key_agreement=False, key_cert_sign=False,
                crl_sign=False, encipher_only=False, decipher_only=False,
            ),
            critical=True,
        )
        .add_extension(
            x509.ExtendedKeyUsage(
                [ExtendedKeyUsageOID.CLIENT_AUTH if client else ExtendedKeyUsageOID.SERVER_AUTH]
            ),
            critical=False,
        )
        .add_extension(x509.SubjectKeyIdentifier.from_public_key(key.public_key()), critical=False)
    )
    if not client:
        builder = builder.add_extension(_san(names), critical=False)
    if issuer_cert is not None:
        builder = builder.add_extension(
            x509.AuthorityKeyIdentifier.from_issuer_public_key(issuer_key.public_key()),
            critical=False,
        )
    return builder.sign(issuer_key if issuer_cert is not None else key, hashes.SHA256())


class Pki:
    """Paths of one PKI directory (all absolute)."""

    def __init__(self, directory, update_host=DEFAULT_UPDATE_HOST):
        self.dir = os.path.abspath(directory)
        self.update_host = update_host

    def path(self, name):
        return os.path.join(self.dir, name)

    def cert(self, role):
        """Certificate and key file of a server role: update, web, wrong, selfsigned."""
        return self.path(role + ".pem"), self.path(role + ".key")

    ca_cert = property(lambda self: self.path("ca.pem"))
    ca_key = property(lambda self: self.path("ca.key"))
    client_cert = property(lambda self: self.path("client.pem"))
    client_key = property(lambda self: self.path("client.key"))
    client_combined = property(lambda self: self.path("client-combined.pem"))
    signing_key = property(lambda self: self.path("fwkey.key"))
    public_key = property(lambda self: self.path("qz7fwkey.pem"))
    foreign_key = property(lambda self: self.path("foreign.key"))
    foreign_public_key = property(lambda self: self.path("foreign-pub.pem"))
    manifest = property(lambda self: self.path("pki.json"))


def _read_manifest(p):
    try:
        with open(p.manifest) as f:
            return json.load(f)
    except (OSError, ValueError):
        return {}


def ensure_pki(directory, update_host=DEFAULT_UPDATE_HOST):
    """Make the PKI in directory (idempotent) and return its Pki."""
    p = Pki(directory, update_host)
    os.makedirs(p.dir, exist_ok=True)
    # Several test processes may ask for the same directory at once.
    with open(p.path(".lock"), "a") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        _ensure_locked(p)
    return p


def _ensure_locked(p):
    manifest = _read_manifest(p)
    exists = os.path.exists
    fresh = manifest.get("layout") != LAYOUT_VERSION or not (
        exists(p.ca_cert) and exists(p.ca_key))

    if fresh:
        ca_key = _new_ec_key()
        ca = _make_ca(ca_key)
        _write_atomic(p.ca_key, _key_pem(ca_key), 0o600)
        _write_atomic(p.ca_cert, _cert_pem(ca))
        manifest = {"layout": LAYOUT_VERSION}
    else:
        with open(p.ca_key, "rb") as f:
            ca_key = serialization.load_pem_private_key(f.read(), None)
        with open(p.ca_cert, "rb") as f:
            ca = x509.load_pem_x509_certificate(f.read())

    def need(*files):
        return fresh or not all(exists(p.path(f)) for f in files)

    def leaf(role, names, issued=True):
        key = _new_ec_key()
        cert = _make_leaf(key, names, ca if issued else None, ca_key if issued else None)
        cert_file, key_file = p.cert(role)
        _write_atomic(key_file, _key_pem(key), 0o600)
        _write_atomic(cert_file, _cert_pem(cert))

    if need("update.pem", "update.key") or manifest.get("update_host") != p.update_host:
        leaf("update", [p.update_host])
        manifest["update_host"] = p.update_host
    if need("web.pem", "web.key"):
        leaf("web", [WEB_HOST, "localhost", "127.0.0.1"])
    if need("wrong.pem", "wrong.key"):
        leaf("wrong", [WRONG_HOST])
    if need("selfsigned.pem", "selfsigned.key"):
        leaf("selfsigned", [WEB_HOST, "localhost", "127.0.0.1"], issued=False)
    if need("client.pem", "client.key", "client-combined.pem"):
        key = _new_ec_key()
        cert = _make_leaf(key, ["qz7 test client"], ca, ca_key, client=True)
        _write_atomic(p.client_key, _key_pem(key), 0o600)
        _write_atomic(p.client_cert, _cert_pem(cert))
        _write_atomic(p.client_combined, _cert_pem(cert) + _key_pem(key), 0o600)
    # The signing keys do not depend on the CA: keep them across a CA rebuild
    # so a key file copied into a definitions directory stays valid.
    for key_file, pub_file in ((p.signing_key, p.public_key),
                               (p.foreign_key, p.foreign_public_key)):
        if not (exists(key_file) and exists(pub_file)):
            key = rsa.generate_private_key(public_exponent=65537, key_size=2048)
            _write_atomic(key_file, _key_pem(key), 0o600)
            _write_atomic(pub_file, _pub_pem(key))

    manifest["layout"] = LAYOUT_VERSION
    _write_atomic(p.manifest, (json.dumps(manifest, indent=1) + "\n").encode())


# --- signing helpers shared by the update server and the tests ---------------

def load_private_key(path):
    with open(path, "rb") as f:
        return serialization.load_pem_private_key(f.read(), None)


def file_digests(path, block=1 << 20):
    """(size, CRC-32, SHA-256 digest) of a file, read in blocks."""
    size, crc, sha = 0, 0, hashlib.sha256()
    with open(path, "rb") as f:
        while True:
            b = f.read(block)
            if not b:
                break
            size += len(b)
            crc = zlib.crc32(b, crc)
            sha.update(b)
    return size, crc & 0xFFFFFFFF, sha.digest()


def sign_digest(key, digest):
    """Signature over a precomputed SHA-256 digest, as EVP digest-verify checks it."""
    algo = Prehashed(hashes.SHA256())
    if isinstance(key, rsa.RSAPrivateKey):
        return key.sign(digest, padding.PKCS1v15(), algo)
    if isinstance(key, ec.EllipticCurvePrivateKey):
        return key.sign(digest, ec.ECDSA(algo))
    raise ValueError("unsupported signing key type")


def sign_b64(key_path, data):
    """Base64 (one line) of the SHA-256 signature of data with the key file."""
    key = load_private_key(key_path)
    return base64.b64encode(sign_digest(key, hashlib.sha256(data).digest())).decode()


def main(argv=None):
    ap = argparse.ArgumentParser(description="make the test PKI of the simulated gateway")
    ap.add_argument("directory")
    ap.add_argument("--host", default=DEFAULT_UPDATE_HOST, help="update host name")
    args = ap.parse_args(argv)
    p = ensure_pki(args.directory, args.host)
    print(p.dir)
    return 0


if __name__ == "__main__":
    sys.exit(main())
