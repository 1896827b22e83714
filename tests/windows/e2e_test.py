#!/usr/bin/env python3
"""The main job on Windows: ostrel-install.exe under Wine against ostrel-depot serve of the Linux build,
over verified TLS on loopback, with its settings file, trust file and public key named by Windows paths
(Z:\\...). Installation quiet and verbose, an update that brings a signed new program and restarts it,
a tampered package, a wrong authority, the version check on and off, and the machine's store of trusted
roots in place of a trust file. Registry values are read back through the registry API by a helper
program; the depot's request log and registrations say what reached it."""
import os
import re
import shutil
import socket
import ssl
import subprocess
import sys
import tempfile
import threading
import time
import unittest

RUNNER = INSTALL = HELPER = LINUX_BUILD = None
DEPOT = None  # the one depot of the suite
USER, PASSWORD = "mirror", "Harbour 7 Lantern"
DATABASE_PASSWORD = "qrdb-secret"
MARKER = b"\r\nostrel-install e2e new build 1.2.0\r\n"  # appended to the new program: a PE file keeps it


def windows_path(path):
    return "Z:" + os.path.abspath(path).replace("/", "\\")


def run(words, **options):
    return subprocess.run(words, capture_output=True, timeout=300, **options)


def lines_of(path):
    with open(path, "rb") as log:
        return log.read().decode("utf-8", "replace").splitlines()


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def make_sample(root):
    tree = {
        "bin/ostrel.exe": b"Ostrel runtime (test build)\n",
        "bin/empty.cfg": b"",
        "fonts/standard.fmf": b"standard font metrics\n",
        "images/standard.rgb": b"\xaa" * 3000,
        "readme.txt": b"Read me first.\n",
        "data/large.bin": bytes((index * 7919 + index // 251) & 0xFF for index in range(300 * 1024)),
    }
    for path, content in tree.items():
        full = os.path.join(root, path)
        os.makedirs(os.path.dirname(full), exist_ok=True)
        with open(full, "wb") as out:
            out.write(content)


def tree_of(root):
    found = {}
    for directory, _, files in os.walk(root):
        relative = os.path.relpath(directory, root)
        if relative != ".":
            found[relative + "/"] = None
        for name in files:
            with open(os.path.join(directory, name), "rb") as data:
                found[os.path.relpath(os.path.join(directory, name), root)] = data.read()
    return found


class depot_server:
    """A depot made with the depot's own commands: an account, the depot user, the sample packed and
    published for mysql (as built) and mariadb (altered after signing), the tool's new version signed
    and announced, and serve listening over TLS on a free loopback port."""

    def __init__(self):
        self.top = tempfile.mkdtemp(prefix="ostrel-windows-e2e-")
        self.directory = os.path.join(self.top, "depot")
        self.sample = os.path.join(self.top, "sample")
        program = lambda name: os.path.join(LINUX_BUILD, name)
        self.depot = program("ostrel-depot")
        for needed in (self.depot, program("ostrel-pack")):
            if not os.access(needed, os.X_OK):
                raise RuntimeError(needed + " is missing: the Linux build serves the Windows end-to-end runs")
        self.port = free_port()
        self.command(["init", self.directory, "--port", str(self.port)])
        self.set_setting("hash_iterations", "1000")
        self.set_setting("latest_version", "1.2.0")
        self.key = self.command(["add-account", self.directory, "alice"]).strip()
        self.command(["set-depot-password", self.directory, USER], PASSWORD + "\n")
        make_sample(self.sample)
        archive = os.path.join(self.top, "sample.tar.gz")
        self.check(run(["tar", "-c", "-z", "-f", archive, "-C", self.sample, "."]))
        for engine in ("mysql", "mariadb"):
            package = os.path.join(self.top, "vorn64%s-win11.json" % engine)
            packed = self.check(run([program("ostrel-pack"), archive, package]))
            self.entry_lines = packed.stdout.decode()
            self.command(["publish", self.directory, package])
        # mariadb's package changes after it was signed: one digit of its content.
        altered = os.path.join(self.directory, "current", "vorn64mariadb-win11.json")
        with open(altered, "rb") as data:
            text = bytearray(data.read())
        at = text.rfind(b'"d":["') + 6
        text[at] = ord("1") if text[at] == ord("0") else ord("0")
        with open(altered, "wb") as data:
            data.write(bytes(text))
        # The new version of the tool: this build's program with bytes after its image, so the test can
        # tell it from the one it replaces.
        self.new_program = os.path.join(self.top, "ostrel-install-new.exe")
        shutil.copyfile(INSTALL, self.new_program)
        with open(self.new_program, "ab") as data:
            data.write(MARKER)
        self.command(["publish-tool", self.directory, self.new_program, "win11", "--version", "1.2.0"])
        self.authority = os.path.join(self.directory, "tls", "authority.pem")
        self.public_key = os.path.join(self.directory, "signing-public.pem")
        self.start_serving()

    def start_serving(self):
        self.log = os.path.join(self.top, "serve.log")
        self.errors = []
        serving = threading.Event()
        self.ready = False
        with open(self.log, "wb") as log:
            self.server = subprocess.Popen([self.depot, "serve", self.directory], stdout=log, stderr=subprocess.PIPE,
                                           stdin=subprocess.DEVNULL)

        def read_errors():
            for raw in iter(self.server.stderr.readline, b""):
                line = raw.decode("utf-8", "replace")
                self.errors.append(line)
                if line.startswith("ostrel-depot: serving "):
                    self.ready = True
                    serving.set()
            serving.set()  # ended: no wait goes on for a line that cannot come

        threading.Thread(target=read_errors, daemon=True).start()
        serving.wait(120)
        if not self.ready:
            raise RuntimeError("serve did not start: " + "".join(self.errors))

    def command(self, words, given=""):
        return self.check(run([self.depot] + words, input=given.encode())).stdout.decode()

    @staticmethod
    def check(done):
        if done.returncode != 0:
            raise RuntimeError("%s: %s" % (done.args, done.stderr.decode("utf-8", "replace")))
        return done

    def set_setting(self, key, value):
        path = os.path.join(self.directory, "depot.conf")
        kept = [line for line in lines_of(path) if not re.match(r"(# )?%s =" % key, line)]
        with open(path, "w") as out:
            out.write("\n".join(kept + ["%s = %s" % (key, value)]) + "\n")

    def host(self):
        return "localhost:%d" % self.port

    def log_lines(self, expected=0):
        # serve writes a request's line once its answer is done, which may be just after the tool ended.
        deadline = time.monotonic() + 30
        lines = lines_of(self.log)
        while len(lines) < expected and time.monotonic() < deadline:
            time.sleep(0.02)
            lines = lines_of(self.log)
        return lines

    def registrations(self):
        return self.command(["registrations", self.directory]).splitlines()

    def stop(self):
        self.server.terminate()
        self.server.wait()
        self.server.stderr.close()
        shutil.rmtree(self.top, ignore_errors=True)


def keep_wine_running():
    # Every start of a program under Wine boots the prefix's services again once its server has gone;
    # a server that outlives each run by some seconds makes the many short runs of this suite start in
    # a third of the time. It ends by itself after the suite.
    server, prefix = os.environ.get("OSTREL_WINESERVER"), os.environ.get("OSTREL_WINEPREFIX")
    if not server or not prefix or not os.path.isdir(prefix):
        return
    # A server still there from an earlier run keeps its own lifetime: wait for it to end first. The new
    # one goes on in the background, so no pipe of ours may stay open in it.
    for words in ([server, "-w"], [server, "-p15"]):
        subprocess.run(words, env=dict(os.environ, WINEPREFIX=prefix), stdin=subprocess.DEVNULL,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=120)


def setUpModule():
    global DEPOT
    helper("registry-clear")  # makes the Wine prefix when no suite has yet
    keep_wine_running()
    DEPOT = depot_server()


def tearDownModule():
    if DEPOT is not None:
        DEPOT.stop()


def helper(*words):
    done = run([RUNNER, HELPER] + list(words))
    if done.returncode != 0:
        raise RuntimeError("helper %s: %d %s" % (words, done.returncode, done.stderr.decode("utf-8", "replace")))
    return done.stdout.decode("utf-8").replace("\r\n", "\n")


class windows_e2e(unittest.TestCase):
    def setUp(self):
        self.top = tempfile.mkdtemp(prefix="ostrel-windows-run-")
        self.addCleanup(shutil.rmtree, self.top, True)
        self.start = os.path.join(self.top, "start")
        os.mkdir(self.start)
        self.config = os.path.join(self.top, "install.conf")
        self.settings = {
            "service_host": DEPOT.host(),
            "depot_host": DEPOT.host(),
            "depot_user": USER,
            "depot_password": PASSWORD,
            "trust_file": windows_path(DEPOT.authority),
            "depot_public_key_file": windows_path(DEPOT.public_key),
            "database_password": DATABASE_PASSWORD,
            "default_domain": "corp.example",
        }
        helper("registry-clear")

    def arguments(self, *extra):
        return ["--account", "alice", "--key", DEPOT.key, "--engine", "mysql", "--hostname", "host-1"] + list(extra)

    def install(self, arguments, program=None, given=""):
        with open(self.config, "w") as out:
            out.write("".join("%s = %s\n" % item for item in self.settings.items()))
        os.chmod(self.config, 0o600)
        environment = {name: value for name, value in os.environ.items()
                       if name not in ("OSTREL_INSTALL_CONFIG", "RESTDEBUG", "ALLOCATION_CHECK", "_HTTP_PROXY",
                                       "https_proxy", "HTTPS_PROXY")}
        environment["OSTREL_INSTALL_CONFIG"] = windows_path(self.config)
        done = run([RUNNER, program or INSTALL] + arguments, cwd=self.start, env=environment, input=given.encode())
        return done.returncode, self.normalised(done.stdout.decode("utf-8", "replace")), done.stderr.decode(
            "utf-8", "replace")

    def normalised(self, text):
        # A console program's lines end in CR LF; the start directory shows with or without its drive,
        # working directories carry the run's time stamp and received bodies a UUID.
        start = windows_path(self.start)
        text = text.replace("\r\n", "\n").replace(start, "START").replace(start[2:], "START")
        text = re.sub(r"qxt\d+", "qxtN", text)
        return re.sub(r"[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}", "UUID", text)

    def registry(self, key):
        return dict(line.split("=", 1) for line in helper("registry", key).splitlines())

    def quiet_lines(self):
        return ("check for update : OK\ncheck hostname : OK\npreparing security : OK\ncheck authorization : OK\n"
                "qxtN : OK\n" + DEPOT.entry_lines + "preparing security : OK\ninstallation terminated : OK\n")

    def expect_installed(self):
        self.assertEqual(sorted(os.listdir(self.start)), ["wvorn64"])
        installed = tree_of(os.path.join(self.start, "wvorn64"))
        expected = tree_of(DEPOT.sample)
        self.assertEqual(sorted(installed), sorted(expected))  # the names first: a short message
        self.assertTrue(installed == expected, "the installed tree differs from the packed one")

    @staticmethod
    def untrusted():
        # The depot's certificate chains to an authority the tool does not trust: it names the host and
        # the reason, and sends nothing.
        return ("check for update : OK\ncheck hostname : OK\npreparing security : OK\n"
                "ERROR: Self-signed cert not allowed (65549)\n\ninstall:error:602:certificate:%s not trusted "
                "(self-signed certificate in certificate chain)\n" % DEPOT.host())

    def expect_refused(self, status, out, expected_out, expected_status, logged, requests):
        self.assertEqual(out, expected_out)
        self.assertEqual(status, expected_status)
        self.assertEqual(os.listdir(self.start), [], "nothing unpacked, no working directory left")
        self.assertNotIn("Nature", self.registry("Installation"))
        self.assertEqual(len(DEPOT.log_lines(logged + requests)), logged + requests)

    def test_quiet_installation_leaves_tree_registry_record_and_one_registration(self):
        registered = len(DEPOT.registrations())
        logged = len(DEPOT.log_lines())
        status, out, err = self.install(self.arguments())
        self.assertEqual(status, 0, out + err)
        self.assertEqual(out, self.quiet_lines())
        self.expect_installed()
        record = self.registry("Installation")
        self.assertRegex(record.pop("Stamp", ""), r"^\d+$")
        self.assertEqual(record, {"Product": "wvorn64", "System": "win11", "Database": "mysql", "Account": "alice",
                                  "Hostname": "host-1", "Domain": "corp.example", "Nature": "install"})
        path = windows_path(os.path.join(self.start, "wvorn64"))[2:]  # recorded without its drive
        self.assertEqual(self.registry("Environment"), {
            "QRDBTYPE": "MYSQL", "QRDBHOST": "localhost:3306:0", "QRDBUSER": "qrdbql",
            "QRDBPASS": DATABASE_PASSWORD, "QRDBBASE": "qrdbql", "QRDBTLS": "ON",
            "GIGO": "=1200,1000,4:%s\\fonts\\standard.fmf:%s\\images\\standard.rgb:F00" % (path, path),
            "GRAPHOFF": "1", "GRAPHON": "0", "SINGXML": "true", "XMLECHO": "0"})
        registrations = DEPOT.registrations()
        self.assertEqual(len(registrations), registered + 1)
        for part in ('"account":"alice"', '"product":"wvorn64"', '"nature":"install"', '"system":"win11"',
                     '"database":"mysql"', '"hostname":"host-1"', '"domain":"corp.example"'):
            self.assertIn(part, registrations[-1])
        lines = DEPOT.log_lines(logged + 4)[logged:]
        paths = [" GET /yst/api.php?action=login&user=&secret= 200 ", " GET /ostrel/depot/current/vorn64mysql-win11.json 200 ",
                 " GET /ostrel/depot/current/vorn64mysql-win11.json.sig 200 ",
                 " GET /yst/api.php?action=install&product=&system=&database=&account=&hostname=&domain= 200 "]
        self.assertEqual(len(lines), 4, lines)
        for line, path in zip(lines, paths):
            self.assertIn(path, line)

    def test_verbose_installation_shows_every_step(self):
        status, out, err = self.install(self.arguments("--verbose"))
        self.assertEqual(status, 0, out + err)
        security = ("create directory\nqxtN\nchange directory\nqxtN\ncreate directory\nrest\n"
                    "create directory\nsecurity\npreparing security\nOK\n")
        cleaning = ("delete file\nozu.log\nremove directory\nrest\nchange directory\nsecurity\n"
                    "delete file\nprivkey.pem\ndelete file\ncert.pem\ndelete file\nchain.pem\n"
                    "delete file\nfullchain.pem\ndelete file\ntls.xml\nchange directory\n..\n"
                    "remove directory\nsecurity\nchange directory\n..\nremove directory\nqxtN\n")
        expected = ("installation of ostrel\ncheck configuration\ncheck database\ncheck for update\nOK\n"
                    "check hostname\nOK\nfetch package\n" + security + "check authorization\n"
                    "Loading TLS configuration from : security\\tls.xml \n"
                    "Rest Client Request : GET /yst/api.php?action=login&user=alice&secret=*** HTTP/1.1 \n"
                    "Rest Client Response: HTTP/1.1 200 OK\nOK\nverification of package\n"
                    "Rest Client Request : GET /ostrel/depot/current/vorn64mysql-win11.json HTTP/1.1 \n"
                    "Rest Client Response: HTTP/1.1 200 OK\n"
                    "Rest Client Request : GET /ostrel/depot/current/vorn64mysql-win11.json.sig HTTP/1.1 \n"
                    "Rest Client Response: HTTP/1.1 200 OK\nchange directory\n..\n"
                    "move package qxtN\\rest/UUID.json to vorn64mysql-win11.json\n"
                    "delete file\nvorn64mysql-win11.json\n"
                    "rename file\nqxtN\\rest/UUID.json\nvorn64mysql-win11.json\nchange directory\nqxtN\n" +
                    cleaning + "OK\ninstall package\nvorn64mysql-win11.json\nchange directory\nwvorn64\n")
        ending = ("change directory\nSTART\ndelete file\nvorn64mysql-win11.json\nregister package\n" + security +
                  "Rest Client Request : GET /yst/api.php?action=install&product=wvorn64-install&system=win11"
                  "&database=mysql&account=alice&hostname=host-1&domain=corp.example HTTP/1.1 \n"
                  "Rest Client Response: HTTP/1.1 200 OK\n" + cleaning + "installation terminated\nOK\n")
        self.assertEqual(out[:len(expected)], expected)
        self.assertEqual(out[len(out) - len(ending):], ending)
        # Between them the unpacker's lines, its directory steps among them.
        unpacking = out[len(expected):len(out) - len(ending)].splitlines()
        entries = [line for line in unpacking if line.startswith(("directory: ", "file: "))]
        self.assertEqual("".join(line + "\n" for line in entries), DEPOT.entry_lines)
        self.expect_installed()

    def test_update_brings_the_signed_new_program_which_restarts_and_installs(self):
        # The tool where an administrator put it, started by its full Windows path from elsewhere.
        bin_directory = os.path.join(self.top, "bin")
        os.mkdir(bin_directory)
        tool = os.path.join(bin_directory, "ostrel-install.exe")
        shutil.copyfile(INSTALL, tool)
        self.settings["version_check"] = "yes"
        logged = len(DEPOT.log_lines())
        # The key comes on standard input, and reaches the restarted program the same way.
        arguments = self.arguments()
        arguments[arguments.index(DEPOT.key)] = "-"
        status, out, err = self.install(arguments, windows_path(tool), DEPOT.key + "\n")
        self.assertEqual(status, 0, out + err)
        # The check's working directory, then the restarted program's whole installation.
        self.assertEqual(out, "preparing security : OK\n" + self.quiet_lines())
        with open(tool, "rb") as data:
            self.assertTrue(data.read().endswith(MARKER), "the program was not replaced")
        # The old image was still running while the new one did: it waits aside for the next run.
        self.assertEqual(sorted(os.listdir(bin_directory)), [".ostrel-install.exe.old", "ostrel-install.exe"])
        self.expect_installed()
        self.assertEqual(self.registry("Installation")["Nature"], "install")
        lines = DEPOT.log_lines(logged + 8)[logged:]
        self.assertEqual(len(lines), 8, lines)
        for line, path in zip(lines[:4], [" GET /yst/api.php?action=check&account=&product=&version=&stamp= 200 ",
                                         " GET /ostrel-win11.manifest 200 ", " GET /ostrel-win11.manifest.sig 200 ",
                                         " GET /ostrel-win11 200 "]):
            self.assertIn(path, line)

        # The next run removes the old image.
        self.settings["version_check"] = "no"
        status, out, err = self.install(self.arguments("--check"), windows_path(tool))
        self.assertEqual(status, 0, out + err)
        self.assertEqual(os.listdir(bin_directory), ["ostrel-install.exe"])

    def test_update_that_cannot_put_the_running_program_aside_leaves_it_in_place(self):
        bin_directory = os.path.join(self.top, "bin")
        os.makedirs(os.path.join(bin_directory, ".ostrel-install.exe.old", "in the way"))
        tool = os.path.join(bin_directory, "ostrel-install.exe")
        shutil.copyfile(INSTALL, tool)
        self.settings["version_check"] = "yes"
        status, out, err = self.install(self.arguments(), windows_path(tool))
        self.assertEqual(status, 3, out + err)
        self.assertRegex(out, r"^preparing security : OK\n\ninstall:error:\d+:update:rename\n$")
        with open(tool, "rb") as data, open(INSTALL, "rb") as original:
            self.assertTrue(data.read() == original.read(), "the running program was changed")
        self.assertEqual(sorted(os.listdir(bin_directory)), [".ostrel-install.exe.old", "ostrel-install.exe"])
        self.assertEqual(os.listdir(self.start), [])
        # It still works.
        self.settings["version_check"] = "no"
        status, out, err = self.install(self.arguments("--check"), windows_path(tool))
        self.assertEqual(status, 0, out + err)

    def test_tampered_package_is_refused_with_nothing_unpacked(self):
        logged = len(DEPOT.log_lines())
        arguments = self.arguments()
        arguments[arguments.index("mysql")] = "mariadb"
        status, out, _ = self.install(arguments)
        self.expect_refused(status, out, "check for update : OK\ncheck hostname : OK\npreparing security : OK\n"
                            "check authorization : OK\n\ninstall:error:500:package:signature\n", 4, logged, 3)

    def test_wrong_authority_is_refused_with_nothing_sent(self):
        other = os.path.join(self.top, "other-authority.pem")
        made = run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                    "-keyout", os.path.join(self.top, "other.key"), "-out", other, "-subj", "/CN=Other Authority",
                    "-days", "2"])
        self.assertEqual(made.returncode, 0, made.stderr)
        os.chmod(other, 0o600)
        self.settings["trust_file"] = windows_path(other)
        logged = len(DEPOT.log_lines())
        status, out, _ = self.install(self.arguments())
        self.expect_refused(status, out, self.untrusted(), 4, logged, 0)

    def test_check_asks_the_service_only_with_version_check(self):
        logged = len(DEPOT.log_lines())
        status, out, err = self.install(self.arguments("--check"))
        self.assertEqual(status, 0, out + err)
        self.assertEqual(out, "verification of product version check\ncheck configuration\ncheck database\n"
                              "check for update\nOK\n")
        self.assertEqual(len(DEPOT.log_lines()), logged)

        self.settings["version_check"] = "yes"
        status, out, err = self.install(self.arguments("--check"))
        self.assertEqual(status, 0, out + err)
        # Debug lines of the handshake vary; the steps and the end do not.
        self.assertIn("check for update\ncreate directory\nqxtN\n", out)
        self.assertIn("preparing security\nOK\ncheck product version\n", out)
        self.assertIn("GET /yst/api.php?action=check&account=alice&product=ostrel&version=1.1.3"
                      "&stamp=21%2F06%2F2025 HTTP/1.1", out)
        self.assertTrue(out.endswith("remove directory\nqxtN\nOK\n"), out[-200:])
        lines = DEPOT.log_lines(logged + 1)
        self.assertEqual(len(lines), logged + 1)
        self.assertIn(" GET /yst/api.php?action=check&account=&product=&version=&stamp= 200 ", lines[-1])
        self.assertEqual(os.listdir(self.start), [])

    def test_machine_store_stands_in_for_a_missing_trust_file(self):
        del self.settings["trust_file"]
        logged = len(DEPOT.log_lines())
        status, out, _ = self.install(self.arguments())
        self.expect_refused(status, out, self.untrusted(), 4, logged, 0)

        der = os.path.join(self.top, "authority.der")
        with open(DEPOT.authority) as pem, open(der, "wb") as out_file:
            out_file.write(ssl.PEM_cert_to_DER_cert(pem.read()))
        helper("trust-add", windows_path(der))
        self.addCleanup(helper, "trust-remove", windows_path(der))
        status, out, err = self.install(self.arguments())
        self.assertEqual(status, 0, out + err)
        self.assertEqual(out, self.quiet_lines())
        self.expect_installed()


if __name__ == "__main__":
    RUNNER, INSTALL, HELPER, LINUX_BUILD = (os.path.abspath(sys.argv.pop(1)) for _ in range(4))
    unittest.main(verbosity=2)
