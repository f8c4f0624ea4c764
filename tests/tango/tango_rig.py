"""Runs sldsim and tervalonique-tango for the Tango tests: simulators on pseudo-terminals with
stable links, one device server in file-database mode on a loopback port, PyTango clients."""

import os
import re
import shutil
import socket
import subprocess
import tempfile
import time

import tango


def wait_for(pred, timeout=10.0, what="condition"):
    """Polls pred until it holds; the time-out only ends a test that would otherwise hang."""
    end = time.monotonic() + timeout
    while True:
        value = pred()
        if value:
            return value
        if time.monotonic() > end:
            raise AssertionError("timed out waiting for " + what)
        time.sleep(0.02)


class Sim:
    """One sldsim process; run-time commands go to its standard input."""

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
        """Mode, switch bytes, channel state bytes and SLD currents (mA) as sldsim tells them."""
        line = self.command("state")
        m = re.search(r"mode (\w) switches (\w\w) stored (\w\w) output (\w+)", line)
        chans = re.findall(r"ch\d ([0-9A-F]{2}) ([-\d.]+)mA", line)
        return {"mode": m.group(1), "switches": int(m.group(2), 16),
                "stored": int(m.group(3), 16), "output": m.group(4),
                "channels": [int(c, 16) for c, _ in chans],
                "current": [float(i) for _, i in chans]}

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.proc.stdin.close()
        self.proc.stdout.close()


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Server:
    """tervalonique-tango with a file database listing the given devices and properties, or
    without a database (-nodb) for one device, its properties on the command line."""

    def __init__(self, program, instance, devices, env=None, nodb=False):
        self.dir = tempfile.mkdtemp(prefix="tvtango")
        self.port = free_port()
        endpoint = ["-ORBendPoint", "giop:tcp:127.0.0.1:%d" % self.port]
        if nodb:
            (dev, props), = devices.items()
            args = ["-nodb", "-dlist", dev] + ["--%s=%s" % kv for kv in props.items()]
        else:
            db = os.path.join(self.dir, "server.db")
            with open(db, "w") as f:
                names = ", ".join('"%s"' % d for d in devices)
                f.write("tervalonique-tango/%s/DEVICE/TervaloniqueSLD: %s\n" % (instance, names))
                for dev, props in devices.items():
                    for k, v in props.items():
                        f.write("%s->%s: %s\n" % (dev, k, v))
            args = ["-file=" + db]
        full_env = dict(os.environ)
        # omniORB and libtango keep some memory to the end of the process.
        full_env["ASAN_OPTIONS"] = "detect_leaks=0:abort_on_error=1"
        full_env.update(env or {})
        self.log = open(os.path.join(self.dir, "server.log"), "w")
        self.proc = subprocess.Popen([program, instance] + args + endpoint,
                                     stdout=self.log, stderr=subprocess.STDOUT, env=full_env)
        for dev in devices:
            wait_for(lambda: self._pingable(dev), 30, "the device server")

    def _pingable(self, dev):
        if self.proc.poll() is not None:
            raise RuntimeError("the device server ended with %d" % self.proc.returncode)
        try:
            self.proxy(dev).ping()
            return True
        except tango.DevFailed:
            return False

    def proxy(self, dev):
        return tango.DeviceProxy("tango://127.0.0.1:%d/%s#dbase=no" % (self.port, dev))

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(15)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.log.close()
        if self.proc.returncode == 0:
            shutil.rmtree(self.dir, ignore_errors=True)
        else:
            print("device server log kept: " + os.path.join(self.dir, "server.log"))
        return self.proc.returncode
