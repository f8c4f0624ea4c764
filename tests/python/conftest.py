"""The rig of the Python client's tests: sldsim on a pseudo-terminal behind a link, a copy of
sldctl in a folder of its own (its settings file there: a short power-on delay), a private
runtime folder per test, and holders started by hand."""

import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile

import pytest

import tervalonique

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import sim_process  # noqa: E402

SLDSIM = os.environ.get("TERVALONIQUE_TEST_SLDSIM")
SLDCTL = os.environ.get("TERVALONIQUE_TEST_SLDCTL")
PROGRAM = os.environ.get("TERVALONIQUE_TEST_PROGRAM")
# Long enough to see a pending SLD, short enough for a test.
POWER_ON_DELAY_MS = 300
# The self test's waits (stable, bound, sleep in ms), shortened for the simulator.
SELFTEST_TIMING = "100,600,20"

if not (SLDSIM and SLDCTL):
    pytest.skip("TERVALONIQUE_TEST_SLDSIM and TERVALONIQUE_TEST_SLDCTL name the programs",
                allow_module_level=True)


def wait_for(pred, timeout=15.0, what="condition"):
    return sim_process.wait_for(pred, timeout, what)


def alive(pid):
    """Whether the process runs (a zombie does not)."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except (FileNotFoundError, ProcessLookupError):
        return False


class Sim(sim_process.Sim):
    """One sldsim, its answers settled at once."""

    def __init__(self, link, *args):
        super().__init__(SLDSIM, link, "--settle", "0", *args)


class Holder:
    """A "sldctl serve" started by a test, as a person or a service would."""

    def __init__(self, port, *args):
        self.port = port
        self.path = tervalonique.socket_path(port)
        self.err = tempfile.TemporaryFile()
        self.proc = subprocess.Popen([os.environ["TERVALONIQUE_SLDCTL"], "serve", "--port", port,
                                      *args], stdin=subprocess.DEVNULL,
                                     stdout=subprocess.DEVNULL, stderr=self.err)
        wait_for(self.serving, what="sldctl serve to serve " + port)

    def serving(self):
        if self.proc.poll() is not None:
            self.err.seek(0)
            raise RuntimeError("sldctl serve ended with %d: %s"
                               % (self.proc.returncode, self.err.read().decode()))
        with socket.socket(socket.AF_UNIX) as s:
            try:
                s.connect(self.path)
                return True
            except OSError:
                return False

    def stop(self, sig=signal.SIGTERM):
        sim_process.end_process(self.proc, 10, sig)
        self.err.close()


@pytest.fixture(scope="session")
def sldctl_copy(tmp_path_factory):
    """sldctl in a folder of its own: its settings file, error and audit logs stay there."""
    folder = tmp_path_factory.mktemp("sldctl")
    exe = folder / "sldctl"
    shutil.copy2(SLDCTL, exe)
    (folder / "tervalonique.ini").write_bytes(
        b"[SETTINGS]\r\nPOWERONDELAY=%d\r\n" % POWER_ON_DELAY_MS)
    return str(exe)


@pytest.fixture(autouse=True)
def runtime(monkeypatch, sldctl_copy):
    """A private runtime folder (0700) for the sockets, and the sldctl that connect() starts."""
    folder = tempfile.mkdtemp(prefix="tvpyrun")
    os.chmod(folder, 0o700)
    monkeypatch.setenv("XDG_RUNTIME_DIR", folder)
    monkeypatch.setenv("TERVALONIQUE_SLDCTL", sldctl_copy)
    monkeypatch.setenv("TERVALONIQUE_SELFTEST_TIMING", SELFTEST_TIMING)
    yield folder
    shutil.rmtree(folder, ignore_errors=True)


@pytest.fixture
def make_sim():
    """make_sim(*args): a simulator behind a link of its own; all stopped after the test. The
    paths stay short: a socket's name carries its port's path."""
    folder = tempfile.mkdtemp(prefix="tvpysim")
    sims = []

    def make(*args):
        sims.append(Sim(os.path.join(folder, "sld%d" % len(sims)), "--type", "KTX-D", *args))
        return sims[-1]

    yield make
    for s in sims:
        s.stop()
    shutil.rmtree(folder, ignore_errors=True)


@pytest.fixture
def sim(make_sim):
    return make_sim()


@pytest.fixture
def serve():
    """serve(port, *args): "sldctl serve --port PORT ARGS", stopped after the test."""
    holders = []

    def start(port, *args):
        holders.append(Holder(port, *args))
        return holders[-1]

    yield start
    for h in holders:
        h.stop()


class Program:
    """The desktop program on the offscreen platform, connected to port by its settings file
    (a copy of it in a folder of its own, as it keeps its settings beside itself)."""

    def __init__(self, port):
        self.folder = tempfile.mkdtemp(prefix="tvpyprog")
        exe = os.path.join(self.folder, "tervalonique")
        shutil.copy2(PROGRAM, exe)
        with open(os.path.join(self.folder, "tervalonique.ini"), "wb") as f:
            f.write(b"[COMPORT]\r\nNAME=%s\r\n[SETTINGS]\r\nPOWERONDELAY=%d\r\n"
                    % (port.encode(), POWER_ON_DELAY_MS))
        env = dict(os.environ, QT_QPA_PLATFORM="offscreen")
        self.proc = subprocess.Popen([exe], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL, env=env)
        self.path = tervalonique.socket_path(port)
        wait_for(lambda: self.proc.poll() is None and os.path.exists(self.path),
                 what="the program to serve " + port)

    def stop(self):
        sim_process.end_process(self.proc, 30)
        shutil.rmtree(self.folder, ignore_errors=True)


@pytest.fixture
def program():
    """program(port): the desktop program holding port, closed after the test."""
    if not PROGRAM:
        pytest.skip("TERVALONIQUE_TEST_PROGRAM names the program")
    started = []

    def start(port):
        started.append(Program(port))
        return started[-1]

    yield start
    for p in started:
        p.stop()
