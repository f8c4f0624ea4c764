"""A light source as a client of the process that holds its port."""

import os
import shutil
import socket
import subprocess
import tempfile
import threading
import time

from . import place
from .errors import (ClosedError, FailedError, NoReplyError, NotServedError, ProtocolError,
                     RefusedError)
from .status import Status
from .wire import Wire

# How long a request waits for its reply. Operations that talk to the instrument answer once its
# replies are in (an SLD switched on: as its power-on delay starts).
REPLY_TIMEOUT = 30.0
# How long connect() waits for a holder it started to serve.
START_TIMEOUT = 10.0


def connect(port, *, start=True, timeout=REPLY_TIMEOUT, start_timeout=START_TIMEOUT):
    """Connects to the process that holds port ("ttyUSB0", "/dev/pts/3", a link to a port).

    When nobody serves the port and start is true, starts "sldctl serve --port PORT
    --until-idle" (the program named by $TERVALONIQUE_SLDCTL, else sldctl on PATH) in a session
    of its own; it holds the port until its last client has gone. Raises NotServedError when
    nobody serves and no holder could be started within start_timeout seconds. timeout bounds
    each request's wait for its reply.

    Returns once the holder's session has read the instrument (or failed to reach it), waiting
    at most start_timeout for a session that is still connecting.
    """
    problem = place.folder_problem()
    if problem:
        raise NotServedError(problem)
    port = os.fspath(port)
    path = place.socket_path(port)
    deadline = time.monotonic() + start_timeout
    holder = None
    last_try = False
    while True:
        sock = _dial(path)
        if sock is not None:
            src = None
            try:
                src = Source(Wire(sock, timeout), path, timeout, holder is not None)
                src._settle(deadline - time.monotonic())
            except ClosedError as e:
                # A holder on its way out (its last client gone) lets a newcomer go; try again.
                why = "the holder at %s closed the connection: %s" % (path, e.detail)
                if src is not None:
                    src.close()
            except BaseException:
                if src is not None:
                    src.close()
                raise
            else:
                if holder is not None:
                    holder.release()
                return src
        else:
            why = "nobody serves %s (no holder at %s)" % (port, path)
        if not start:
            raise NotServedError(why)
        if last_try:
            raise NotServedError(holder.failure())
        if holder is None:
            holder = _Holder(port)
        elif holder.ended():
            # Another holder may have taken the port first: one more look at the socket.
            last_try = True
            continue
        if time.monotonic() > deadline:
            holder.stop()
            raise NotServedError("%s did not serve %s within %g s" % (holder.program, port,
                                                                      start_timeout))
        time.sleep(0.02)


def _dial(path):
    """A socket connected to path, or None when nobody listens there."""
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM | socket.SOCK_CLOEXEC)
    try:
        s.connect(path)
        return s
    except (FileNotFoundError, ConnectionRefusedError):
        s.close()
        return None
    except OSError as e:
        s.close()
        raise NotServedError("cannot connect to %s: %s" % (path, e.strerror or e)) from None


class _Holder:
    """A "sldctl serve --until-idle" started for a port nobody served."""

    def __init__(self, port):
        self.program = os.environ.get("TERVALONIQUE_SLDCTL") or shutil.which("sldctl")
        if not self.program:
            raise NotServedError("nobody serves %s, and sldctl is not on PATH to start one "
                                 "(or set TERVALONIQUE_SLDCTL)" % port)
        # A file, not a pipe: a holder that lives on must never block on, or die of, a stderr
        # nobody reads any more.
        self._err = tempfile.TemporaryFile()
        try:
            self._proc = subprocess.Popen(
                [self.program, "serve", "--port", port, "--until-idle"],
                stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=self._err,
                start_new_session=True)
        except OSError as e:
            self._err.close()
            raise NotServedError("cannot start %s: %s" % (self.program, e.strerror or e)) \
                from None

    def ended(self):
        return self._proc.poll() is not None

    def failure(self):
        self._err.seek(0)
        text = self._err.read().decode(errors="replace").strip()
        self._err.close()
        return "%s serve ended with status %d%s" % (self.program, self._proc.returncode,
                                                      ": " + text if text else "")

    def stop(self):
        self._proc.terminate()
        try:
            self._proc.wait(5)
        except subprocess.TimeoutExpired:
            self._proc.kill()
            self._proc.wait()
        self._err.close()

    def release(self):
        """It serves: from now on it lives on its own; a thread only collects its exit status
        so that it leaves no zombie behind."""
        self._err.close()
        threading.Thread(target=self._proc.wait, name="tervalonique-holder", daemon=True).start()


def _check(reply):
    result = reply.get("result")
    reason, detail = reply.get("reason"), reply.get("detail", "")
    if result == "done":
        return reply
    if result == "refused":
        raise RefusedError(reason, detail)
    if result == "failed":
        raise FailedError(reason, detail)
    if result == "error":
        raise ProtocolError(reason, detail)
    raise ProtocolError("BadReply", "a reply with result %r" % result)


class Source:
    """A light source, served by the process that holds its port. Made by connect().

    Every change goes through the holder's session under the same rules as in the program and
    sldctl, and is recorded in its audit log. Refusals raise RefusedError (nothing was sent),
    operations that did not work FailedError, requests the holder could not take ProtocolError.

    A Source is meant for one thread at a time: use one per thread, or a lock around it.
    """

    def __init__(self, wire, socket_path, timeout, started_holder):
        self._wire = wire
        self._timeout = timeout
        #: the socket served on
        self.socket_path = socket_path
        #: whether connect() started the holder ("sldctl serve --until-idle") itself
        self.started_holder = started_holder

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def __repr__(self):
        return "<tervalonique.Source %s%s>" % (self.port, " closed" if self.closed else "")

    # --- what the greeting said ---
    @property
    def greeting(self):
        """The holder's greeting as it came (a dict)."""
        return self._wire.greeting

    @property
    def port(self):
        """The port the holder holds, as it names it."""
        return self.greeting.get("port")

    @property
    def holder(self):
        """Which program holds the port: {"program": ..., "pid": ...}."""
        return self.greeting.get("holder")

    @property
    def clients(self):
        """The holder's client count (this one included), as of the greeting or, while a watch
        or self test runs, the latest count it told."""
        return self._wire.clients

    # --- requests ---
    def _call(self, op, timeout=None, **args):
        return _check(self._wire.request(op, self._timeout if timeout is None else timeout,
                                         **args))

    def status(self):
        """The holder's latest snapshot (a Status), at once: it never waits on the line."""
        return Status.from_dict(self._call("status")["snapshot"])

    def identify(self, timeout=10.0):
        """The instrument (type, serial, version, channels). Waits up to timeout seconds for the
        session to be ready; raises RefusedError("NotConnected") when it is not by then."""
        st = self._wait_for(lambda st: st.ready, timeout)
        if not st.ready:
            raise RefusedError("NotConnected", st.fault or st.status)
        return st.instrument

    def _settle(self, timeout):
        self._wait_for(lambda st: st.settled, timeout)

    def _wait_for(self, pred, timeout):
        """The first snapshot pred holds for, or the latest when none does within timeout."""
        st = self.status()
        if pred(st):
            return st
        feed = self._wire.open_feed(self._timeout)
        try:
            deadline = time.monotonic() + max(timeout, 0)
            while not pred(st):
                snap = self._wire.next_snapshot(feed, deadline)
                if snap is None:
                    break
                st = Status.from_dict(snap)
            return st
        finally:
            self._wire.close_feed(feed)

    def remote(self):
        """Computer control."""
        self._call("remote")

    def local(self):
        """Front-panel control; cancels a pending power-on delay."""
        self._call("local")

    def take_control(self):
        """Computer control only when the instrument is under front-panel control; returns
        whether it was taken."""
        return bool(self._call("take_control").get("took"))

    def sld(self, channel):
        """SLD channel (1-4), or 0 for all of them: .on() and .off()."""
        if not isinstance(channel, int) or isinstance(channel, bool):
            raise TypeError("an SLD is numbered 0-4, not %r" % (channel,))
        return SLD(self, channel)

    def cancel(self):
        """Ends a pending power-on delay this client started; nothing is sent."""
        self._call("cancel")

    def switch(self, key, on):
        """Sets one device switch, by number (1-8) or name ("INTERLOCK", "SLD1 ENABLE", ...)."""
        if isinstance(key, bool) or not isinstance(key, (int, str)):
            raise TypeError("a switch is named or numbered 1-8, not %r" % (key,))
        which = {"number": key} if isinstance(key, int) else {"name": key}
        self._call("switch", on=bool(on), **which)

    def store_switches(self):
        """Stores the switches as the instrument's start-up state."""
        self._call("store_switches")

    def send(self, line):
        """Sends one command line ("UC?") and returns the instrument's reply line, without its
        line end ("!Unknown command" and the like included). A line that changes something is
        checked like the operation it is. Raises FailedError("NotAnswered") when no line came."""
        reply = self._call("send", line=line)
        text = reply.get("reply") or ""
        if "\n" not in text:
            raise FailedError("NotAnswered", "No reply to \"%s\"." % line)
        return text.rstrip("\r\n")

    def read(self, *lines, max_age=1.0):
        """Replies to query lines ("I", "M?", "UC?", "US?", "UT", "UM15", "UP14"), without their
        line ends: the holder's own polling where it read them within max_age seconds, else
        read now. None for a line whose reply did not come."""
        reply = self._call("read", lines=list(lines), max_age_ms=round(max_age * 1000))
        return [r.get("reply", "").rstrip("\r\n") if r.get("answered") else None
                for r in reply.get("replies", [])]

    def audit(self, operation, arguments=None, done=True):
        """Records in the holder's audit log a change this client made with send() lines."""
        self._call("audit", operation=operation, arguments=arguments or {}, done=bool(done))

    def watch(self, interval=1.0):
        """Samples: a Status every interval seconds, the latest snapshot at each tick (the
        first at once); with interval 0, every snapshot the holder publishes. A caller slower
        than interval gets the latest snapshot as soon as it asks again.

            with src.watch(1) as samples:
                for st in samples:
                    ...

        Closing it (or leaving the with block, or a for loop that breaks out of it) ends the
        subscription.
        """
        return Watch(self._samples(interval))

    def _samples(self, interval):
        wire = self._wire
        feed = wire.open_feed(self._timeout)
        try:
            latest = self._call("status")["snapshot"]
            # The feed may still hold snapshots older than the one the status reply carried.
            newer = lambda snap: snap.get("sequence", 0) > latest.get("sequence", 0)
            tick = time.monotonic()
            while True:
                if interval > 0:
                    while (snap := wire.next_snapshot(feed, tick)) is not None:
                        if newer(snap):
                            latest = snap
                yield Status.from_dict(latest)
                if interval > 0:
                    tick = max(tick + interval, time.monotonic())
                else:
                    while not newer(snap := wire.next_snapshot(feed, None)):
                        pass
                    latest = snap
        finally:
            wire.close_feed(feed)

    def selftest(self, progress=None, timeout=None):
        """Runs the instrument's self test (under computer control: remote() first) and returns
        its report (text). progress(percent) is called as the progress changes. Raises
        FailedError when the test stopped before its end (reason "Interrupted" or "NoReply",
        detail what was put back), NoReplyError when it has not ended after timeout seconds
        (None: no limit)."""
        wire = self._wire
        feed = wire.open_feed(self._timeout)
        try:
            self._call("selftest")
            deadline = None if timeout is None else time.monotonic() + timeout
            started, last = False, None
            while True:
                snap = wire.next_snapshot(feed, deadline)
                if snap is None:
                    raise NoReplyError("the self test did not end within %g s" % timeout)
                st = Status.from_dict(snap)
                started = started or st.self_test.running
                if not started:
                    continue
                if progress is not None and st.self_test.progress != last:
                    last = st.self_test.progress
                    progress(last)
                if st.self_test.running:
                    continue
                if st.self_test.stopped or st.self_test.progress < 100:
                    raise FailedError("Interrupted" if st.self_test.interrupted else "NoReply",
                                      st.last_action)
                return st.self_test.report
        finally:
            wire.close_feed(feed)

    # --- the end ---
    @property
    def closed(self):
        """Whether the connection is closed (by close(), or the holder went away)."""
        return self._wire.closed

    def close(self):
        """Closes the connection. A power-on delay this client started is cancelled by the
        holder; nothing else it did is undone."""
        self._wire.close()


class SLD:
    """One SLD channel of a Source (0: all of them)."""

    def __init__(self, source, channel):
        self._source = source
        self.channel = channel

    def __repr__(self):
        return "<tervalonique.SLD %d>" % self.channel

    def on(self):
        """Switches it on after the holder's power-on delay, if one applies; returns once the
        delay has started (True) or the SLD is on (False). Watch the status for the result."""
        return bool(self._source._call("sld", channel=self.channel, on=True).get("pending"))

    def off(self):
        """Switches it off, at once."""
        self._source._call("sld", channel=self.channel, on=False)


class Watch:
    """The samples of Source.watch(): an iterator of Status; close() ends the subscription."""

    def __init__(self, gen):
        self._gen = gen

    def __iter__(self):
        return self

    def __next__(self):
        return next(self._gen)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def close(self):
        self._gen.close()
