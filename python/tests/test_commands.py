"""The commands as a client sends them through ExecProc and ExecComProc: results,
failure texts, check, SystemExit, and the reference rules of ExecCom."""

import builtins
import ctypes
import sys

from .fake_dll import FAILED, OK, TB, ServerTestCase

UNKNOWN = "Unknown command %r; the commands are: check, complete, eval, exec."
ZERO = TB + "ZeroDivisionError: division by zero\n"


class CommandTests(ServerTestCase):
    def test_each_command_gives_what_the_console_would_show(self):
        self.addCleanup(setattr, builtins, "_", builtins.__dict__.get("_"))
        rows = [  # (command, argument, rc, text) run in one namespace per row
            [("exec", "x = 20\ndef twice(v):\n    return 2 * v", OK, ""), ("eval", "  \ttwice(x) + 2", OK, "42")],
            [("exec", "a = 'spam'\na.upper()", OK, "'SPAM'"), ("exec", "None", OK, ""), ("exec", "1 + 1\ny = 3", OK, ""),
             ("exec", None, OK, ""), ("eval", "None", OK, "None"), ("exec", "6 * 7", OK, "42"), ("eval", "_ + 1", OK, "43")],
            [("exec", "hits = []", OK, ""), ("exec", "1 / 0\nhits.append(1)", FAILED, ZERO), ("eval", "hits", OK, "[]")],
            [("exec", "import __main__, pickle\nclass P:\n    pass", OK, ""),
             ("eval", "type(pickle.loads(pickle.dumps(P()))) is __main__.P", OK, "True")],
            [("exec", "from __future__ import annotations", OK, ""),
             ("exec", "def f(x: undefined_q): pass\nf.__annotations__", OK, "{'x': 'undefined_q'}")],
            [("exec", "my_variable = my_value = 1", OK, ""), ("complete", "my_v", OK, "my_value\nmy_variable"),
             ("complete", "pri", OK, "print("), ("complete", "x = len(my_var", OK, "x = len(my_variable"),
             ("complete", "zzz_", OK, ""), ("complete", "x = ", OK, "")],
            [("run", "1", FAILED, UNKNOWN % "run"), ("EVAL", "1", FAILED, UNKNOWN % "EVAL")],
            # failure texts are the console's tracebacks, without this package's frames
            [("exec", "def outer():\n    raise ValueError('deep')\nclass Bad:\n    def __repr__(self):\n        raise ValueError('no repr')", OK, ""),
             ("eval", "{}['key']", FAILED, TB + "KeyError: 'key'\n"), ("exec", "raise KeyboardInterrupt", FAILED, TB + "KeyboardInterrupt\n"),
             ("exec", "outer()", FAILED, TB + '  File "<stdin>", line 2, in outer\nValueError: deep\n'),
             ("eval", "Bad()", FAILED, 'Traceback (most recent call last):\n  File "<stdin>", line 5, in __repr__\nValueError: no repr\n')],
        ]
        for steps in rows:
            with self.subTest(steps=steps):
                self.assertEqual(self.run_commands(*[s[:2] for s in steps])[0], [s[2:] for s in steps])

    def test_check_decides_as_the_interactive_console_and_runs_nothing(self):
        rows = [("x = 1", "complete"), ("def f():", "incomplete"), ("def f():\n    return 1", "incomplete"),
                ("def f():\n    return 1\n", "complete"), ('s = """a', "incomplete"), ("if x:\n    pass\nelse:", "incomplete"),
                ("x = )", "invalid"), ("    x = 1", "invalid"), ("print 1", "invalid"), ("", "complete"), ("# note", "complete"),
                ("from __future__ import braces", "invalid")]
        outcomes, _ = self.run_commands(*[("check", source) for source, _ in rows], ("eval", "'x' in dir()"))
        self.assertEqual(outcomes, [(OK, answer) for _, answer in rows] + [(OK, "False")])

    def test_a_syntax_error_fails_as_in_the_console_and_system_exit_succeeds_and_quits_the_run_once(self):
        outcomes, dll = self.run_commands(("exec", "1"), ("exec", "x = (1 +"), ("exec", "print('bye')\nraise SystemExit(3)"))
        self.assertEqual((outcomes[1][0], outcomes[2], len(dll.named("KxReplQuit")), dll.printed()), (FAILED, (OK, ""), 1, "bye\n"))
        self.assertRegex(outcomes[1][1], r'\A  File "<stdin>", line 1\n[\s\S]*\nSyntaxError: [^\n]*\n\Z')

    def test_exec_com_hands_over_one_new_reference_and_leaves_the_argument_alone(self):
        def client(dll):
            dll.exec("exec", "class Marker:\n    pass\nmarker = Marker()\nalpha_one = alpha_two = 0")
            marker, argument = sys.modules["__main__"].marker, "".join(["mar", "ker"])
            before, arg_before = sys.getrefcount(marker), sys.getrefcount(argument)
            rc, pointer = dll.exec_com("eval", argument, keep=True)
            handed_over = (rc, pointer == id(marker), sys.getrefcount(marker) - before, sys.getrefcount(argument) - arg_before)
            ctypes.pythonapi.Py_DecRef(ctypes.py_object(marker))  # what the server does
            return [handed_over] + [dll.exec_com(*step) for step in [("exec", "[1, 'two']"), ("exec", "x = 1"),
                                    ("complete", "alpha_"), ("exec", None), ("eval", "1 / 0"), ("exec", 42)]]
        self.assertEqual(self.serve(client)[1], [(OK, True, 1, 0), (OK, [1, "two"]), (OK, None), (OK, ("alpha_one", "alpha_two")), (OK, None),
                                                 (FAILED, ZERO), (FAILED, "The command 'exec' needs a text argument, not int.")])
