"""Runs sldsim and tervalonique-tango for the Tango tests: simulators on pseudo-terminals with
stable links, one device server in file-database mode on a loopback port, PyTango clients."""

import os
import shutil
import socket
import subprocess
import sys
import tempfile

import tango

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from sim_process import Sim, end_process, wait_for  # noqa: E402,F401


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
        end_process(self.proc, 15)
        self.log.close()
        if self.proc.returncode == 0:
            shutil.rmtree(self.dir, ignore_errors=True)
        else:
            print("device server log kept: " + os.path.join(self.dir, "server.log"))
        return self.proc.returncode
