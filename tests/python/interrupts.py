"""Ctrl-C sent to a child process once its walk is under way, whatever the machine's speed: the child says
`walking` when it sees a sign of the walk (a value written, a thread of the walk started), and only then does
the parent send SIGINT.

The child's code starts with WATCHES, which also makes SIGINT raise KeyboardInterrupt however the tests
were started, and calls one of its functions just before the walk:
- walking_when_written(out): once out's first value is no longer NaN (fill out with NaN first). It reads
  without allocating anything new, so it works under a tight address-space limit too.
- walking_when_threads_start(): once the process has a thread it did not have at the call (Linux's
  /proc/self/task).
"""

import os
import signal
import time

WATCHES = """
import os, signal, threading, time

# Python leaves SIGINT ignored where the process began with it ignored (a shell's background job does).
signal.signal(signal.SIGINT, signal.default_int_handler)


def walking_when_written(out):
    def watch():
        while out.flat[0] != out.flat[0]:
            time.sleep(0.001)
        print("walking", flush=True)

    threading.Thread(target=watch, daemon=True).start()


def walking_when_threads_start():
    before = set(os.listdir("/proc/self/task"))

    def watch():
        mine = str(threading.get_native_id())
        while not set(os.listdir("/proc/self/task")) - before - {mine}:
            time.sleep(0.001)
        print("walking", flush=True)

    threading.Thread(target=watch, daemon=True).start()
"""

HAVE_THREAD_LIST = os.path.isdir("/proc/self/task")


def interrupt_when_walking(proc, timeout=60):
    """Sends SIGINT once the child `proc` (text pipes) prints `walking`: (its output after that line, its
    standard error, the seconds from the signal to its end)."""
    line = proc.stdout.readline()
    if line.strip() != "walking":
        out, err = proc.communicate(timeout=timeout)
        raise AssertionError(f"the child did not start walking: {line + out}{err}")
    sent = time.monotonic()
    proc.send_signal(signal.SIGINT)
    out, err = proc.communicate(timeout=timeout)
    return out, err, time.monotonic() - sent
