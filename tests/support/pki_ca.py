"""A throw-away certificate authority for the PKI server stand-in.

Made at start in a private temporary directory with the `openssl` command
line tool; nothing is kept after the process ends. It reads the common name
of a PEM certificate signing request and signs such a request.
"""
import os
import subprocess
import tempfile


class TestCa:
    def __init__(self, name="Test Authority"):
        self.dir = tempfile.TemporaryDirectory(prefix="kiv-pki-")
        self.key = os.path.join(self.dir.name, "ca.key")
        self.cert = os.path.join(self.dir.name, "ca.pem")
        # An EC key: made at once, where an RSA key's search for primes takes
        # from a tenth of a second to seconds on a busy machine.
        self._openssl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                      "-keyout", self.key, "-out", self.cert, "-subj", "/CN=" + name, "-days", "1")
        with open(self.cert) as f:
            self.chain = f.read()
        self.serial = 0

    def _openssl(self, *args, stdin=None):
        done = subprocess.run(["openssl", *args], input=stdin, capture_output=True, timeout=30)
        if done.returncode != 0:
            raise ValueError(done.stderr.decode("utf-8", "replace").strip())
        return done.stdout

    def common_name(self, csr_pem):
        """The CN of the request's subject, or None when it has none or is not a request."""
        try:
            out = self._openssl("req", "-noout", "-subject", "-nameopt", "sep_multiline,utf8,-esc_msb",
                                stdin=csr_pem.encode())
        except ValueError:
            return None
        for line in out.decode("utf-8", "replace").splitlines():
            line = line.strip()
            if line.startswith("CN="):
                return line[3:]
        return None

    def sign(self, csr_pem):
        """The PEM certificate for the request, signed by this CA; ValueError when it is not one."""
        self.serial += 1
        path = os.path.join(self.dir.name, "req-%d.pem" % self.serial)
        with open(path, "w") as f:
            f.write(csr_pem)
        return self._openssl("x509", "-req", "-in", path, "-CA", self.cert, "-CAkey", self.key,
                             "-set_serial", str(self.serial), "-days", "1").decode()
