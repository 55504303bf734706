"""Output, input and interrupts as the server sees them: what reaches KxReplPrint
and KxReplGetUserInput, from which thread, and what a run leaves behind."""

import _thread
import builtins
import signal
import sys
import threading

from replserver_host import streams
from .fake_dll import FAILED, OK, TB, WAIT, RecordingDll, ServerTestCase

LONG = streams.MAX_UNFINISHED + 1


def events(dll):  # prints as (text, is_error), input requests as their prompt, in call order
    return [(c.args[0], bool(c.args[1])) if c.name == "KxReplPrint" else c.args[0]
            for c in dll.calls if c.name in ("KxReplPrint", "KxReplGetUserInput")]


class OutputTests(ServerTestCase):
    def test_lines_go_out_whole_and_in_order_before_the_result(self):
        rows = [  # source, prints, rc and the result's last line
            ("print('out')\nprint('err', file=sys.stderr)\n5", [("out\n", False), ("err\n", True)], OK, "5"),
            ("sys.stdout.write('1\\n2\\n3')\n5", [("1\n2\n", False), ("3", False)], OK, "5"),
            ("print('x', end='', flush=True)\nprint('y')", [("x", False), ("y\n", False)], OK, ""),
            ("sys.stdout.write('10%\\r')\nsys.stdout.write('20%\\r')\n5", [("10%\r", False), ("20%\r", False)], OK, "5"),
            ("sys.stdout.write('')\nprint(end='')", [], OK, ""),
            ("print('half', end='')\n1/0", [("half", False)], FAILED, "ZeroDivisionError: division by zero"),
            ("sys.stdout.write('z' * %d)\nprint('end')" % LONG, [("z" * LONG, False), ("end\n", False)], OK, ""),
            ("sys.stdout.write(b'bytes')", [], FAILED, "TypeError: write() argument must be str, not bytes"),
        ]
        for source, expected, expected_rc, result in rows:
            with self.subTest(source=source):
                dll, (rc, text) = self.serve(lambda dll: dll.exec("exec", "import sys\n" + source))
                self.assertEqual((events(dll), rc, (text.splitlines() or [""])[-1], dll.calls[-1].name),
                                 (expected, expected_rc, result, "KxReplSetResult"))  # what was printed went out before the result

    def test_a_command_nested_in_a_print_prints_in_between(self):
        nested, dll = [], RecordingDll(KxReplPrint=lambda text, _: text == "outer\n" and nested.append(dll.exec("exec", "print('inner')\n'n'")))
        outer = self.serve(lambda dll: dll.exec("exec", "print('outer')\nprint('after')"), dll)[1]
        self.assertEqual((outer, nested, dll.printed()), ((OK, ""), [(OK, "'n'")], "outer\ninner\nafter\n"))

    def test_threads_keep_their_order_and_lines(self):
        source = ("import threading\ndef worker(n):\n    for i in range(60):\n        print('thread', n, 'line', i)\n"
                  "threads = [threading.Thread(target=worker, args=(n,)) for n in range(4)]\nfor t in threads: t.start()\n"
                  "for t in threads: t.join(%d)" % WAIT)
        prints = [(c.thread, c.args[0]) for c in self.serve(lambda dll: dll.exec("exec", source))[0].named("KxReplPrint")]
        self.assertEqual(len(prints), 240)
        for n in range(4):  # each worker's lines whole and in order, from its own thread, not the main one
            mine = [(thread, text) for thread, text in prints if text.startswith("thread %d " % n)]
            self.assertEqual(([text for _, text in mine], len({thread for thread, _ in mine} | {threading.get_ident()})),
                             (["thread %d line %d\n" % (n, i) for i in range(60)], 2))

    def test_the_run_restores_what_it_replaced_even_when_it_fails(self):
        def current():
            return sys.stdout, sys.stderr, sys.stdin, builtins.input, signal.getsignal(signal.SIGINT), sys.modules["__main__"]
        before, during = current(), []

        def client(dll):
            during.extend(current())
            dll.exec("exec", "import sys, io\nsys.stdout = io.StringIO()\nsys.stdin = None")
            raise RuntimeError("client went away")
        self.assertRaises(RuntimeError, self.serve, client)
        self.assertEqual((current(), any(old is new for old, new in zip(before, during))), (before, False))


class InputTests(ServerTestCase):
    def test_answers_prompts_and_end_of_input(self):
        rows = [  # answers, command, source, outcome, prints and prompts, hooks of the dll
            (["Ada"], "eval", "input('name? ')", (OK, "'Ada'"), ["name? "]),
            (["one\r\n", "two\n", ""], "eval", "[input(), input(), input()]", (OK, "['one', 'two', '']"), ["", "", ""]),
            ([None], "exec", "input('> ')", (FAILED, TB + "EOFError\n"), ["> "]),
            (["first", None], "eval", "[sys.stdin.readline(), sys.stdin.readline()]", (OK, "['first\\n', '']"), [None, None]),
            (["a", "b", None], "eval", "list(sys.stdin)", (OK, "['a\\n', 'b\\n']"), [None] * 3),
            (["abcdef"], "eval", "[sys.stdin.readline(2), sys.stdin.read(3), sys.stdin.readline()]", (OK, "['ab', 'cde', 'f\\n']"), [None]),
            (["no"], "exec", "seen = []\nt = threading.Thread(target=lambda: seen.append(sys.stdin.readline()))\nt.start()\n"
                             "t.join(%d)\nseen" % WAIT, (OK, "['']"), [None]),
            (["y"], "exec", "print('Go', end='')\nprint('w', end='', file=sys.stderr)\ninput('?')", (OK, "'y'"), [("Go", False), ("w", True), "?"]),
            (["boom"], "exec", "x = input()", (FAILED, "\nOSError: bad read\n"), [""], {"KxReplGetString": lambda _: OSError("bad read")}),
            (["late"], "exec", "x = input()", (FAILED, TB + "KeyboardInterrupt\n"), [""], {"KxReplGetUserInput": lambda _: _thread.interrupt_main()}),
        ]
        for answers, command, source, outcome, expected, *hooks in rows:
            with self.subTest(source=source):
                dll = RecordingDll(answers, **(hooks[0] if hooks else {}))
                rc, text = self.run_commands(("exec", "import sys, threading"), (command, source), dll=dll)[0][1]
                self.assertEqual((rc, text[-len(outcome[1]):]), outcome)  # the end: a failed read shows the dll's frames
                self.assertEqual(events(dll), expected)
                self.assertEqual(*([c.args[0] for c in dll.named(name)] for name in ("KxReplGetString", "KxReplFreeString")))  # each freed once


class InterruptTests(ServerTestCase):
    def test_only_a_running_command_is_interrupted(self):
        def client(dll):
            dll.exec("exec", "import threading, time\nstarted = threading.Event()")
            started = sys.modules["__main__"].started
            threading.Thread(target=lambda: started.wait(WAIT) and _thread.interrupt_main()).start()
            spun = dll.exec("exec", "started.set()\ndeadline = time.monotonic() + %d\nwhile time.monotonic() < deadline:\n    pass\n'no'" % WAIT)
            _thread.interrupt_main()  # between commands: dropped
            sum(range(1000))
            return spun, dll.exec("eval", "2")
        (rc, text), after = self.serve(client)[1]
        self.assertRegex(text, r'\ATraceback \(most recent call last\):\n  File "<stdin>", line [34], in <module>\nKeyboardInterrupt\n\Z')
        self.assertEqual((rc, after), (FAILED, (OK, "2")))

    def test_an_interrupt_in_a_print_fails_the_command_and_one_after_it_is_dropped(self):
        # The second interrupt comes once the result is stored, before the callback returns.
        dll = RecordingDll(KxReplPrint=lambda text, _: text == "one\n" and _thread.interrupt_main(),
                           KxReplSetResult=lambda _, text: (text == "'done'" and _thread.interrupt_main(), sum(range(1000))))
        outcomes, _ = self.run_commands(("exec", "print('one')\nprint('two')"), ("eval", "'done'"), ("eval", "1"), dll=dll)
        self.assertEqual((outcomes[0][0], outcomes[1:], dll.printed()), (FAILED, [(OK, "'done'"), (OK, "1")], "one\n"))
        self.assertTrue(outcomes[0][1].endswith("KeyboardInterrupt\n") and "replserver_host" not in outcomes[0][1])
