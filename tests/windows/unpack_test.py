#!/usr/bin/env python3
"""ostrel-install.exe --unpack under Wine, as a user on Windows runs it: a sample tree packed by the
independent packer of tests/package is installed into wvorn64 of the start directory, and the installed
tree is compared with the original, byte for byte, with the entry lines the tool prints."""
import os
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "package"))
import reference_package  # noqa: E402

RUNNER = INSTALL = None
ARGUMENTS = ["--unpack", "--account", "a", "--key", "k", "--engine", "mariadb", "--hostname", "h"]
PACKAGE = "vorn64mariadb-win11.json"

TREE = {
    "bin/": None,
    "bin/ostrel.exe": bytes(range(256)) * 40 + b"tail",
    "bin/empty.dat": b"",
    "fonts/": None,
    "fonts/standard.fmf": os.urandom(5000),
    "fonts/deep/": None,
    "fonts/deep/a b.txt": b"name with a blank\r\nand both line ends\n",
    # Letters no ANSI code page of a Western system holds: the name must reach the system as UTF-16.
    "fonts/deep/Ωμέγα ⅓.txt": "Ωμέγα".encode(),
    "readme.txt": b"hello\n\x1a after a DOS end-of-file byte\n",
}


def make_tree(root):
    for path, content in TREE.items():
        full = os.path.join(root, path)
        if content is None:
            os.makedirs(full, exist_ok=True)
            os.chmod(full, 0o755)
        else:
            with open(full, "wb") as out:
                out.write(content)
            os.chmod(full, 0o644)


def installed_files(root):
    found = {}
    for directory, _, files in os.walk(root):
        relative = os.path.relpath(directory, root)
        if relative != ".":
            found[relative.replace(os.sep, "/") + "/"] = None
        for name in files:
            path = os.path.join(directory, name)
            with open(path, "rb") as data:
                found[os.path.relpath(path, root).replace(os.sep, "/")] = data.read()
    return found


class windows_unpack(unittest.TestCase):
    def test_installed_tree_matches_the_original(self):
        with tempfile.TemporaryDirectory() as top:
            source = os.path.join(top, "source")
            work = os.path.join(top, "work")
            os.mkdir(work)
            make_tree(source)
            with open(os.path.join(work, PACKAGE), "w") as out:
                out.write(reference_package.pack_tree(source, list(TREE)))
            done = subprocess.run([RUNNER, INSTALL] + ARGUMENTS, cwd=work, capture_output=True, timeout=300)
            out = done.stdout.decode("utf-8", "replace")
            self.assertEqual(done.returncode, 0, out + done.stderr.decode("utf-8", "replace"))
            installed = installed_files(os.path.join(work, "wvorn64"))
            self.assertEqual(sorted(installed), sorted(TREE))  # the names first: a short message
            self.assertEqual(installed, TREE)
            # A console program's lines end in CR LF on Windows.
            lines = out.split("\r\n")
            self.assertEqual(lines[-1], "")
            self.assertEqual([line.split()[-1] for line in lines[:-1]],
                             [path.split()[-1] for path in TREE])

    def test_missing_package_fails_with_status_3(self):
        with tempfile.TemporaryDirectory() as work:
            done = subprocess.run([RUNNER, INSTALL] + ARGUMENTS, cwd=work, capture_output=True, timeout=300)
            self.assertEqual(done.returncode, 3)
            self.assertEqual(done.stdout, b"\r\ninstall:error:40:%s:json parser\r\n" % PACKAGE.encode())


if __name__ == "__main__":
    RUNNER = os.path.abspath(sys.argv.pop(1))
    INSTALL = os.path.abspath(sys.argv.pop(1))
    unittest.main(verbosity=1)
