"""Output, input and interrupts as the server sees them: what reaches KxReplPrint
and KxReplGetUserInput, from which thread, and what a run leaves behind."""

import _thread
import builtins
import io
import re
import signal
import sys
import threading
from unittest import mock

from replserver_host import streams
from .fake_dll import RecordingDll, ServerTestCase

OK, FAILED = 0, 1
WAIT = 10
TB = 'Traceback (most recent call last):\n  File "<stdin>", line 1, in <module>\n'


def prints(dll):
    return [(c.args[0], bool(c.args[1])) for c in dll.named("KxReplPrint")]


class OutputTests(ServerTestCase):
    def test_lines_go_out_whole_and_in_order_before_the_result(self):
        rows = [
            ("import sys\nprint('out')\nprint('err', file=sys.stderr)", [("out\n", False), ("err\n", True)]),
            ("import sys\nsys.stdout.write('1\\n2\\n3')", [("1\n2\n", False), ("3", False)]),
            ("print('x', end='', flush=True)\nprint('y')", [("x", False), ("y\n", False)]),
            ("import sys\nsys.stdout.write('10%\\r')\nsys.stdout.write('20%\\r')", [("10%\r", False), ("20%\r", False)]),
            ("import sys\nsys.stdout.write('')\nprint(end='')", []),
            ("print('half', end='')\n1/0", [("half", False)]),
            ("import sys\nsys.stdout.write('z' * %d)\nprint(len(dll.named('KxReplPrint')))" % (streams.MAX_UNFINISHED + 1),
             [("z" * (streams.MAX_UNFINISHED + 1), False), ("1\n", False)]),
        ]
        for source, expected in rows:
            with self.subTest(source=source):
                def client(driver):
                    sys.modules["__main__"].dll = driver.dll
                    return driver.exec("exec", source + "\n5" if "1/0" not in source else source)
                dll, _ = self.serve(client)
                self.assertEqual(prints(dll), expected)
                names = [c.name for c in dll.calls if c.name in ("KxReplPrint", "KxReplSetResult")]
                self.assertEqual(names[-1], "KxReplSetResult")

    def test_non_text_is_refused(self):
        [(rc, text)], _ = self.run_commands(("exec", "import sys\nsys.stdout.write(b'bytes')"))
        self.assertEqual((rc, text.splitlines()[-1][:10]), (FAILED, "TypeError:"))

    def test_a_command_nested_in_a_print_prints_in_between(self):
        def client(driver):
            driver.dll.on_print = lambda text, _: text == "outer\n" and nested.append(driver.exec("exec", "print('inner')\n'n'"))
            return driver.exec("exec", "print('outer')\nprint('after')")
        nested = []
        dll, outer = self.serve(client)
        self.assertEqual((outer, nested, dll.printed()), ((OK, ""), [(OK, "'n'")], "outer\ninner\nafter\n"))

    def test_threads_keep_their_order_and_lines_within_and_after_the_run(self):
        source = ("import threading\ngo = threading.Event()\n"
                  "def worker(n):\n    for i in range(60):\n        print('thread', n, 'line', i)\n"
                  "threads = [threading.Thread(target=worker, args=(n,)) for n in range(4)]\n"
                  "for t in threads: t.start()\nfor t in threads: t.join(%d)\n"
                  "late = threading.Thread(target=lambda: go.wait(%d) and print('after the run'))\nlate.start()\n"
                  "threading.Thread(target=print, args=('tail',), kwargs={'end': ''}).start()" % (WAIT, WAIT))
        namespace = {}

        def client(driver):
            driver.exec("exec", source)
            namespace.update(sys.modules["__main__"].__dict__)
            return 0
        with mock.patch("sys.stdout", new_callable=io.StringIO) as original:
            dll, _ = self.serve(client)
            namespace["go"].set()
            namespace["late"].join(WAIT)
        self.assertEqual(sorted(original.getvalue()), sorted("tailafter the run\n"))
        by_worker = {}
        for call in dll.named("KxReplPrint"):
            match = re.fullmatch(r"thread (\d) line (\d+)\n", call.args[0])
            self.assertIsNotNone(match, "not one whole line: %r" % call.args[0])
            by_worker.setdefault(match.group(1), []).append((call.thread, int(match.group(2))))
        self.assertEqual(sorted(by_worker), ["0", "1", "2", "3"])
        for lines in by_worker.values():
            self.assertEqual([n for _, n in lines], list(range(60)))
            self.assertEqual(len({t for t, _ in lines} | {dll.main_thread}), 2)

    def test_the_run_restores_what_it_replaced(self):
        def current():
            return (sys.stdout, sys.stderr, sys.stdin, builtins.input, signal.getsignal(signal.SIGINT),
                    sys.modules["__main__"])
        before = current()
        seen = []

        def client(driver):
            seen.append(current())
            driver.exec("exec", "import sys, io\nsys.stdout = io.StringIO()\nsys.stdin = None")
            raise RuntimeError("client went away")
        with self.assertRaises(RuntimeError):
            self.serve(client)
        self.assertEqual(current(), before)
        self.assertTrue(all(old is not new for old, new in zip(before, seen[0])))


class InputTests(ServerTestCase):
    def test_answers_prompts_and_end_of_input(self):
        rows = [  # answers, source, outcome, prompts sent
            (["Ada"], "eval", "input('name? ')", (OK, "'Ada'"), ["name? "]),
            (["one\r\n", "two\n", ""], "eval", "[input(), input(), input()]", (OK, "['one', 'two', '']"), ["", "", ""]),
            ([None], "exec", "input('> ')", (FAILED, TB + "EOFError\n"), ["> "]),
            (["first", None], "eval", "[sys.stdin.readline(), sys.stdin.readline()]", (OK, "['first\\n', '']"), [None, None]),
            (["a", "b", None], "eval", "list(sys.stdin)", (OK, "['a\\n', 'b\\n']"), [None] * 3),
            (["abcdef"], "eval", "[sys.stdin.readline(2), sys.stdin.read(3), sys.stdin.readline()]",
             (OK, "['ab', 'cde', 'f\\n']"), [None]),
            (["no"], "exec", "import threading\nseen = []\nt = threading.Thread(target=lambda: seen.append("
             "sys.stdin.readline()))\nt.start()\nt.join(%d)\nseen" % WAIT, (OK, "['']"), [None]),
        ]
        for answers, command, source, outcome, prompts in rows:
            with self.subTest(source=source):
                dll = RecordingDll(answers=answers)
                got = self.run_commands(("exec", "import sys"), (command, source), dll=dll)[0][1]
                self.assertEqual(got, outcome)
                self.assertEqual([c.args[0] for c in dll.named("KxReplGetUserInput")], prompts)
                read = [c.args[0] for c in dll.named("KxReplGetString")]
                self.assertEqual([c.args[0] for c in dll.named("KxReplFreeString")], read)  # each once

    def test_output_goes_out_before_the_prompt(self):
        dll = RecordingDll(answers=["y"])
        self.run_commands(("exec", "import sys\nprint('Go', end='')\nprint('w', end='', file=sys.stderr)\ninput('?')"), dll=dll)
        names = [c.name for c in dll.calls if c.name in ("KxReplPrint", "KxReplGetUserInput")]
        self.assertEqual(names, ["KxReplPrint", "KxReplPrint", "KxReplGetUserInput"])

    def test_an_answer_is_freed_when_reading_it_fails_or_an_interrupt_comes_with_it(self):
        failing = RecordingDll(answers=["boom"])
        record = failing.KxReplGetString
        failing.KxReplGetString = lambda handle: record(handle) and None or (_ for _ in ()).throw(OSError("bad read"))
        interrupted = RecordingDll(answers=["late"])
        interrupted.on_input = _thread.interrupt_main
        for dll, ending in ((failing, "OSError: bad read\n"), (interrupted, "KeyboardInterrupt\n")):
            outcomes, _ = self.run_commands(("exec", "x = input()"), ("eval", "'x' in globals()"), dll=dll)
            self.assertEqual((outcomes[0][0], outcomes[0][1][-len(ending):], outcomes[1]), (FAILED, ending, (OK, "False")))
            self.assertEqual(len(dll.named("KxReplFreeString")), 1)


class InterruptTests(ServerTestCase):
    def test_only_a_running_command_is_interrupted(self):
        def client(driver):
            driver.exec("exec", "import threading, time\nstarted = threading.Event()")
            started = sys.modules["__main__"].started
            threading.Thread(target=lambda: started.wait(WAIT) and _thread.interrupt_main()).start()
            spun = driver.exec("exec", "started.set()\ndeadline = time.monotonic() + %d\n"
                                       "while time.monotonic() < deadline:\n    pass\n'not interrupted'" % WAIT)
            _thread.interrupt_main()  # between commands: dropped
            sum(range(1000))
            return spun, driver.exec("eval", "2")
        _, (spun, after) = self.serve(client)
        self.assertRegex(spun[1], r'\ATraceback \(most recent call last\):\n  File "<stdin>", line [34], in <module>\n'
                                  r'KeyboardInterrupt\n\Z')
        self.assertEqual((spun[0], after), (FAILED, (OK, "2")))

    def test_an_interrupt_in_a_print_fails_the_command_and_one_after_it_is_dropped(self):
        dll = RecordingDll()
        dll.on_print = lambda text, _: text == "one\n" and _thread.interrupt_main()
        store = dll.KxReplSetResult
        dll.KxReplSetResult = lambda slot, text: (store(slot, text), text == "'done'" and _thread.interrupt_main(),
                                                  sum(range(1000)))
        outcomes, _ = self.run_commands(("exec", "print('one')\nprint('two')"), ("eval", "'done'"), ("eval", "1"), dll=dll)
        self.assertEqual((outcomes[0][0], outcomes[1:]), (FAILED, [(OK, "'done'"), (OK, "1")]))
        self.assertTrue(outcomes[0][1].endswith("KeyboardInterrupt\n") and "replserver_host" not in outcomes[0][1])
        self.assertEqual(dll.printed(), "one\n")
