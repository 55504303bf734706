"""The commands as a client sends them through ExecProc and ExecComProc: results,
failure texts, check, and the reference rules of ExecCom."""

import builtins
import ctypes
import sys

from .fake_dll import ServerTestCase

OK, FAILED = 0, 1
TB = 'Traceback (most recent call last):\n  File "<stdin>", line 1, in <module>\n'


class CommandTests(ServerTestCase):
    def test_each_command_gives_what_the_console_would_show(self):
        saved = builtins.__dict__.get("_")
        self.addCleanup(lambda: setattr(builtins, "_", saved))
        rows = [  # commands run in one namespace, expected (rc, text) of each
            ([("exec", "x = 20"), ("exec", "def twice(v):\n    return 2 * v"), ("eval", "twice(x) + 2")],
             [(OK, ""), (OK, ""), (OK, "42")]),
            ([("exec", "a = 'spam'\na.upper()"), ("exec", "None"), ("exec", "1 + 1\ny = 3"), ("exec", None)],
             [(OK, "'SPAM'"), (OK, ""), (OK, ""), (OK, "")]),
            ([("exec", "6 * 7"), ("eval", "_ + 1"), ("eval", "  \t[1, (2,)]"), ("eval", "None")],
             [(OK, "42"), (OK, "43"), (OK, "[1, (2,)]"), (OK, "None")]),
            ([("exec", "hits = []"), ("exec", "1 / 0\nhits.append(1)"), ("eval", "hits")],
             [(OK, ""), (FAILED, TB + "ZeroDivisionError: division by zero\n"), (OK, "[]")]),
            ([("exec", "import __main__, pickle\nclass P:\n    pass"), ("eval", "__name__"),
              ("eval", "type(pickle.loads(pickle.dumps(P()))) is __main__.P")],
             [(OK, ""), (OK, "'__main__'"), (OK, "True")]),
            ([("exec", "from __future__ import annotations"),
              ("exec", "def f(x: undefined_q): pass\nf.__annotations__")],
             [(OK, ""), (OK, "{'x': 'undefined_q'}")]),
            ([("exec", "my_variable = my_value = 1\nimport os"), ("complete", "my_v"), ("complete", "pri"),
              ("complete", "x = len(my_var"), ("complete", "zzz_"), ("complete", "x = ")],
             [(OK, ""), (OK, "my_value\nmy_variable"), (OK, "print("), (OK, "x = len(my_variable"),
              (OK, ""), (OK, "")]),
            ([("run", "1"), ("EVAL", "1")],
             [(FAILED, "Unknown command 'run'; the commands are: check, complete, eval, exec."),
              (FAILED, "Unknown command 'EVAL'; the commands are: check, complete, eval, exec.")]),
        ]
        for commands, expected in rows:
            with self.subTest(commands=commands):
                self.assertEqual(self.run_commands(*commands)[0], expected)

    def test_check_decides_as_the_interactive_console(self):
        rows = [("x = 1", "complete"), ("def f():", "incomplete"), ("def f():\n    return 1", "incomplete"),
                ("def f():\n    return 1\n", "complete"), ("x = [1,", "incomplete"), ('s = """a', "incomplete"),
                ("if x:\n    pass\nelse:", "incomplete"), ("x = )", "invalid"), ("    x = 1", "invalid"),
                ("print 1", "invalid"), ("", "complete"), ("# note", "complete"),
                ("from __future__ import braces", "invalid")]
        outcomes, _ = self.run_commands(*[("check", source) for source, _ in rows],
                                        ("eval", "'check runs nothing' if 'x' not in dir() else 'ran'"))
        self.assertEqual(outcomes, [(OK, answer) for _, answer in rows] + [(OK, "'check runs nothing'")])

    def test_failure_texts_are_the_consoles_tracebacks(self):
        rows = [
            ("eval", "{}['key']", TB + "KeyError: 'key'\n"),
            ("exec", "raise KeyboardInterrupt", TB + "KeyboardInterrupt\n"),
            ("exec", "outer()", TB + '  File "<stdin>", line 2, in outer\n  File "<stdin>", line 5, in inner\n'
                                     "ValueError: deep\n"),
            ("exec", "x = (1 +", None),
            ("eval", "Bad()", None),
        ]
        setup = ("exec", "def outer():\n    inner()\n\ndef inner():\n    raise ValueError('deep')\n"
                         "class Bad:\n    def __repr__(self):\n        raise ValueError('no repr')")
        outcomes, _ = self.run_commands(setup, *[row[:2] for row in rows])
        for (command, source, text), (rc, got) in zip(rows, outcomes[1:]):
            with self.subTest(source=source):
                self.assertEqual(rc, FAILED)
                self.assertNotIn("replserver_host", got)
                if text:
                    self.assertEqual(got, text)
        self.assertRegex(outcomes[4][1], r'\A  File "<stdin>", line 1\n[\s\S]*\nSyntaxError: [^\n]*\n\Z')
        self.assertTrue(outcomes[5][1].endswith("ValueError: no repr\n"))

    def test_system_exit_succeeds_and_quits_the_run_once(self):
        outcomes, dll = self.run_commands(("exec", "1"), ("eval", "1/0"), ("exec", "print('bye')\nraise SystemExit(3)"))
        self.assertEqual(outcomes[2], (OK, ""))
        self.assertEqual((len(dll.named("KxReplQuit")), dll.printed()), (1, "bye\n"))


class ExecComTests(ServerTestCase):
    """ExecComProc: a borrowed argument object in, a new reference to the result out."""

    def test_results_are_the_objects_with_one_new_reference(self):
        def client(driver):
            driver.exec("exec", "class Marker:\n    pass\nmarker = Marker()\nalpha_one = alpha_two = 0")
            marker = sys.modules["__main__"].marker
            argument = "".join(["mar", "ker"])
            before, arg_before = sys.getrefcount(marker), sys.getrefcount(argument)
            rc, slot = driver.exec_com_raw("eval", argument)
            handed_over = (rc, slot.value == id(marker), sys.getrefcount(marker) - before)
            ctypes.pythonapi.Py_DecRef(ctypes.py_object(marker))  # what the server does
            return [handed_over, sys.getrefcount(argument) - arg_before,
                    driver.exec_com("exec", "[1, 'two']"), driver.exec_com("exec", "x = 1"),
                    driver.exec_com("complete", "alpha_"), driver.exec_com("exec", None),
                    driver.exec_com("eval", "1 / 0"), driver.exec_com("exec", 42)]

        _, outcome = self.serve(client)
        self.assertEqual(outcome[:7], [(OK, True, 1), 0, (OK, [1, "two"]), (OK, None),
                                       (OK, ("alpha_one", "alpha_two")), (OK, None),
                                       (FAILED, TB + "ZeroDivisionError: division by zero\n")])
        self.assertEqual(outcome[7], (FAILED, "The command 'exec' needs a text argument, not int."))
