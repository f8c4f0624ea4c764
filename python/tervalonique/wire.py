"""One connection to a holder: JSON lines both ways.

A reader thread takes every line as it comes, so the holder never finds this client behind
(it drops a client once 1 MiB waits for it) while the caller is busy between two samples:
replies are filed by id for the request waiting on them, snapshots go to the feeds that are
open (each keeps the latest ones, oldest dropped first).
"""

import collections
import itertools
import json
import socket
import threading
import time

from .errors import ClosedError, NoReplyError, ProtocolError

PROTOCOL = 1
# Snapshots a feed keeps for a reader that is behind; older ones are dropped.
FEED_LENGTH = 256


class Feed:
    """Snapshots (as dicts) published while it is open, in order."""

    def __init__(self):
        self.items = collections.deque(maxlen=FEED_LENGTH)


class Wire:
    def __init__(self, sock, timeout):
        self._sock = sock
        self._cond = threading.Condition()
        self._send_lock = threading.Lock()
        self._ids = itertools.count(1)
        self._replies = {}
        self._dropped = set()
        self._feeds = []
        self._closed = None
        self._bad_greeting = None
        self._turned_away = None
        self.greeting = None
        self.clients = None
        self._thread = threading.Thread(target=self._read, name="tervalonique-reader",
                                        daemon=True)
        self._thread.start()
        with self._cond:
            self._cond.wait_for(lambda: self.greeting or self._closed, timeout)
        if self.greeting is None:
            why = self._closed
            self.close()
            if self._turned_away is not None:
                raise ProtocolError(self._turned_away.get("reason"),
                                    self._turned_away.get("detail"))
            if self._bad_greeting is not None:
                raise ProtocolError("NoGreeting", "the holder's first line is no greeting: "
                                    + self._bad_greeting)
            if why is None:
                raise NoReplyError("the holder sent no greeting within %g s" % timeout)
            raise ClosedError(why)
        version = self.greeting.get("tervalonique")
        if version != PROTOCOL:
            self.close()
            raise ProtocolError("UnknownProtocol",
                                "the holder speaks protocol %r, this client %d" % (version,
                                                                                 PROTOCOL))
        self.clients = self.greeting.get("clients")

    # --- the reader thread ---
    def _read(self):
        buf = bytearray()
        why = "the holder closed the connection"
        try:
            while True:
                chunk = self._sock.recv(65536)
                if not chunk:
                    break
                buf += chunk
                start = 0
                while (end := buf.find(b"\n", start)) >= 0:
                    self._take(bytes(buf[start:end]))
                    start = end + 1
                del buf[:start]
        except OSError as e:
            why = "the connection to the holder broke: %s" % (e.strerror or e)
        with self._cond:
            if self._closed is None:
                self._closed = why
            self._cond.notify_all()

    def _take(self, line):
        try:
            msg = json.loads(line)
        except ValueError:
            return
        if not isinstance(msg, dict):
            return
        with self._cond:
            if self.greeting is None:
                if "tervalonique" in msg:
                    self.greeting = msg
                elif msg.get("result") == "error":
                    # Turned away before the greeting (TooManyClients).
                    self._turned_away = msg
                    self._closed = "the holder turned this client away"
                else:
                    self._bad_greeting = line[:200].decode(errors="replace")
                    self._closed = "the holder's first line is no greeting"
            elif "event" in msg:
                if msg["event"] == "snapshot" and isinstance(msg.get("snapshot"), dict):
                    for feed in self._feeds:
                        feed.items.append(msg["snapshot"])
                elif msg["event"] == "clients":
                    self.clients = msg.get("count")
            elif "result" in msg:
                key = _key(msg.get("id"))
                if key in self._dropped:
                    self._dropped.discard(key)
                else:
                    self._replies[key] = msg
            self._cond.notify_all()

    # --- requests ---
    def _send(self, msg):
        data = json.dumps(msg, separators=(",", ":")).encode() + b"\n"
        with self._send_lock:
            if self._closed is not None:
                raise ClosedError(self._closed)
            try:
                self._sock.sendall(data)
            except OSError as e:
                raise ClosedError("the connection to the holder broke: %s"
                                  % (e.strerror or e)) from None

    def request(self, op, timeout, **args):
        """Sends one request and returns its reply (a dict) once it has come."""
        rid = next(self._ids)
        with self._cond:
            # A reply without id left from before is nobody's.
            self._replies.pop(None, None)
        self._send({"id": rid, "op": op, **args})
        with self._cond:
            self._cond.wait_for(
                lambda: rid in self._replies or None in self._replies or self._closed, timeout)
            if rid in self._replies:
                return self._replies.pop(rid)
            if None in self._replies:
                # The holder could not read the id: with one request out, it is this one's.
                return self._replies.pop(None)
            if self._closed is not None:
                raise ClosedError(self._closed)
            self._dropped.add(rid)
        raise NoReplyError("no reply to \"%s\" within %g s" % (op, timeout))

    def post(self, op, **args):
        """Sends a request whose reply nobody waits for (safe where a request cannot wait, such
        as while a generator is being finalised)."""
        rid = next(self._ids)
        with self._cond:
            self._dropped.add(rid)
        self._send({"id": rid, "op": op, **args})

    # --- feeds ---
    def open_feed(self, timeout):
        """A feed of every snapshot from now on; the first open feed subscribes."""
        feed = Feed()
        with self._cond:
            self._feeds.append(feed)
            first = len(self._feeds) == 1
        if first:
            try:
                reply = self.request("subscribe", timeout)
            except BaseException:
                self.close_feed(feed, unsubscribe=False)
                raise
            if reply.get("result") != "done":
                self.close_feed(feed, unsubscribe=False)
                raise ProtocolError(reply.get("reason"), reply.get("detail"))
        return feed

    def close_feed(self, feed, unsubscribe=True):
        """Closes a feed; the last one unsubscribes, without waiting for the reply."""
        with self._cond:
            if feed not in self._feeds:
                return
            self._feeds.remove(feed)
            last = not self._feeds
        if last and unsubscribe and self._closed is None:
            try:
                self.post("unsubscribe")
            except ClosedError:
                pass

    def next_snapshot(self, feed, deadline):
        """The feed's next snapshot, waiting until deadline (time.monotonic(); None: no limit);
        None when none came by then."""
        with self._cond:
            while not feed.items:
                if self._closed is not None:
                    raise ClosedError(self._closed)
                left = None if deadline is None else deadline - time.monotonic()
                if left is not None and left <= 0:
                    return None
                self._cond.wait(left)
            return feed.items.popleft()

    # --- the end ---
    @property
    def closed(self):
        return self._closed is not None

    def close(self):
        with self._cond:
            if self._closed is None:
                self._closed = "the connection is closed"
            self._cond.notify_all()
        try:
            self._sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        if self._thread is not threading.current_thread():
            self._thread.join(5)
        self._sock.close()


def _key(rid):
    """A reply's id as a dict key: ours are whole numbers; null stays None."""
    if rid is None or (isinstance(rid, int) and not isinstance(rid, bool)):
        return rid
    return json.dumps(rid)
