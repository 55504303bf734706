"""The command line: arguments, exit statuses, and the wiring of a run (minus Windows)."""

import contextlib
import io
import os
import subprocess
import sys
import unittest
from unittest import mock

from replserver_host import entry, native

from .fake_dll import RecordingDll


class EntryTests(unittest.TestCase):
    def test_arguments_and_usage_errors(self):
        rows = [(["QUJD", "1234", "5678"], ("QUJD", 1234, 5678, None)),
                (["--dll", r"C:\x\R.dll", "QUJD", "1", "2"], ("QUJD", 1, 2, r"C:\x\R.dll")),
                (["Q", str(2 ** 32 - 1), str(2 ** 64 - 1)], ("Q", 2 ** 32 - 1, 2 ** 64 - 1, None))]
        for argv, expected in rows:
            args = entry.parse_arguments(argv)
            self.assertEqual((args.client, args.pid, args.pipe, args.dll), expected)
        for argv in (["QUJD", "12"], ["QUJD", "0x10", "1"], ["QUJD", "-1", "1"], ["QUJD", "1", " 2"], ["QUJD", "1", "2a"],
                     ["QUJD", str(2 ** 32), "1"], ["QUJD", "1", str(2 ** 64)], ["QUJD", "1", "\u0663"], ["QUJD", "1", "2", "x"]):
            with self.subTest(argv=argv), contextlib.redirect_stderr(io.StringIO()) as err:
                with self.assertRaises(SystemExit) as caught:
                    entry.parse_arguments(argv)
                self.assertEqual((caught.exception.code, "usage:" in err.getvalue()), (entry.EXIT_USAGE, True))

    def main(self, argv, **patches):  # as on Windows
        with mock.patch.multiple(sys, platform="win32"), mock.patch.multiple(native, **patches), contextlib.redirect_stderr(io.StringIO()) as err:
            return entry.main(argv), err.getvalue()

    def test_main_refuses_a_dll_that_cannot_load_and_passes_the_run_result_on(self):
        failing = mock.Mock(side_effect=OSError("[WinError 193] not a valid Win32 application"))
        self.assertEqual(self.main(["--dll", "other.dll", "QUJD", "1", "2"], load=failing),
                         (entry.EXIT_UNAVAILABLE, "replserver_host: cannot load other.dll: [WinError 193] not a valid Win32 application\n"))
        dll, events = RecordingDll(), []
        dll.client = lambda _: events.append("run") or 3
        load = mock.Mock(return_value=dll)
        self.assertEqual(self.main(["QUJD", "77", "88"], load=load, python_module_handle=lambda: 0x1000,
                                   com_module_handle=lambda: None, drain_messages=lambda: events.append("drain")), (3, ""))
        load.assert_called_once_with(native.default_dll_path())
        self.assertEqual((events, dll.named("KxReplRun")[0].args[:5], dll.violations),
                         (["run", "drain"], (b"QUJD", 77, 0x1000, None, 88), []))

    @unittest.skipIf(sys.platform == "win32", "checks the refusal off Windows")
    def test_the_module_command_exits_with_the_status_of_main(self):
        run = subprocess.run([sys.executable, "-m", "replserver_host", "QUJD", "1", "2"], capture_output=True, text=True, timeout=60,
                             cwd=os.path.dirname(os.path.dirname(os.path.abspath(entry.__file__))))
        self.assertEqual((run.returncode, run.stderr), (entry.EXIT_UNAVAILABLE, "replserver_host: ReplServer.dll runs on Windows only\n"))

    def test_dll_is_looked_for_in_the_folder_of_this_bitness_then_beside_the_package(self):
        here = os.path.dirname(os.path.abspath(native.__file__))
        beside, in_arch = (os.path.join(here, *parts, native.DLL_NAME) for parts in ([], ["x64" if sys.maxsize > 2 ** 32 else "x86"]))
        for existing, expected in (({in_arch, beside}, in_arch), ({beside}, beside), (set(), in_arch)):
            with mock.patch("os.path.isfile", side_effect=lambda path: path in existing):
                self.assertEqual(native.default_dll_path(), expected)
