"""The instrument as the holder last saw it: its snapshot as dataclasses."""

from dataclasses import dataclass, field
from datetime import datetime
from typing import List, Optional, Tuple


def _time(text):
    """An ISO 8601 time, or None for null or an empty text."""
    return datetime.fromisoformat(text) if text else None


def _number(value):
    return None if value is None else float(value)


@dataclass(frozen=True)
class Instrument:
    """What identifies an instrument: its type ("SLD-4"), serial number, firmware version and
    channel count."""

    type: str
    serial: str
    version: str
    channels: int

    @classmethod
    def from_dict(cls, d):
        return cls(type=d.get("type", ""), serial=d.get("serial", ""),
                   version=d.get("version", ""), channels=int(d.get("channels") or 0))


@dataclass(frozen=True)
class Channel:
    """One SLD channel; currents in mA (photodiode in uA, TEC in A), the thermistor in Ohm;
    None where a value was not read."""

    number: int
    enabled: bool
    sld_on: bool
    temp_good: bool
    sld_error: bool
    tec_error: bool
    limit: bool
    acc_mode: bool
    i_set_ma: Optional[float]
    i_real_ma: Optional[float]
    t_real_ohm: Optional[float]
    ipd_real_ua: Optional[float]
    itec_a: Optional[float]

    @classmethod
    def from_dict(cls, d):
        return cls(number=int(d["channel"]),
                   enabled=bool(d.get("enabled")), sld_on=bool(d.get("sld_on")),
                   temp_good=bool(d.get("temp_good")), sld_error=bool(d.get("sld_error")),
                   tec_error=bool(d.get("tec_error")), limit=bool(d.get("limit")),
                   acc_mode=bool(d.get("acc_mode")),
                   i_set_ma=_number(d.get("i_set_ma")), i_real_ma=_number(d.get("i_real_ma")),
                   t_real_ohm=_number(d.get("t_real_ohm")),
                   ipd_real_ua=_number(d.get("ipd_real_ua")), itec_a=_number(d.get("itec_a")))


@dataclass(frozen=True)
class Switch:
    """One device switch (1-8) with the name the program shows for it."""

    number: int
    name: str
    on: bool

    @classmethod
    def from_dict(cls, d):
        return cls(number=int(d["number"]), name=d.get("name", ""), on=bool(d.get("on")))


@dataclass(frozen=True)
class SelfTest:
    """The self test: whether it runs, its progress in percent and its report; once it has
    ended, whether it stopped before its end (interrupted, or lost_at names the command whose
    reply did not come), what could not be put back, and the report's closing line."""

    running: bool
    progress: int
    report: str
    stopped: bool = False
    interrupted: bool = False
    lost_at: Optional[str] = None
    not_restored: Tuple[str, ...] = ()
    summary: str = ""

    @classmethod
    def from_dict(cls, d):
        d = d or {}
        return cls(running=bool(d.get("running")), progress=int(d.get("progress") or 0),
                   report=d.get("report") or "", stopped=bool(d.get("stopped")),
                   interrupted=bool(d.get("interrupted")), lost_at=d.get("lost_at"),
                   not_restored=tuple(d.get("not_restored") or ()),
                   summary=d.get("summary") or "")


@dataclass(frozen=True)
class ReadTimes:
    """When each value was last really read from the instrument (None: never); the per-channel
    lists are indexed by channel - 1."""

    identification: Optional[datetime]
    mode: Optional[datetime]
    channel_states: Optional[datetime]
    switches: Optional[datetime]
    temperature: Optional[datetime]
    i_set: List[Optional[datetime]]
    i_real: List[Optional[datetime]]
    t_real: List[Optional[datetime]]
    ipd_real: List[Optional[datetime]]
    itec: List[Optional[datetime]]

    @classmethod
    def from_dict(cls, d):
        d = d or {}
        one = {k: _time(d.get(k)) for k in
               ("identification", "mode", "channel_states", "switches", "temperature")}
        each = {k: [_time(t) for t in d.get(k) or []] for k in
                ("i_set", "i_real", "t_real", "ipd_real", "itec")}
        return cls(**one, **each)


@dataclass(frozen=True)
class Status:
    """One snapshot of the holder's session.

    `link` is "connecting", "connected" or "failed" (then `fault` says why, `waiting` whether
    the holder tries again by itself and `lost_at` when the line was lost). `has_data`: values
    were read since the instrument was identified. `state` and `status` are the state name
    ("STANDBY", ...) and its text. `channel_count` is the instrument's, `channels` its
    channels.
    `pending_switch_on` is the SLD (0: all) whose power-on delay runs, or None.
    `output_power_mw` and `heat_sink_c` are None when not read or not reported. `raw` is the
    snapshot as it came.
    """

    sequence: int
    link: str
    port: str
    fault: str
    waiting: bool
    lost_at: Optional[datetime]
    other_instrument: bool
    state: str
    status: str
    type: str
    serial: str
    version: str
    channel_count: int
    remote: bool
    service_mode: bool
    error_mode: bool
    interlock_open: bool
    output_power_mw: Optional[float]
    heat_sink_c: Optional[float]
    channels: List[Channel]
    switches: List[Switch]
    pending_switch_on: Optional[int]
    self_test: SelfTest
    last_action: str
    has_data: bool
    sample_time: Optional[datetime]
    read_at: ReadTimes
    raw: dict = field(repr=False, compare=False)

    @classmethod
    def from_dict(cls, d):
        pending = d.get("pending_switch_on")
        return cls(
            sequence=int(d.get("sequence") or 0), link=d.get("link", ""),
            port=d.get("port", ""), fault=d.get("fault") or "", waiting=bool(d.get("waiting")),
            lost_at=_time(d.get("lost_at")), other_instrument=bool(d.get("other_instrument")),
            state=d.get("state", ""), status=d.get("status", ""), type=d.get("type") or "",
            serial=d.get("serial") or "", version=d.get("version") or "",
            channel_count=int(d.get("channels") or 0),
            remote=bool(d.get("remote")), service_mode=bool(d.get("service_mode")),
            error_mode=bool(d.get("error_mode")), interlock_open=bool(d.get("interlock_open")),
            output_power_mw=_number(d.get("output_power_mw")),
            heat_sink_c=_number(d.get("heat_sink_c")),
            channels=[Channel.from_dict(c) for c in d.get("channel") or []],
            switches=[Switch.from_dict(s) for s in d.get("switches") or []],
            pending_switch_on=None if pending is None or pending < 0 else int(pending),
            self_test=SelfTest.from_dict(d.get("self_test")),
            last_action=d.get("last_action") or "", has_data=bool(d.get("has_data")),
            sample_time=_time(d.get("sample_time")),
            read_at=ReadTimes.from_dict(d.get("read_at")), raw=d)

    @property
    def ready(self):
        """Whether the holder's session is connected and has read the instrument's values: only
        then does it take operations."""
        return self.link == "connected" and self.has_data

    @property
    def settled(self):
        """Ready, or failed: no longer on the way to the instrument."""
        return self.ready or self.link == "failed"

    @property
    def instrument(self):
        """The instrument that answered, or None while none has."""
        if self.link != "connected" or not self.serial:
            return None
        return Instrument(self.type, self.serial, self.version, self.channel_count)

    def channel(self, number):
        """The channel numbered number (1-4)."""
        for c in self.channels:
            if c.number == number:
                return c
        raise KeyError("no channel %r" % number)

    def switch(self, key):
        """The switch with that number (1-8) or name (any case)."""
        for s in self.switches:
            if s.number == key or (isinstance(key, str) and s.name.lower() == key.lower()):
                return s
        raise KeyError("no switch %r" % key)
