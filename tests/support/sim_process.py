"""What the Python-driven tests share, with nothing but the standard library: waiting for a
condition, ending a process, and one sldsim process driven through its standard input."""

import re
import signal
import subprocess
import time


def wait_for(pred, timeout=10.0, what="condition"):
    """Polls pred until it holds and returns its value; the time-out only ends a test that
    would otherwise hang."""
    end = time.monotonic() + timeout
    while True:
        value = pred()
        if value:
            return value
        if time.monotonic() > end:
            raise AssertionError("timed out waiting for " + what)
        time.sleep(0.02)


def end_process(proc, timeout, sig=signal.SIGTERM):
    """Sends sig to proc unless it has ended, and kills it when it has not ended within
    timeout seconds."""
    if proc.poll() is None:
        proc.send_signal(sig)
        try:
            proc.wait(timeout)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()


class Sim:
    """One sldsim process behind a link; run-time commands go to its standard input."""

    def __init__(self, program, link, *args):
        self.link = link
        self.proc = subprocess.Popen([program, "--link", link, *args], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, text=True, bufsize=1)
        self.pty = self.proc.stdout.readline().strip()
        if not self.pty:
            raise RuntimeError("sldsim did not start")

    def command(self, line):
        self.proc.stdin.write(line + "\n")
        self.proc.stdin.flush()
        answer = self.proc.stdout.readline().strip()
        if not answer.startswith("ok"):
            raise RuntimeError(line + ": " + answer)
        return answer

    def state(self):
        """Mode, switch bytes (present, stored), output, channel state bytes and SLD currents
        (mA) as sldsim tells them."""
        line = self.command("state")
        m = re.search(r"mode (\w) switches (\w\w) stored (\w\w) output (\w+)", line)
        chans = re.findall(r"ch\d ([0-9A-F]{2}) ([-\d.]+)mA", line)
        return {"mode": m.group(1), "switches": int(m.group(2), 16),
                "stored": int(m.group(3), 16), "output": m.group(4),
                "channels": [int(c, 16) for c, _ in chans],
                "current": [float(i) for _, i in chans]}

    def stop(self):
        end_process(self.proc, 5)
        self.proc.stdin.close()
        self.proc.stdout.close()
