#!/usr/bin/env python3
"""The unpack mode and the packer as a user runs them: packages made by an independent packer
unpack to the same bytes, the packer's packages unpack independently, and malformed packages end
with exit status 3 without writing anything outside the package directory."""
import io
import os
import subprocess
import sys
import tarfile
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import reference_package  # noqa: E402

INSTALL = PACK = None
ARGUMENTS = ["--unpack", "--account", "a", "--key", "k", "--engine", "mariadb", "--hostname", "h"]
PACKAGE = "vorn64mariadb-win11.json"


def mode_text(mode):
    text = "d" if mode & 0x4000 else "-"
    groups = [(0x100, 0x80, 0x40), (0x20, 0x10, 0x8), (0x4, 0x2, 0x1)]
    return text + "-".join("".join(letter if mode & bit else "-" for bit, letter in zip(group, "rwx"))
                           for group in groups)


def entry_line(path, mode, size):
    kind = "directory: " if mode & 0x4000 else "file:      "
    return "%s%8d %s %s\n" % (kind, size, mode_text(mode), path)


def make_tree(root):
    files = {
        "bin/": None,
        "bin/ostrel.exe": bytes(range(256)) * 40 + b"tail",
        "bin/empty.dat": b"",
        "fonts/": None,
        "fonts/standard.fmf": os.urandom(5000),
        "fonts/deep/": None,
        "fonts/deep/a b.txt": b"name with a blank\n",
        "readme.txt": b"hello\n",
    }
    for path, content in files.items():
        full = os.path.join(root, path)
        if content is None:
            os.makedirs(full, exist_ok=True)
            os.chmod(full, 0o755)
        else:
            with open(full, "wb") as out:
                out.write(content)
            os.chmod(full, 0o644)
    return files


class package_commands(unittest.TestCase):
    def setUp(self):
        self.sandbox = tempfile.TemporaryDirectory()
        self.top = self.sandbox.name
        self.work = os.path.join(self.top, "work")
        os.mkdir(self.work)
        self.environment = dict(os.environ, OSTREL_REGISTRY_ROOT=os.path.join(self.top, "registry"),
                                OSTREL_INSTALL_CONFIG=os.path.join(self.top, "install.conf"))
        with open(self.environment["OSTREL_INSTALL_CONFIG"], "w"):  # empty: the defaults
            pass

    def tearDown(self):
        self.sandbox.cleanup()

    def unpack(self, package_text):
        if package_text is not None:
            with open(os.path.join(self.work, PACKAGE), "w") as out:
                out.write(package_text)
        done = subprocess.run([INSTALL] + ARGUMENTS, cwd=self.work, env=self.environment, capture_output=True,
                              timeout=60)
        return done.stdout.decode("latin-1"), done.returncode

    def test_reference_packages_unpack_to_the_same_bytes(self):
        source = os.path.join(self.top, "source")
        files = make_tree(source)
        text = reference_package.pack_tree(source, list(files))
        out, code = self.unpack(text)
        self.assertEqual(code, 0, out)
        expected = ""
        for path, content in files.items():
            status = os.lstat(os.path.join(source, path))
            expected += entry_line(path, status.st_mode, status.st_size)
            if content is not None:
                with open(os.path.join(self.work, "wvorn64", path), "rb") as unpacked:
                    self.assertEqual(unpacked.read(), content, path)
        self.assertEqual(out, expected)

    def test_packer_output_unpacks_elsewhere(self):
        source = os.path.join(self.top, "source")
        files = make_tree(source)
        archive = os.path.join(self.top, "tree.tar.gz")
        with tarfile.open(archive, "w:gz") as tar:
            for path in files:
                tar.add(os.path.join(source, path), arcname=path.rstrip("/"), recursive=False)
        # A relative output path names a file of the directory the packer starts in.
        done = subprocess.run([PACK, "../tree.tar.gz", "package.json"], cwd=self.work, capture_output=True,
                              timeout=60)
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        self.assertEqual(sorted(os.listdir(self.work)), ["package.json"])
        with open(os.path.join(self.work, "package.json")) as package:
            text = package.read()
        self.assertTrue(text.startswith('{"n":"wvorn64","i":%d,"t":' % len(files)), text[:60])
        target = os.path.join(self.top, "elsewhere")
        paths = reference_package.unpack_document(text, target)
        self.assertEqual(sorted(p.rstrip("/") for p in paths), sorted(p.rstrip("/") for p in files))
        for path, content in files.items():
            if content is not None:
                with open(os.path.join(target, "wvorn64", path), "rb") as unpacked:
                    self.assertEqual(unpacked.read(), content, path)
        # and the tool itself installs it
        os.rename(os.path.join(self.work, "package.json"), os.path.join(self.work, PACKAGE))
        out, code = self.unpack(None)
        self.assertEqual(code, 0, out)
        self.assertEqual(out.count("\n"), len(files))

    def test_packer_failures(self):
        done = subprocess.run([PACK, "missing.tar.gz", "out.json"], cwd=self.work, capture_output=True, timeout=60)
        self.assertNotEqual(done.returncode, 0)
        self.assertIn(b"install:error:", done.stdout)
        self.assertEqual(os.listdir(self.work), [])
        done = subprocess.run([PACK], cwd=self.work, capture_output=True, timeout=60)
        self.assertEqual(done.returncode, 2)

    def pack(self, members):
        """Packs an archive of (name, kind, data) members, kind "file", "dir", "link" or "fifo"; gives
        the packer's output and exit status."""
        archive = os.path.join(self.top, "odd.tar.gz")
        with tarfile.open(archive, "w:gz") as tar:
            for name, kind, data in members:
                info = tarfile.TarInfo(name)
                info.mtime = 1765766400
                if kind == "dir":
                    info.type, info.mode = tarfile.DIRTYPE, 0o755
                    tar.addfile(info)
                elif kind == "link":
                    info.type, info.linkname = tarfile.SYMTYPE, data
                    tar.addfile(info)
                elif kind == "fifo":
                    info.type = tarfile.FIFOTYPE
                    tar.addfile(info)
                else:
                    info.size, info.mode = len(data), 0o644
                    tar.addfile(info, io.BytesIO(data))
        done = subprocess.run([PACK, archive, "package.json"], cwd=self.work, capture_output=True, timeout=60)
        return done.stdout.decode("latin-1"), done.returncode

    def test_packer_refuses_what_it_cannot_pack(self):
        """Links, special files and names the unpacker would refuse fail the packing with a line naming
        the entry, and leave no package behind."""
        cases = [
            ("link", [("top", "dir", None), ("top/passwd", "link", "/etc/passwd")], "top/passwd",
             "not a regular file or directory"),
            ("fifo", [("pipe", "fifo", None)], "pipe", "not a regular file or directory"),
            ("parent in a backslash name", [("..\\evil", "file", b"x")], "..\\evil", "unsafe path"),
            ("drive prefix", [("c:evil", "file", b"x")], "c:evil", "unsafe path"),
        ]
        for name, members, path, detail in cases:
            with self.subTest(name):
                out, code = self.pack(members)
                self.assertEqual(code, 1, out)
                self.assertTrue(out.endswith("\ninstall:error:999:%s:%s\n" % (path, detail)), out)
                self.assertEqual(os.listdir(self.work), [])

    def test_packer_takes_names_as_they_are(self):
        """Names with a tab, a backslash, a quote or a line feed are packed with their real mode and
        size, and the package installs them byte for byte."""
        members = [("odd", "dir", None), ("odd/tab\there", "file", b"tab"), ("odd/back\\slash", "file", b"back"),
                   ("odd/quote\"d", "file", b"quote"), ("odd/line\nfeed", "file", b"feed"),
                   ("odd/empty", "file", b""), ("plain.txt", "file", b"plain\n")]
        out, code = self.pack(members)
        self.assertEqual(code, 0, out)
        self.assertNotIn(" 0 ---", out)
        os.rename(os.path.join(self.work, "package.json"), os.path.join(self.work, PACKAGE))
        out, code = self.unpack(None)
        self.assertEqual(code, 0, out)
        for name, kind, data in members:
            if kind == "file":
                with open(os.path.join(self.work, "wvorn64", name), "rb") as unpacked:
                    self.assertEqual(unpacked.read(), data, name)

    def test_missing_package(self):
        out, code = self.unpack(None)
        self.assertEqual((out, code), ("\ninstall:error:40:%s:json parser\n" % PACKAGE, 3))

    def test_malformed_packages(self):
        good_entry = '{"n":"f.txt","o":33188,"t":5,"s":2,"d":["0011"]}'

        def package(entries=good_entry, head='"n":"wvorn64","i":1,"t":1765766400,"e":"X25519"'):
            return "{%s,\"d\":[%s]}" % (head, entries)

        unsafe = "\ninstall:error:999:%s:unsafe path\n"
        incomplete = "\ninstall:error:999:%s:incomplete package\n" % PACKAGE
        cases = [
            ("wrong marker", package(head='"n":"wvorn64","i":1,"t":9,"e":"X25518"'), ""),
            ("zero count", package(head='"n":"wvorn64","i":0,"t":9,"e":"X25519"'), ""),
            ("zero time", package(head='"n":"wvorn64","i":1,"t":0,"e":"X25519"'), ""),
            ("text count", package(head='"n":"wvorn64","i":"one","t":9,"e":"X25519"'), ""),
            ("unknown key", package(head='"n":"wvorn64","i":1,"t":9,"x":1'), ""),
            ("bad hexadecimal", package('{"n":"f.txt","o":33188,"t":5,"s":2,"d":["0G11"]}'),
             entry_line("f.txt", 33188, 2)),
            ("truncated", package()[:-9], entry_line("f.txt", 33188, 2) + incomplete),
            ("nested arrays", package('{"n":"f.txt","o":33188,"t":5,"s":2,"d":[["0011"]]}'),
             entry_line("f.txt", 33188, 2)),
            ("array of arrays", package('[' + good_entry + ']'), ""),
            ("giant value", package('{"n":"f.txt","o":33188,"t":5,"s":2,"d":["%s"]}' % ("00" * 10000)),
             entry_line("f.txt", 33188, 2)),
            ("giant key", package('{"%s":1}' % ("k" * 20000)), ""),
            ("giant bare token", package(head='"n":"wvorn64","i":%s,"t":9,"e":"X25519"' % ("1" * 2000)), ""),
            ("entry without name first", package('{"o":33188,"n":"f.txt","t":5,"s":2,"d":[]}'), ""),
            ("wrong marker type", package(head='"n":"wvorn64","i":1,"t":9,"e":{}'), ""),
            ("parent path", package('{"n":"../evil.txt","o":33188,"t":5,"s":2,"d":["0011"]}'),
             unsafe % "../evil.txt"),
            ("nested parent path", package('{"n":"a/../../evil.txt","o":33188,"t":5,"s":2,"d":[]}'),
             unsafe % "a/../../evil.txt"),
            ("absolute path", package('{"n":"%s/evil.txt","o":33188,"t":5,"s":2,"d":[]}' % self.top),
             unsafe % (self.top + "/evil.txt")),
            ("drive path", package('{"n":"C:evil.txt","o":33188,"t":5,"s":2,"d":[]}'), unsafe % "C:evil.txt"),
            ("backslash parent", package('{"n":"..\\\\evil.txt","o":33188,"t":5,"s":2,"d":[]}'),
             unsafe % "..\\evil.txt"),
            ("package directory outside", package(head='"n":"../out","i":1,"t":9,"e":"X25519"'), unsafe % "../out"),
            ("absolute package directory", package(head='"n":"%s/out","i":1,"t":9,"e":"X25519"' % self.top),
             unsafe % (self.top + "/out")),
            ("entries before the directory", '{"i":1,"t":9,"e":"X25519","d":[%s],"n":"wvorn64"}' % good_entry, ""),
            ("two package directories", package(head='"n":"wvorn64","n":"inner","i":1,"t":9'), ""),
            ("file before its directory", package('{"n":"sub/f.txt","o":33188,"t":5,"s":2,"d":[]}'),
             entry_line("sub/f.txt", 33188, 2) + "\ninstall:error:999:sub/f.txt:creating file\n"),
            ("not json", "hello", "\ninstall:error:40:%s:json parser\n" % PACKAGE),
        ]
        for name, text, expected in cases:
            with self.subTest(name):
                self.tearDown()
                self.setUp()
                out, code = self.unpack(text)
                self.assertEqual(code, 3, out)
                self.assertEqual(out, expected)
                self.assertEqual(sorted(os.listdir(self.top)), ["install.conf", "registry", "work"])
                self.assertTrue(set(os.listdir(self.work)) <= {PACKAGE, "wvorn64"}, os.listdir(self.work))

    def test_empty_file_and_existing_directory(self):
        os.makedirs(os.path.join(self.work, "wvorn64", "bin"))
        text = ('{"n":"wvorn64","i":2,"t":9,"e":"X25519","d":[{"n":"bin/","o":16877,"t":5,"s":4096,"d":["zz"]},'
                '{"n":"bin/empty","o":33188,"t":5,"s":0,"d":[]},{"n":"./odd","o":33188,"t":5,"s":1,"d":["","3F3"]}]}')
        out, code = self.unpack(text)
        self.assertEqual(code, 0, out)
        self.assertEqual(out, entry_line("bin/", 16877, 4096) + entry_line("bin/empty", 33188, 0)
                         + entry_line("./odd", 33188, 1))
        self.assertEqual(os.path.getsize(os.path.join(self.work, "wvorn64", "bin", "empty")), 0)
        self.assertEqual(os.path.getsize(os.path.join(self.work, "wvorn64", "odd")), 1)

    def test_cut_or_empty_packages_never_pass(self):
        """A download cut short, an empty package or a file whose content differs from its size is a
        failure with a line, never an installation."""
        source = os.path.join(self.top, "source")
        files = make_tree(source)
        whole = reference_package.pack_tree(source, list(files))
        listing = "".join(entry_line(path, os.lstat(os.path.join(source, path)).st_mode,
                                     os.lstat(os.path.join(source, path)).st_size) for path in files)
        incomplete = "\ninstall:error:999:%s:incomplete package\n" % PACKAGE
        entry = '{"n":"f.txt","o":33188,"t":5,"s":%d,"d":["0011"]}'
        head = '"n":"wvorn64","i":1,"t":9,"e":"X25519"'
        cases = [
            ("empty object", "{}", incomplete),
            ("empty array", "[]", incomplete),
            ("closing brace cut", whole[:-1], None),
            ("cut after the entries", whole[:-2], None),
            ("cut inside a content string", whole[:len(whole) // 2], None),
            ("no entries", "{%s}" % head, incomplete),
            ("no marker", '{"n":"wvorn64","i":1,"t":9,"d":[%s]}' % (entry % 2), entry_line("f.txt", 33188, 2) + incomplete),
            ("content shorter than its size", "{%s,\"d\":[%s]}" % (head, entry % 3),
             entry_line("f.txt", 33188, 3) + "\ninstall:error:999:f.txt:incorrect size\n"),
            ("content longer than its size", "{%s,\"d\":[%s]}" % (head, entry % 1),
             entry_line("f.txt", 33188, 1) + "\ninstall:error:999:f.txt:incorrect size\n"),
        ]
        for name, text, expected in cases:
            with self.subTest(name):
                self.tearDown()
                self.setUp()
                out, code = self.unpack(text)
                self.assertEqual(code, 3, out)
                if expected is None:
                    self.assertTrue(out.endswith(incomplete), out)
                    self.assertEqual(out.count("install:error"), 1, out)
                else:
                    self.assertEqual(out, expected)
        self.tearDown()
        self.setUp()
        self.assertEqual(self.unpack(whole), (listing, 0))

    def test_package_directory_is_one_name(self):
        """The top-level name is one path component: "." would unpack over the start directory (the
        package itself included) and "x/y" would leave the tool in x."""
        os.makedirs(os.path.join(self.work, "x", "y"))
        entry = '{"n":"%s","o":33188,"t":5,"s":2,"d":["0011"]}' % PACKAGE
        for name in (".", "x/y", "", "x\\y", "./x"):
            with self.subTest(name):
                text = '{"n":"%s","i":1,"t":9,"e":"X25519","d":[%s]}' % (name, entry)
                out, code = self.unpack(text)
                self.assertEqual(code, 3, out)
                self.assertEqual(out, "\ninstall:error:999:%s:unsafe path\n" % name)
                with open(os.path.join(self.work, PACKAGE)) as package:
                    self.assertEqual(package.read(), text)
                self.assertEqual(os.listdir(os.path.join(self.work, "x", "y")), [])


if __name__ == "__main__":
    INSTALL = os.path.abspath(sys.argv.pop(1))
    PACK = os.path.abspath(sys.argv.pop(1))
    unittest.main(verbosity=1)
