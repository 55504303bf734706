"""A recording stand-in for ReplServer.dll, and a test case that serves through it."""

import ctypes
import faulthandler
import sys
import threading
import unittest
from collections import namedtuple

from replserver_host.native import PROTOTYPES
from replserver_host.server import run_server

Call = namedtuple("Call", "name args thread")
OK, FAILED = 0, 1
TB = 'Traceback (most recent call last):\n  File "<stdin>", line 1, in <module>\n'
WAIT = 10  # seconds a test waits for a thread it started
HANG_TIMEOUT = 30  # a hung test (a deadlock, a command never interrupted) ends the whole run after this long


class RecordingDll:
    # Every function of the DLL's prototype table: recorded, checked against its
    # prototype, then played as the server would (strings handed out and freed,
    # results stored). What the real DLL would not accept (an argument its
    # prototype rejects, a string read or freed after it was freed) lands in
    # `violations`.

    def __init__(self, answers=(), **hooks):
        self.calls, self.violations, self.results, self.live = [], [], {}, {}  # live: handle -> text not yet freed
        self.answers = list(answers)  # the client's answers to input requests; None = end of input
        self.hooks = hooks  # function name -> called with the arguments once the call is recorded; an exception it returns is raised
        self.client = None  # plays the client inside KxReplRun: client(dll) -> result
        self.main_thread, self._next_handle = threading.get_ident(), 0x10000

    def __getattr__(self, name):
        if name not in PROTOTYPES:
            raise AttributeError(name)

        def call(*args):
            argtypes = PROTOTYPES[name][1]
            if len(args) != len(argtypes):
                self.violations.append("%s called with %d arguments" % (name, len(args)))
            for argtype, value in zip(argtypes, args):
                try:
                    argtype.from_param(value)
                except (TypeError, ctypes.ArgumentError) as exc:
                    self.violations.append("%s: %r does not fit %s: %s" % (name, value, argtype.__name__, exc))
            self.calls.append(Call(name, args, threading.get_ident()))  # whole under the GIL, from any thread
            failure = self.hooks.get(name, lambda *_: None)(*args)
            if isinstance(failure, Exception):
                raise failure
            return getattr(self, "_play_" + name, lambda *_: None)(*args)
        return call

    def _play_KxReplRun(self, *args):
        self.exec_proc, self.exec_com_proc = args[5:7]
        return self.client(self) if self.client else 0

    def _play_KxReplGetUserInput(self, prompt):
        # The server answers input requests on the main thread only.
        answer = self.answers.pop(0) if self.answers and threading.get_ident() == self.main_thread else None
        if answer is not None:
            handle, self._next_handle = self._next_handle, self._next_handle + 8
            self.live[handle] = answer
            return handle

    def _play_KxReplGetString(self, handle):
        return self.live[handle] if self._is_live("KxReplGetString", handle) else None

    def _play_KxReplFreeString(self, handle):
        if handle and self._is_live("KxReplFreeString", handle):
            del self.live[handle]

    def _play_KxReplSetResult(self, slot, text):
        self.results[slot] = text

    def _is_live(self, name, handle):
        if handle not in self.live:
            self.violations.append("%s of a string not handed out or freed: %r" % (name, handle))
        return handle in self.live

    # The client's side: calls the two command callbacks through their C pointers, as the server does.
    def exec(self, command, argument=None):  # -> (callback result, result text)
        slot = ctypes.c_void_p()
        rc = self.exec_proc(command, argument, ctypes.addressof(slot))
        return rc, self.results.pop(ctypes.addressof(slot), None)

    def exec_com(self, command, argument, keep=False):
        # -> (callback result, result object, or its PyObject* with keep); drops the reference
        # the callback handed over unless kept, as the server does after converting it.
        slot = ctypes.c_void_p()
        rc = self.exec_com_proc(command, argument, ctypes.addressof(slot))
        if keep or not slot.value:
            return rc, slot.value
        value = ctypes.py_object.from_address(ctypes.addressof(slot)).value
        ctypes.pythonapi.Py_DecRef(ctypes.py_object(value))
        return rc, value

    def named(self, name):
        return [call for call in self.calls if call.name == name]

    def printed(self):  # text sent to stdout, in call order
        return "".join(c.args[0] for c in self.named("KxReplPrint") if not c.args[1])


class ServerTestCase(unittest.TestCase):
    # Runs run_server against a RecordingDll whose KxReplRun plays the client.

    def setUp(self):
        faulthandler.dump_traceback_later(HANG_TIMEOUT, exit=True, file=sys.__stderr__)
        self.addCleanup(faulthandler.cancel_dump_traceback_later)

    def serve(self, client, dll=None):  # -> (dll, run result)
        dll = dll or RecordingDll()
        dll.client = client
        self.addCleanup(lambda: self.assertEqual((dll.violations, dll.live), ([], {}), "protocol broken or strings never freed"))
        return dll, run_server(dll, "QUJD", 4242, 77, 0x1000, 0x2000)

    def run_commands(self, *commands, dll=None):  # -> ([(rc, text) of each], dll)
        dll, outcomes = self.serve(lambda dll: [dll.exec(command, argument) for command, argument in commands], dll)
        return outcomes, dll
