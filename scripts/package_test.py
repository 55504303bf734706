"""Builds the release with package.sh from the current build trees and checks
what a user gets: the archives' file lists, the wheels' metadata and RECORD,
each binary's machine type, and that an installed wheel finds its DLL.

    python3 scripts/package_test.py      (after scripts/build.sh)
"""

import base64
import hashlib
import os
import re
import struct
import subprocess
import sys
import tempfile
import unittest
import zipfile
from unittest import mock

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
VERSION = re.search(r'__version__ = "(.+)"', open(os.path.join(ROOT, "python/replserver_host/__init__.py")).read())[1]
MACHINES = {"x64": 0x8664, "x86": 0x14C}
SOURCES = sorted(n for n in os.listdir(os.path.join(ROOT, "python/replserver_host")) if n.endswith(".py"))
WHEELS = {"x64": "win_amd64", "x86": "win32"}


def machine(data):
    """The machine field of a PE image's file header."""
    offset = struct.unpack_from("<I", data, 0x3C)[0]
    assert data[offset:offset + 4] == b"PE\0\0"
    return struct.unpack_from("<H", data, offset + 4)[0]


def header(text, field):
    return re.findall(r"^{}: (.*)$".format(field), text, re.M)


class PackageTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        cls.dist = os.path.join(cls.tmp.name, "dist")
        subprocess.run([os.path.join(ROOT, "scripts/package.sh"), "--no-build", cls.dist], check=True,
                       stdout=subprocess.DEVNULL)

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def test_dist_holds_the_zip_and_both_wheels(self):
        self.assertEqual(sorted(os.listdir(self.dist)), sorted(
            ["ReplServer-{}-windows.zip".format(VERSION)] +
            ["replserver_host-{}-py3-none-{}.whl".format(VERSION, tag) for tag in WHEELS.values()]))

    def test_zip_holds_tools_package_and_readmes_of_both_bitnesses(self):
        top = "ReplServer-{}/".format(VERSION)
        expected = ["README.md", "python/README.md", "tools/replconsole.md", "tools/repl_logview.md"]
        expected += ["python/replserver_host/" + name for name in SOURCES]
        for arch in MACHINES:
            expected += ["python/replserver_host/{}/ReplServer.dll".format(arch),
                         "tools/{}/replconsole.exe".format(arch), "tools/{}/repl_logview.exe".format(arch)]
        with zipfile.ZipFile(os.path.join(self.dist, "ReplServer-{}-windows.zip".format(VERSION))) as zf:
            self.assertEqual(sorted(zf.namelist()), sorted(top + name for name in expected))
            for name in zf.namelist():
                arch = next((a for a in MACHINES if "/{}/".format(a) in name), None)
                if arch:
                    self.assertEqual(machine(zf.read(name)), MACHINES[arch], name)

    def test_each_wheel_carries_its_own_dll_and_a_true_record(self):
        for arch, tag in WHEELS.items():
            with self.subTest(arch=arch), zipfile.ZipFile(self.wheel(arch)) as zf:
                info = "replserver_host-{}.dist-info/".format(VERSION)
                dll = "replserver_host/{}/ReplServer.dll".format(arch)
                self.assertEqual(sorted(zf.namelist()), sorted(
                    ["replserver_host/" + n for n in SOURCES] + [dll] +
                    [info + n for n in ("METADATA", "WHEEL", "top_level.txt", "RECORD")]))
                self.assertEqual(machine(zf.read(dll)), MACHINES[arch])
                wheel = zf.read(info + "WHEEL").decode()
                self.assertEqual(header(wheel, "Tag"), ["py3-none-" + tag])
                self.assertEqual(header(wheel, "Root-Is-Purelib"), ["true"])
                metadata = zf.read(info + "METADATA").decode()
                self.assertEqual(header(metadata, "Name"), ["replserver-host"])
                self.assertEqual(header(metadata, "Version"), [VERSION])
                self.assertEqual(header(metadata, "Requires-Python"), [">=3.7"])
                record = [line.split(",") for line in zf.read(info + "RECORD").decode().splitlines()]
                self.assertEqual(sorted(r[0] for r in record), sorted(zf.namelist()))
                for name, digest, size in record:
                    if name == info + "RECORD":
                        self.assertEqual((digest, size), ("", ""))
                        continue
                    data = zf.read(name)
                    expected = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()
                    self.assertEqual((digest, size), ("sha256=" + expected, str(len(data))), name)

    def test_an_installed_wheel_finds_the_dll_of_its_bitness(self):
        for arch, tag in WHEELS.items():
            with self.subTest(arch=arch), tempfile.TemporaryDirectory() as target:
                subprocess.run([sys.executable, "-m", "pip", "install", "-q", "--root-user-action=ignore", "--no-index", "--no-deps",
                                "--platform", tag, "--only-binary=:all:", "--target", target, self.wheel(arch)],
                               check=True)
                code = ("import struct, sys; from unittest import mock; sys.path.insert(0, sys.argv[1]);"
                        "from replserver_host import native\n"
                        "with mock.patch.object(native.struct, 'calcsize', return_value=int(sys.argv[2])):"
                        " print(native.default_dll_path())")
                found = subprocess.run([sys.executable, "-c", code, target, "8" if arch == "x64" else "4"],
                                       check=True, stdout=subprocess.PIPE, universal_newlines=True).stdout.strip()
                self.assertEqual(found, os.path.join(target, "replserver_host", arch, "ReplServer.dll"))
                self.assertTrue(os.path.isfile(found))

    def wheel(self, arch):
        return os.path.join(self.dist, "replserver_host-{}-py3-none-{}.whl".format(VERSION, WHEELS[arch]))


if __name__ == "__main__":
    unittest.main()
