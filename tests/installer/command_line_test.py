#!/usr/bin/env python3
"""Drives the built ostrel-install as a user would and compares its console output byte for byte,
its exit status and the registry files it leaves, in a sandbox registry root and settings file."""
import os
import subprocess
import sys
import tempfile
import unittest

TOOL = None

USAGE = (
    "\n   Ostrel Installation "
    "\n   Tool Version : 1.1.3 "
    "\n   Beta Date    : 21/06/2025 "
    "\n   Host System  : win11 "
    "\n   usage: install [ options ] \n"
    "\n   options: \n"
    "\n   --help              : display help information "
    "\n   --proxy             : proxy server usage "
    "\n   --uppack            : launch uppack operation "
    "\n   --update            : launch update operation "
    "\n   --account <uuid>    : specify account number "
    "\n   --key <secret>      : specify account API key "
    "\n   --hostname <name>   : specify host name "
    "\n   --domain <domain>   : specify domain name "
    "\n   --engine <database> : specify database engine\n\n"
)

BANNER = "\n WWWWWW-WWWWWW-WWWWWW-WWWWWW-WWWWWW-WWWWWW-WWWWWW-WWWWWW-WWWWWW-- "


def help_text(domain):
    return (
        BANNER
        + "\n Ostrel Installation Tool : Version 1.1.3 "
        + BANNER
        + "\n This installation tool is to be used for the installation of all "
        "\n versions of Ostrel for Windows machines.\n"
        "\n The parameters of the installation will be provided by values of "
        "\n the mandatory command line switchs, in order : \n"
        "\n   --account  <your_account_name>    "
        "\n   --key      <your_account_api_key> "
        "\n   --engine   <the_database_engine>  "
        "\n   --hostname <the_machine_hostname> "
        "\n   --domain   <the_machine_domain>   \n"
        "\n In the examples below, you should replace the upper case values "
        "\n with your own information. The example has been shown over two "
        "\n lines for conciseness and should be a single command line. \n"
        "\n .\\ostrel-win11 --account ACCOUNT --key KEY --engine ENGINE    "
        "\n                  --hostname EXAMPLE --domain " + domain + " \n"
        "\n The database engine type should be one of the following : \n"
        "\n   mariadb \n"
        "\n The installation process may take several minutes to complete so "
        "\n please wait until the command returns to the shell prompt. \n"
        "\n An update of the Ostrel installation can be launched by "
        "\n using the --update flag and providing the --key information. "
        + BANNER
        + "\n ***            MUST BE RUN AS AN ADMINISTRATOR               *** "
        "\n WWWWWW-WWWWWW-WWWWWW-WWWWWW-WWWWWW-WWWWWW-WWWWWW-WWWWWW-WWWWWW-- \n\n"
    )


FULL = ["--account", "acct", "--key", "k", "--engine", "mariadb", "--hostname", "host"]
CHECK_OK = "verification of product version check\ncheck configuration\ncheck database\ncheck for update\nOK\n"
NO_SERVICE = "\ninstall:error:22:service_host:not set\n"


def error(code, subject, detail):
    return "\ninstall:error:%s:%s:%s\n" % (code, subject, detail)


class command_line(unittest.TestCase):
    def setUp(self):
        self.sandbox = tempfile.TemporaryDirectory()
        self.root = os.path.join(self.sandbox.name, "registry")
        self.settings = os.path.join(self.sandbox.name, "install.conf")
        self.work = os.path.join(self.sandbox.name, "work")
        os.mkdir(self.work)
        # A file named by OSTREL_INSTALL_CONFIG must exist: an empty one means the defaults.
        with open(self.settings, "w"):
            pass
        os.chmod(self.settings, 0o600)

    def tearDown(self):
        self.sandbox.cleanup()

    def run_tool(self, arguments, root=None, given=b""):
        environment = dict(os.environ)
        environment["OSTREL_REGISTRY_ROOT"] = root or self.root
        environment["OSTREL_INSTALL_CONFIG"] = self.settings
        done = subprocess.run([TOOL] + arguments, cwd=self.work, env=environment, capture_output=True, timeout=30,
                              input=given)
        return done.stdout.decode("latin-1"), done.returncode, done.stderr.decode("latin-1")

    def registry(self, key="Installation"):
        directory = os.path.join(self.root, "SOFTWARE", "Ostrel", key)
        if not os.path.isdir(directory):
            return {}
        values = {}
        for name in os.listdir(directory):
            with open(os.path.join(directory, name), "rb") as value:
                values[name] = value.read().decode("latin-1")
        return values

    def record(self, **values):
        directory = os.path.join(self.root, "SOFTWARE", "Ostrel", "Installation")
        os.makedirs(directory, exist_ok=True)
        for name, data in values.items():
            with open(os.path.join(directory, name), "w") as value:
                value.write(data)

    def test_outputs_and_statuses(self):
        probe = {"Product": "wvorn64", "System": "win11"}
        cases = [
            # arguments, stdout, exit status, Installation values afterwards
            ([], USAGE, 0, {}),
            (["--help"], help_text("ostrel.example"), 0, {}),
            (["--help", "--bogus"], help_text("ostrel.example"), 0, {}),
            (["--bogus", "--help"], error(35, "incorrect option", "--bogus"), 35, {}),
            (["--verbose", "-x"], error(35, "incorrect option", "-x"), 35, {}),
            (["--check"] + FULL, CHECK_OK, 0, probe),
            (["--check", "--account", "a"], "verification of product version check\ncheck configuration\n"
             + error(31, "account secret", "not specified"), 1, probe),
            (["--check", "--key", "k", "--account", "a", "--engine", "mysql"],
             "verification of product version check\ncheck configuration\n"
             + error(33, "hostname ", "not specified"), 1, probe),
            (["--check", "--account", "a", "--key", "k", "--hostname", "h"],
             "verification of product version check\ncheck configuration\n"
             + error(32, "database engine", "not specified"), 1, probe),
            (["--check", "--key", "k", "--engine", "e", "--hostname", "h"],
             "verification of product version check\ncheck configuration\n"
             + error(30, "account id", "not specified"), 1, probe),
            (["--check"] + FULL[:5] + ["MariaDB"] + FULL[6:],
             "verification of product version check\ncheck configuration\ncheck database\n"
             + error(34, "database engine", "incorrect, should be one of (mysql, mariadb, postgres, odbc)"), 2, probe),
            (["--check", "--account", "a", "--key", "k", "--engine", "odbc", "--hostname", ""], CHECK_OK, 0, probe),
            (["--check", "--account", "--key", "k", "--engine", "odbc"], error(35, "incorrect option", "k"), 35, {}),
            # a value option swallows the option after it
            (["--check", "--account", "--key", "--engine", "odbc", "--hostname", "h"],
             "verification of product version check\ncheck configuration\n"
             + error(31, "account secret", "not specified"), 1, probe),
            (["--check", "--hostname"], "verification of product version check\ncheck configuration\n"
             + error(30, "account id", "not specified"), 1, probe),
            (FULL[:7], error(33, "hostname ", "not specified"), 1, probe),
            (FULL[:5] + ["sqlite"] + FULL[6:],
             error(34, "database engine", "incorrect, should be one of (mysql, mariadb, postgres, odbc)"), 3, probe),
            (["--restart", "--trace", "--proxy", "--debug"] + FULL,
             "check for update : OK\ncheck hostname : OK\n" + NO_SERVICE, 4, probe),
            (["--verbose"] + FULL, "installation of ostrel\ncheck configuration\ncheck database\ncheck for update\n"
             "OK\ncheck hostname\nOK\nfetch package\n" + NO_SERVICE, 4, probe),
            (["--unpack"] + FULL[:2] + FULL[4:], error(31, "account secret", "not specified"), 1, probe),
            (["--unpack"] + FULL[:5] + ["MariaDB"] + FULL[6:],
             error(34, "database engine", "incorrect, should be one of (mysql, mariadb, postgres, odbc)"), 2, probe),
            (["--update"] + FULL, error(78, "Database", "missing"), 1, probe),
            (["--check", "--update"] + FULL, "update of ostrel\n" + error(78, "Database", "missing"), 1, probe),
            (["--update", "--check"] + FULL, CHECK_OK, 0, probe),
        ]
        for arguments, stdout, status, values in cases:
            with self.subTest(arguments=arguments):
                self.tearDown()
                self.setUp()
                out, code, _ = self.run_tool(arguments)
                self.assertEqual(out, stdout)
                self.assertEqual(code, status)
                self.assertEqual(self.registry(), values)

    def test_update_reads_the_earlier_installation(self):
        self.record(Product="wvorn64", System="win11", Database="postgres", Account="acct",
                    Hostname="host", Domain="example.org")
        out, code, _ = self.run_tool(["--update", "--key", "k", "--engine", "not-an-engine"])
        self.assertEqual(out, "check for update : OK\ncheck hostname : OK\n" + NO_SERVICE)
        self.assertEqual(code, 4)
        out, code, _ = self.run_tool(["--update", "--account", "x", "--engine", "mysql", "--hostname", "h"])
        self.assertEqual(out, error(31, "account secret", "not specified"))
        self.assertEqual(code, 1)
        self.record(Hostname="h" * 4097)
        out, code, _ = self.run_tool(["--update", "--key", "k"])
        self.assertEqual(out, error(78, "Hostname", "missing"))
        self.assertEqual(code, 1)

    def test_failing_probe_shows_help(self):
        blocked = os.path.join(self.sandbox.name, "not-a-directory")
        open(blocked, "w").close()
        for mode in ([], ["--check"], ["--unpack"], ["--update"]):
            out, code, _ = self.run_tool(mode + FULL, root=blocked)
            self.assertEqual(out, help_text("ostrel.example"))
            self.assertEqual(code, 1)

    def test_settings_file(self):
        with open(self.settings, "w") as settings:
            settings.write("# site settings\ndefault_domain = corp.example\n")
        out, code, _ = self.run_tool(["--help"])
        self.assertEqual((out, code), (help_text("corp.example"), 0))
        out, code, _ = self.run_tool(["--check"] + FULL)
        self.assertEqual((out, code), (CHECK_OK, 0))

        with open(self.settings, "w") as settings:
            settings.write("default_domian = corp.example\n")
        out, code, err = self.run_tool(["--help"])
        self.assertEqual((out, code), (help_text("ostrel.example"), 0))
        self.assertIn(self.settings + ":1: unknown key \"default_domian\"", err)
        out, code, err = self.run_tool(["--check"] + FULL)
        self.assertEqual(out, error(22, self.settings, "unusable settings file"))
        self.assertEqual(code, 7)
        out, code, _ = self.run_tool([])
        self.assertEqual((out, code), (USAGE, 0))

    def test_settings_file_permissions(self):
        """A settings file others may write is refused; one holding a secret that others may read is
        used with a warning."""
        for mode in (0o664, 0o646, 0o622):
            with self.subTest(oct(mode)):
                with open(self.settings, "w") as settings:
                    settings.write("default_domain = corp.example\n")
                os.chmod(self.settings, mode)
                out, code, err = self.run_tool(["--check"] + FULL)
                self.assertEqual((out, code), (error(22, self.settings, "unusable settings file"), 7))
                self.assertIn(self.settings + ": writable by group or others", err)
        cases = [(0o644, True), (0o604, True), (0o640, False), (0o600, False)]
        for mode, warned in cases:
            with self.subTest(oct(mode)):
                with open(self.settings, "w") as settings:
                    settings.write("database_password = pw\n")
                os.chmod(self.settings, mode)
                out, code, err = self.run_tool(["--check"] + FULL)
                self.assertEqual((out, code), (CHECK_OK, 0))
                self.assertEqual("readable by others" in err, warned, err)
        with open(self.settings, "w") as settings:
            settings.write("default_domain = corp.example\n")
        os.chmod(self.settings, 0o644)
        out, code, err = self.run_tool(["--check"] + FULL)
        self.assertEqual((out, code, err), (CHECK_OK, 0, ""))

    def test_settings_file_presence_and_owner(self):
        """A settings file named on purpose must be there, and belong to the user or to root."""
        os.remove(self.settings)
        out, code, err = self.run_tool(["--check"] + FULL)
        self.assertEqual((out, code), (error(22, self.settings, "unusable settings file"), 7))
        self.assertIn(self.settings + ": cannot be read", err)
        with open(self.settings, "w") as settings:
            settings.write("default_domain = corp.example\n")
        os.chmod(self.settings, 0o600)
        if os.geteuid() == 0:
            os.chown(self.settings, 54321, 54321)
            out, code, err = self.run_tool(["--check"] + FULL)
            self.assertEqual((out, code), (error(22, self.settings, "unusable settings file"), 7))
            self.assertIn(self.settings + ": belongs to another user", err)
            os.chown(self.settings, 0, 0)
        out, code, _ = self.run_tool(["--check"] + FULL)
        self.assertEqual((out, code), (CHECK_OK, 0))

    def test_key_from_standard_input_or_the_settings(self):
        without_key = ["--account", "acct", "--engine", "mariadb", "--hostname", "host"]
        missing_key = ("verification of product version check\ncheck configuration\n"
                       + error(31, "account secret", "not specified"), 1)
        cases = [
            (["--key", "-"], b"k3y from input\n", "", (CHECK_OK, 0)),
            (["--key", "-"], b"k3y without a line end", "", (CHECK_OK, 0)),
            (["--key", "-"], b"", "", missing_key),
            (["--key", "-"], b"\n", "", missing_key),
            (["--key", "-"], b"x" * 1100 + b"\n", "", (error(22, "key", "longer than 1023 characters"), 1)),
            ([], b"", "api_key = from the settings\n", (CHECK_OK, 0)),
            ([], b"", "", missing_key),
        ]
        for key, given, setting, expected in cases:
            with self.subTest(key=key, given=given[:30], setting=setting):
                with open(self.settings, "w") as settings:
                    settings.write(setting)
                out, code, err = self.run_tool(["--check"] + without_key + key, given=given)
                self.assertEqual((out, code), expected, err)

    def test_command_line_limits(self):
        out, code, _ = self.run_tool(["--trace"] * 30 + ["--check"])
        self.assertEqual(out, error(7, "command line", "more than 30 arguments"))
        self.assertEqual(code, 35)
        out, code, _ = self.run_tool(["--trace"] * 21 + ["--check"] + FULL)
        self.assertEqual((out, code), (CHECK_OK, 0))

    def test_long_tool_path_is_refused(self):
        deep = self.work
        while len(deep) < 1100:
            deep = os.path.join(deep, "d" * 100)
        os.makedirs(deep)
        link = os.path.join(deep, "ostrel-install")
        os.symlink(TOOL, link)
        environment = dict(os.environ, OSTREL_REGISTRY_ROOT=self.root, OSTREL_INSTALL_CONFIG=self.settings)
        done = subprocess.run([link, "--check"] + FULL, env=environment, capture_output=True, timeout=30)
        self.assertEqual(done.stdout.decode(), error(36, "tool path", "longer than 1023 characters"))
        self.assertEqual(done.returncode, 35)


if __name__ == "__main__":
    TOOL = os.path.abspath(sys.argv.pop(1))
    unittest.main(verbosity=1)
