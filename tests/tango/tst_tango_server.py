"""The Tango device server against sldsim: one server in file-database mode on a loopback port
serving five devices (four on simulators of their own, one on a missing port), read and
commanded by PyTango clients; and one server without a database."""

import argparse
import json
import os
import shutil
import subprocess
import sys
import tempfile
import threading
import time
import unittest

try:
    import tango
except ImportError:
    print("SKIP: %s has no tango module (python3-tango); Tango tests not run" % sys.executable)
    sys.exit(77)

from tango_rig import Server, Sim, wait_for

ENABLED, TEMP_GOOD, TEC_ERROR, SLD_ON, SLD_ERROR = 0x01, 0x04, 0x08, 0x20, 0x80
# The power-on delay: long enough for a client to see MOVING, longer where a sanitizer slows the
# server's event pushing (the ThreadSanitizer run sets it).
DELAY_MS = int(os.environ.get("TERVALONIQUE_TEST_POWER_ON_DELAY_MS", "400"))
# A delay no client call on a loaded machine comes near: for tests that act while it runs.
SLOW_DELAY_MS = max(3000, 2 * DELAY_MS)
ARGS = None


def bits(byte, n):
    return [bool(byte & (1 << i)) for i in range(n)]


def reason(call, *args):
    """The DevFailed reason a command is refused with, or None when it succeeds."""
    try:
        call(*args)
    except tango.DevFailed as e:
        return e.args[0].reason
    return None


class TangoServerTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="tvsims")
        link = lambda name: os.path.join(cls.dir, name)
        settle = ("--settle", "0")
        cls.sims = {
            "two": Sim(ARGS.sim, link("two"), "--type", "KTX-D", *settle),
            "four": Sim(ARGS.sim, link("four"), "--type", "KTX-Q", "--serial", "654321",
                         *settle),
            "ro": Sim(ARGS.sim, link("ro"), "--type", "KTX-S", *settle),
            "hang": Sim(ARGS.sim, link("hang"), "--type", "KTX-D", *settle),
            "slow": Sim(ARGS.sim, link("slow"), "--type", "KTX-Q", *settle),
            "plug": Sim(ARGS.sim, link("plug"), "--type", "KTX-D", *settle),
        }
        common = {"PollingPeriod": 50, "PowerOnDelay": DELAY_MS}
        devices = {"test/sld/" + k: dict(common, Port=link(k)) for k in cls.sims}
        devices["test/sld/ro"]["ReadOnly"] = "true"
        devices["test/sld/slow"]["PowerOnDelay"] = SLOW_DELAY_MS
        devices["test/sld/plug"]["PowerOnDelay"] = SLOW_DELAY_MS
        # These tests take the device back by Init themselves.
        devices["test/sld/hang"]["AutoReconnect"] = "false"
        devices["test/sld/noport"] = dict(common, Port=link("missing"))
        cls.server = Server(ARGS.server, "test", devices,
                            env={"TERVALONIQUE_SELFTEST_TIMING": "100,600,20"})
        cls.dev = {k: cls.server.proxy("test/sld/" + k) for k in list(cls.sims) + ["noport"]}

    @classmethod
    def tearDownClass(cls):
        code = cls.server.stop()
        for s in cls.sims.values():
            s.stop()
        shutil.rmtree(cls.dir, ignore_errors=True)
        if code != 0:
            raise AssertionError("the device server ended with %d" % code)

    def ready(self, name):
        """The device under computer control, every SLD off, every channel enabled."""
        d, sim = self.dev[name], self.sims[name]
        sim.command("faults off")
        wait_for(lambda: d.state() in (tango.DevState.ON, tango.DevState.STANDBY), 10, "ON")
        d.Remote()
        d.SwitchOff(0)
        for n in range(1, d.ChannelCount + 1):
            d.SetSwitch([n, 1])
        wait_for(lambda: d.state() == tango.DevState.ON and all(d.TemperatureGood), 10, "ON")
        return d, sim

    def matches(self, d, sim):
        """Every attribute against what the simulator holds (settled TECs, factory set points)."""
        s = sim.state()
        n = len(s["channels"])
        on = [bool(b & SLD_ON) for b in s["channels"]]
        cur = s["current"]
        en = [bool(b & ENABLED) for b in s["channels"]]
        # The simulator's physics with settled TECs: a disabled channel's TEC is off at ambient
        # (10000 Ohm); 1 uA photodiode current per mA; TEC 0.50 A + 1 mA per mA of SLD current.
        expected = {
            "ChannelCount": n, "Remote": s["mode"] == "U",
            "Interlock": s["output"] == "disabled",
            "Switches": bits(s["switches"], 8),
            "SLDOn": on,
            "TemperatureGood": [bool(b & TEMP_GOOD) for b in s["channels"]],
            "TECError": [bool(b & TEC_ERROR) for b in s["channels"]],
            "SLDError": [bool(b & SLD_ERROR) for b in s["channels"]],
            "ISet": [150.0] * n, "IReal": cur, "IPDReal": cur,
            "TReal": [12000.0 if e else 10000.0 for e in en],
            "ITEC": [round(0.5 + c / 1000, 2) if e else 0.0 for c, e in zip(cur, en)],
            "OutputPower": round(sum(c / 10 for c in cur), 1),
            "HeatSinkTemperature": 25 + 2 * sum(on),
        }
        got = {}
        for a in d.read_attributes(list(expected)):
            v = a.value.tolist() if hasattr(a.value, "tolist") else a.value
            got[a.name] = [round(x, 2) if isinstance(x, float) else x for x in v] \
                if isinstance(v, list) else v
        got["OutputPower"] = round(got["OutputPower"], 1)
        return got == expected or (got, expected)

    def check_matches(self, d, sim):
        try:
            wait_for(lambda: self.matches(d, sim) is True, 5, "attributes = simulator")
        except AssertionError:
            got, expected = self.matches(d, sim)
            self.assertEqual(got, expected)

    def test_attributes_follow_the_simulator(self):
        for name, dtype, serial in (("two", "KTX-D", "123456"), ("four", "KTX-Q", "654321")):
            with self.subTest(name):
                d, sim = self.ready(name)
                self.assertEqual((d.DeviceType, d.SerialNumber, d.FirmwareVersion),
                                 (dtype, serial, "1.4"))
                self.assertEqual(list(d.SwitchNames)[3:6],
                                 ["SLD4 ENABLE", "INTERLOCK", "REMOTE CONTROL"])
                self.check_matches(d, sim)
                everything = d.read_attributes(d.get_attribute_list())
                self.assertEqual([a.name for a in everything if a.has_failed], [])
                d.SwitchOn(0)
                wait_for(lambda: d.state() == tango.DevState.ON, 5, "the power-on delay")
                self.assertTrue(all(b & SLD_ON for b in sim.state()["channels"]))
                self.check_matches(d, sim)
                d.SwitchOff(0)
                d.SetSwitch([2, 0])
                self.check_matches(d, sim)
                d.SetSwitch([2, 1])
                cfg = {c.name: c for c in d.get_attribute_config_ex(
                    ["IReal", "ITEC", "HeatSinkTemperature", "OutputPower", "TReal"])}
                self.assertEqual(cfg["IReal"].unit, "mA")
                self.assertEqual(cfg["TReal"].unit, "ohm")  # a unit Taurus parses
                self.assertEqual(cfg["OutputPower"].format, "%6.1f")
                self.assertEqual(cfg["ITEC"].alarms.max_alarm, "2.5")
                self.assertEqual(cfg["HeatSinkTemperature"].alarms.max_alarm, "45")

    def test_commands_and_their_effect(self):
        # The long delay: the checks made while it runs never race its end.
        d, sim = self.ready("slow")
        ch = lambda: [bool(b & SLD_ON) for b in sim.state()["channels"]]

        d.Local()
        self.assertEqual(sim.state()["mode"], "L")
        wait_for(lambda: d.state() == tango.DevState.STANDBY, 5, "STANDBY")
        self.assertFalse(d.read_attribute("Remote").value)
        self.assertEqual(reason(d.SwitchOn, 1), "LocalControl")
        self.assertIn("Run Remote", d.status())
        d.Remote()
        self.assertEqual(sim.state()["mode"], "U")

        # Power-on delay while every SLD is off: MOVING, then on.
        d.SwitchOn(2)
        self.assertEqual(d.state(), tango.DevState.MOVING)
        self.assertEqual(ch(), [False] * 4)
        self.assertEqual(reason(d.SwitchOn, 3), "PowerOnPending")
        wait_for(lambda: d.state() == tango.DevState.ON, SLOW_DELAY_MS / 1000 + 5,
                 "the delay to end")
        self.assertEqual(ch(), [False, True, False, False])
        # "UC n" toggles: an SLD that is on is not switched again; no delay while one is on.
        d.SwitchOn(2)
        d.SwitchOn(3)
        self.assertEqual(ch(), [False, True, True, False])
        d.SwitchOff(3)
        d.SwitchOff(3)
        self.assertEqual(ch(), [False, True, False, False])
        self.assertEqual(reason(d.SetSwitch, [1, 0]), "SLDsOn")
        self.assertEqual(reason(d.StoreSwitches), "SLDsOn")
        d.SwitchOff(0)
        self.assertEqual(ch(), [False] * 4)

        # SwitchOff during the delay cancels the switching.
        started = time.monotonic()
        d.SwitchOn(1)
        self.assertEqual(d.state(), tango.DevState.MOVING)
        d.SwitchOff(1)
        self.assertEqual(d.state(), tango.DevState.ON)
        self.assertIn("Last action: SwitchOn(1) cancelled by SwitchOff(1).", d.status())
        self.past_the_delay(started)  # nothing may happen once the delay would have ended
        self.assertEqual(ch(), [False] * 4)

        # Switches: set only when different, a disabled channel cannot switch on, storing.
        d.SetSwitch([2, 0])
        d.SetSwitch([2, 0])
        self.assertEqual(sim.state()["switches"] & 0x02, 0)
        wait_for(lambda: not d.Switches[1], 5, "Switches")
        self.assertEqual(reason(d.SwitchOn, 2), "ChannelDisabled")
        d.SetSwitch([2, 1])
        d.SetSwitch([7, 1])
        d.StoreSwitches()
        self.assertEqual(sim.state()["stored"] & 0x40, 0x40)
        d.SetSwitch([7, 0])
        d.StoreSwitches()
        self.assertEqual(sim.state()["stored"], 0x0F)

    def past_the_delay(self, started):
        """Sleeps until the slow device's delay, started at `started`, would have ended."""
        time.sleep(max(0.0, started + SLOW_DELAY_MS / 1000 + 0.5 - time.monotonic()))

    def test_local_cancels_a_pending_switch_on(self):
        # Local during MOVING: the switching is cancelled, the instrument goes to the front
        # panel with every SLD off, and none goes on later, nor once Remote takes it back.
        d, sim = self.ready("slow")
        ch = lambda: [bool(b & SLD_ON) for b in sim.state()["channels"]]
        started = time.monotonic()
        d.SwitchOn(2)
        self.assertEqual(d.state(), tango.DevState.MOVING)
        d.Local()
        self.assertEqual(sim.state()["mode"], "L")
        self.assertEqual(d.state(), tango.DevState.STANDBY)
        cancelled = "\nLast action: SwitchOn(2) cancelled by Local."
        self.assertTrue(d.status().endswith(cancelled), d.status())
        self.past_the_delay(started)
        self.assertEqual(ch(), [False] * 4)
        self.assertEqual(d.state(), tango.DevState.STANDBY)
        self.assertTrue(d.status().endswith(cancelled), d.status())
        self.assertEqual(list(d.SLDOn), [False] * 4)
        d.Remote()
        remote = time.time()
        wait_for(lambda: d.state() == tango.DevState.ON, 5, "ON")
        # Refreshes have run since (a switching still due would have gone out with the first).
        wait_for(lambda: d.read_attribute("SLDOn").time.totime() > remote + 0.5, 10,
                 "a refresh after Remote")
        self.assertEqual(ch(), [False] * 4)
        self.assertEqual(list(d.SLDOn), [False] * 4)

    def test_bad_arguments(self):
        d, _ = self.ready("four")
        cases = [(d.SwitchOn, 5), (d.SwitchOn, -1), (d.SwitchOff, 9), (d.SetSwitch, [0, 1]),
                 (d.SetSwitch, [9, 1]), (d.SetSwitch, [8, 1]), (d.SetSwitch, [1, 2]),
                 (d.SetSwitch, [1]), (d.SetSwitch, [1, 1, 1])]
        for call, arg in cases:
            with self.subTest(call=call.__name__ if hasattr(call, "__name__") else "", arg=arg):
                self.assertEqual(reason(call, arg), "BadArgument")
        d2, _ = self.ready("two")
        self.assertEqual(reason(d2.SwitchOn, 3), "BadArgument")
        self.assertEqual(reason(d2.SetSwitch, [3, 1]), "BadArgument")
        self.assertEqual(d.state(), tango.DevState.ON)

    def test_audit_records(self):
        """Each command is in the audit log beside the server, with the client that gave it."""
        d, _ = self.ready("two")
        path = os.path.join(os.path.dirname(os.path.abspath(ARGS.server)), "audit.jsonl")
        mark = os.path.getsize(path) if os.path.exists(path) else 0
        self.assertEqual(reason(d.SwitchOn, 3), "BadArgument")
        d.SetSwitch([5, 0])
        d.SetSwitch([5, 1])
        records = []
        with open(path, "rb") as f:
            f.seek(mark)
            for line in f.read().splitlines():
                r = json.loads(line)
                if r["pid"] == self.server.proc.pid and r["operation"] in ("sld_on", "switch"):
                    records.append(r)
        self.assertEqual([(r["operation"], r["result"], r.get("reason")) for r in records],
                         [("sld_on", "refused", "BadArgument"), ("switch", "done", None),
                          ("switch", "done", None)])
        for r in records:
            self.assertEqual(r["front_end"], "tango")
            self.assertTrue(r.get("client_host"), r)
        self.assertEqual(records[1]["arguments"], {"number": 5, "name": "INTERLOCK", "on": False})

    def test_events_when_an_sld_is_switched(self):
        d, _ = self.ready("two")
        got = []
        cb = lambda ev: got.append((ev.attr_name.split("/")[-1].split("#")[0].lower(),
                                    None if ev.err else ev.attr_value.value))
        ids = [d.subscribe_event("SLDOn", tango.EventType.CHANGE_EVENT, cb),
               d.subscribe_event("State", tango.EventType.CHANGE_EVENT, cb),
               d.subscribe_event("IReal", tango.EventType.ARCHIVE_EVENT, cb)]
        try:
            d.SwitchOn(1)
            seen = lambda name, pred: any(n == name and v is not None and pred(v)
                                          for n, v in got)
            wait_for(lambda: seen("state", lambda v: v == tango.DevState.MOVING), 5, "MOVING")
            wait_for(lambda: seen("sldon", lambda v: list(v) == [True, False]), 5, "SLDOn")
            wait_for(lambda: seen("ireal", lambda v: list(v) == [150.0, 0.0]), 5, "IReal")
            d.SwitchOff(0)
            wait_for(lambda: [v for n, v in got if n == "sldon"][-1].tolist() == [False, False],
                     5, "SLDOn off")
        finally:
            for i in ids:
                d.unsubscribe_event(i)

    def test_state_and_status_events_as_clients_read_them(self):
        d, _ = self.ready("two")
        got = []
        cb = lambda ev: got.append((ev.event, ev.attr_name.split("/")[-1].split("#")[0].lower(),
                                    None if ev.err else ev.attr_value.value))
        ids = [d.subscribe_event(a, t, cb) for a in ("State", "Status")
               for t in (tango.EventType.CHANGE_EVENT, tango.EventType.ARCHIVE_EVENT)]
        seen = lambda kind, name, pred: any(k == kind and n == name and v is not None and pred(v)
                                            for k, n, v in got)
        conf = d.get_attribute_config_ex("HeatSinkTemperature")[0]
        try:
            # A value beyond its alarm limit while the instrument's own state stays the same.
            conf.alarms.max_alarm = "20"
            d.set_attribute_config(conf)
            for kind in ("change", "archive"):
                wait_for(lambda: seen(kind, "state", lambda v: v == tango.DevState.ALARM), 10,
                         "State ALARM by " + kind + " event")
                wait_for(lambda: seen(kind, "status", lambda v: "Value too high" in v), 10,
                         "Status with the alarm by " + kind + " event")
            conf.alarms.max_alarm = "45"
            d.set_attribute_config(conf)
            del got[:]
            wait_for(lambda: seen("change", "state", lambda v: v == tango.DevState.ON), 10,
                     "State ON again")

            # MOVING ends with the values read after the switch: a read never shows the SLD on
            # with the current of before.
            d.SwitchOn(1)
            moving, first_on = False, None
            deadline = time.time() + DELAY_MS / 1000 + 10
            while first_on is None and time.time() < deadline:
                state, sld_on, i_real = [a.value for a in
                                         d.read_attributes(["State", "SLDOn", "IReal"])]
                moving = moving or state == tango.DevState.MOVING
                if moving and state == tango.DevState.ON:
                    first_on = (list(sld_on), list(i_real))
            self.assertTrue(moving)
            self.assertEqual(first_on, ([True, False], [150.0, 0.0]))
        finally:
            conf.alarms.max_alarm = "45"
            d.set_attribute_config(conf)
            for i in ids:
                d.unsubscribe_event(i)
            d.SwitchOff(0)

    def test_interlock_tec_and_sld_errors(self):
        d, sim = self.ready("four")
        d.SwitchOn(0)
        wait_for(lambda: all(d.SLDOn), 5, "SLDs on")
        sim.command("fault interlock on")
        wait_for(lambda: d.state() == tango.DevState.ALARM, 5, "ALARM")
        self.assertTrue(d.Interlock)
        self.assertEqual(list(d.SLDOn), [False] * 4)
        self.assertIn("Interlock open", d.status())
        self.assertEqual(reason(d.SwitchOn, 1), "InterlockOpen")
        self.assertEqual(reason(d.SwitchOn, 0), "InterlockOpen")
        self.assertEqual(d.state(), tango.DevState.ALARM)  # not MOVING: nothing is pending
        self.assertEqual(list(d.SLDOn), [False] * 4)
        sim.command("fault interlock off")
        wait_for(lambda: d.state() == tango.DevState.ON, 5, "ON")

        for fault, attr, why in (("tecerror", "TECError", "TEC error on channel 2"),
                                 ("slderror", "SLDError", "SLD error on channel 2")):
            with self.subTest(fault):
                sim.command("fault %s 2" % fault)
                wait_for(lambda: d.state() == tango.DevState.ALARM, 5, "ALARM")
                self.assertEqual(list(d.read_attribute(attr).value), [False, True, False, False])
                self.assertIn(why, d.status())
                self.assertEqual(reason(d.SwitchOn, 2), "TECError" if attr == "TECError"
                                 else "SLDError")
                sim.command("faults off")
                wait_for(lambda: d.state() == tango.DevState.ON, 5, "ON")

    def test_self_test(self):
        d, sim = self.ready("two")
        progress = []
        d.SelfTest()
        self.assertEqual(d.state(), tango.DevState.RUNNING)
        self.assertEqual(reason(d.SwitchOn, 1), "SelfTestRunning")
        self.assertEqual(reason(d.SelfTest), "SelfTestRunning")

        def ended():
            progress.append(d.SelfTestProgress)
            return d.state() != tango.DevState.RUNNING
        wait_for(ended, 60, "the self test")
        self.assertEqual(d.state(), tango.DevState.ON)
        self.assertEqual(d.SelfTestProgress, 100)
        self.assertEqual(progress, sorted(progress))
        report = d.SelfTestReport.split("\n")
        self.assertEqual(report[1], "KTX-D #123456 v. 1.4")
        self.assertIn("Channel 2 temperature stabilized in 0 seconds", report)
        self.assertIn("All SLDs activated", report)
        self.assertIn("Output power 30.0 mW", report)
        self.assertEqual([b & SLD_ON for b in sim.state()["channels"]], [0, 0])
        self.assertEqual(sim.state()["mode"], "U")

    def test_alarm_limits(self):
        d, _ = self.ready("two")
        conf = d.get_attribute_config_ex("HeatSinkTemperature")[0]
        conf.alarms.max_alarm = "20"
        d.set_attribute_config(conf)
        try:
            self.assertEqual(d.state(), tango.DevState.ALARM)
            self.assertEqual(d.read_attributes(["State", "Status", "HeatSinkTemperature"])[0].value,
                             tango.DevState.ALARM)
            self.assertIn("Value too high for Heat-sink temperature", d.status())
        finally:
            conf.alarms.max_alarm = "45"
            d.set_attribute_config(conf)
        self.assertEqual(d.state(), tango.DevState.ON)

    def test_read_only_device(self):
        d, sim = self.dev["ro"], self.sims["ro"]
        wait_for(lambda: d.state() == tango.DevState.STANDBY, 10, "STANDBY")
        self.assertEqual((d.DeviceType, d.ChannelCount), ("KTX-S", 1))
        for call, args in ((d.Remote, ()), (d.Local, ()), (d.SwitchOn, (1,)),
                           (d.SwitchOff, (1,)), (d.SetSwitch, ([1, 0],)),
                           (d.StoreSwitches, ()), (d.SelfTest, ())):
            with self.subTest(call=call.__name__ if hasattr(call, "__name__") else ""):
                self.assertEqual(reason(call, *args), "ReadOnly")
        self.assertEqual(sim.state()["mode"], "L")

        # Two clients re-initialising at once: one Init after the other, the device comes back.
        errors = []

        def init():
            try:
                self.server.proxy("test/sld/ro").Init()
            except tango.DevFailed as e:
                errors.append(e)
        threads = [threading.Thread(target=init) for _ in range(3)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        self.assertEqual(errors, [])
        wait_for(lambda: d.state() == tango.DevState.STANDBY, 10, "STANDBY after Init")
        self.assertEqual(sim.state()["mode"], "L")

    def test_reads_from_many_clients_during_init(self):
        # Each client's reply carries its own values: no read sees another's, none is torn, and
        # Init may run meanwhile (the ThreadSanitizer run checks the server's side).
        name = "test/sld/ro"
        wait_for(lambda: self.dev["ro"].state() == tango.DevState.STANDBY, 10, "STANDBY")
        names = ["DeviceType", "SerialNumber", "ChannelCount", "SwitchNames", "Switches",
                 "TReal", "ISet"]
        expected = {a.name: a.value.tolist() if hasattr(a.value, "tolist") else a.value
                    for a in self.dev["ro"].read_attributes(names)}
        bad, stop = [], threading.Event()

        def reader():
            d = self.server.proxy(name)
            for _ in range(300):
                if stop.is_set():
                    return
                try:
                    got = d.read_attributes(names)
                except tango.DevFailed:
                    continue  # Init is re-creating the device
                for a in got:
                    if a.has_failed or a.quality == tango.AttrQuality.ATTR_INVALID:
                        continue  # read while the device is connecting again
                    v = a.value.tolist() if hasattr(a.value, "tolist") else a.value
                    if a.name in ("DeviceType", "SerialNumber", "ChannelCount", "SwitchNames") \
                            and v != expected[a.name]:
                        bad.append((a.name, v))
        threads = [threading.Thread(target=reader) for _ in range(4)]
        for t in threads:
            t.start()
        try:
            for _ in range(3):
                self.server.proxy(name).Init()
        finally:
            stop.set()
            for t in threads:
                t.join(60)
        self.assertEqual(bad, [])
        wait_for(lambda: self.dev["ro"].state() == tango.DevState.STANDBY, 10, "STANDBY")

    def test_lines_that_are_no_reply_are_a_fault(self):
        # Garbage or device messages in place of every reply keep the line busy but read nothing:
        # once no reply decoded for the bound (about 7 s, as in the windows) the device is in
        # FAULT, its values invalid and stamped with the time they were last read.
        for fault in ("garbage on", "bang instead"):
            with self.subTest(fault):
                d, sim = self.ready("hang")
                sim.command("fault " + fault)
                since = time.time()
                wait_for(lambda: d.state() == tango.DevState.FAULT, 20, "FAULT")
                self.assertRegex(d.status(), r'no valid reply to "[A-Z0-9?]+" since \d\d:\d\d:\d\d')
                for name in ("IReal", "HeatSinkTemperature", "SLDOn"):
                    a = d.read_attribute(name)
                    self.assertEqual(a.quality, tango.AttrQuality.ATTR_INVALID, name)
                    self.assertLess(a.time.totime(), since + 0.5, name)
                sim.command("faults off")
                d.Init()
                wait_for(lambda: d.state() in (tango.DevState.ON, tango.DevState.STANDBY), 20,
                         "back after Init")

    def test_port_that_cannot_be_opened(self):
        d = self.dev["noport"]
        wait_for(lambda: d.state() == tango.DevState.FAULT, 10, "FAULT")
        self.assertIn("Can't open " + os.path.join(self.dir, "missing"), d.status())
        self.assertIn("waiting for the instrument on missing", d.status())
        self.assertEqual(d.read_attribute("IReal").quality, tango.AttrQuality.ATTR_INVALID)
        self.assertEqual(reason(d.Remote), "NotConnected")

    def test_hang_up_then_init(self):
        d, sim = self.ready("hang")
        d.SwitchOn(1)
        wait_for(lambda: d.SLDOn[0], 5, "SLD 1 on")
        sim.command("fault hangup on")
        wait_for(lambda: d.state() == tango.DevState.FAULT, 10, "FAULT")
        self.assertIn("no reply", d.status())
        # Reads are answered from what the device holds, marked invalid; nothing hangs.
        self.assertEqual(d.read_attribute("SLDOn").quality, tango.AttrQuality.ATTR_INVALID)
        self.assertEqual(d.DeviceType, None)
        self.assertEqual(reason(d.SwitchOff, 0), "NotConnected")

        sim.stop()
        self.sims["hang"] = sim = Sim(ARGS.sim, sim.link, "--type", "KTX-D", "--settle", "0")
        d.Init()
        wait_for(lambda: d.state() == tango.DevState.STANDBY, 10, "STANDBY after Init")
        self.assertEqual(d.DeviceType, "KTX-D")

        # Init during a self test ends it, with every SLD off; the device keeps computer control.
        d, sim = self.ready("hang")
        d.SelfTest()
        wait_for(lambda: any(b & SLD_ON for b in sim.state()["channels"]) or
                 d.state() != tango.DevState.RUNNING, 30, "an SLD on in the self test")
        d.Init()
        wait_for(lambda: d.state() == tango.DevState.ON, 10, "ON after Init")
        state = sim.state()
        self.assertEqual([b & SLD_ON for b in state["channels"]], [0, 0])
        self.assertEqual(state["mode"], "U")

    def test_unplugged_and_back(self):
        """A pulled cable: FAULT waiting for the instrument, then back to ON without Init, with
        computer control and nothing switched on, the pending power-on delay cancelled. Another
        instrument plugged in is not taken: FAULT naming both serial numbers until Init."""
        d, sim = self.ready("plug")
        d.SwitchOn(1)
        self.assertEqual(d.state(), tango.DevState.MOVING)
        sim.command("unplug")
        wait_for(lambda: d.state() == tango.DevState.FAULT, 10, "FAULT")
        status = d.status()
        self.assertIn("waiting for the instrument on plug", status)
        self.assertIn("SwitchOn(1) cancelled: the connection was lost", status)
        self.assertEqual(reason(d.Remote), "NotConnected")
        sim.command("received clear")
        sim.command("replug")
        wait_for(lambda: d.state() == tango.DevState.ON, 15, "ON without Init")
        state = sim.state()
        self.assertEqual(state["mode"], "U")
        self.assertEqual([b & SLD_ON for b in state["channels"]], [0, 0])
        self.assertFalse([l for l in sim.command("received").split("\t")[1:]
                          if l.startswith("UC") and l != "UC?"])

        sim.command("unplug")
        wait_for(lambda: d.state() == tango.DevState.FAULT, 10, "FAULT")
        sim.command("replug --serial 777001")
        wait_for(lambda: "777001" in d.status(), 15, "the other instrument named")
        self.assertIn("123456", d.status())
        time.sleep(1.5)  # not taken, not tried again
        self.assertEqual(d.state(), tango.DevState.FAULT)
        d.Init()
        wait_for(lambda: d.state() == tango.DevState.STANDBY, 15, "STANDBY after Init")
        self.assertEqual(d.SerialNumber, "777001")

    def test_init_keeps_computer_control(self):
        """Init reconnects without handing the instrument to the front panel: what was on stays."""
        d, sim = self.ready("two")
        d.SwitchOn(1)
        wait_for(lambda: d.SLDOn[0], 5, "SLD 1 on")
        sim.command("received clear")
        d.Init()
        wait_for(lambda: d.state() == tango.DevState.ON, 10, "ON after Init")
        self.assertNotIn("ML", sim.command("received").split("\t"))
        state = sim.state()
        self.assertEqual(state["mode"], "U")
        self.assertTrue(state["channels"][0] & SLD_ON)
        d.SwitchOff(0)


class SelfTestStopTest(unittest.TestCase):
    """Init, SIGTERM or a lost reply while the self test has an SLD on or checks a module's
    settling: every SLD off, the channel switches as the test found them (0F), the status says
    what was put back. A server of its own per case: SIGTERM ends it."""

    SUMMARY = "Self test stopped. SLDs off, channel switches and control mode restored."

    def run_case(self, stop, settling):
        tmp = tempfile.mkdtemp(prefix="tvsims")
        link = os.path.join(tmp, "sld")
        sim = Sim(ARGS.sim, link, "--type", "KTX-Q", "--settle", "0")
        # Long enough to catch from here: the wait with an SLD on, a module that never settles.
        server = Server(ARGS.server, "stop", {"test/sld/stop": {
            "Port": link, "PollingPeriod": 50, "PowerOnDelay": DELAY_MS,
            "AutoReconnect": "false"}},
            env={"TERVALONIQUE_SELFTEST_TIMING": "100,1500,1500"})
        try:
            d = server.proxy("test/sld/stop")
            wait_for(lambda: d.state() == tango.DevState.STANDBY, 10, "STANDBY")
            d.Remote()
            wait_for(lambda: d.state() == tango.DevState.ON and all(d.TemperatureGood), 10, "ON")
            self.assertEqual(sim.state()["switches"], 0x0F)
            d.SelfTest()
            if settling:
                sim.command("fault nosettle 1")
                wait_for(lambda: sim.state()["switches"] == 0x01, 30, "channel 1's settling")
            else:
                wait_for(lambda: sim.state()["channels"][0] & SLD_ON, 30, "SLD 1 on")
            if stop == "Init":
                d.Init()  # the device keeps computer control
                wait_for(lambda: d.state() == tango.DevState.ON, 20, "ON after Init")
                self.assertIn("Last action: Self test interrupted. " + self.SUMMARY, d.status())
            elif stop == "SIGTERM":
                self.assertEqual(server.stop(), 0)
            else:
                sim.command("fault noreply on")
                lost = "UC?" if settling else "UT"
                # What the simulator left unanswered: a line that crossed just before the fault
                # was set got its reply, and the test would wait for a FAULT that never comes.
                wait_for(lambda: lost in sim.command("unanswered").split("\t")[1:], 10,
                         "the command that gets no reply")
                sim.command("fault noreply off")
                wait_for(lambda: d.state() == tango.DevState.FAULT, 20, "FAULT")
                self.assertIn("no reply to \"%s\" during the self test" % lost, d.status())
                self.assertIn("Last action: Self test stopped: the instrument stopped answering "
                              "at \"%s\". %s" % (lost, self.SUMMARY), d.status())
                self.assertEqual(d.SelfTestReport.split("\n")[-1], self.SUMMARY)
            state = sim.state()
            self.assertEqual([b & SLD_ON for b in state["channels"]], [0] * 4)
            self.assertEqual(state["switches"], 0x0F)
            # The server hands the instrument to the front panel when it stops; an Init and a
            # FAULT device keep it as the test found it.
            self.assertEqual(state["mode"], "L" if stop == "SIGTERM" else "U")
            if stop == "SIGTERM":
                return
            if stop == "lost reply":
                d.Init()  # reconnects, computer control kept
                wait_for(lambda: d.state() == tango.DevState.ON, 20, "ON after Init")
            d.Remote()
            sim.command("faults off")
            wait_for(lambda: d.state() == tango.DevState.ON and all(d.TemperatureGood), 10, "ON")
            # Every channel still enabled: any of them switches on.
            d.SwitchOn(2)
            wait_for(lambda: d.state() == tango.DevState.ON, 5, "the power-on delay")
            self.assertEqual([bool(b & SLD_ON) for b in sim.state()["channels"]],
                             [False, True, False, False])
            d.SwitchOff(0)
        finally:
            code = server.stop()
            sim.stop()
            shutil.rmtree(tmp, ignore_errors=True)
        self.assertEqual(code, 0)

    def test_stops(self):
        for stop in ("Init", "SIGTERM", "lost reply"):
            for settling in (False, True):
                with self.subTest(stop=stop, during="settling check" if settling else "SLD 1 on"):
                    self.run_case(stop, settling)


class SwitchOffOnStopTest(unittest.TestCase):
    """SwitchOffOnStop: the server stopped by SIGTERM switches every SLD off and checks it
    before it hands the instrument back; without it the SLDs stay on."""

    def test_server_stop(self):
        for switch_off in (True, False):
            with self.subTest(switch_off=switch_off):
                tmp = tempfile.mkdtemp(prefix="tvsims")
                link = os.path.join(tmp, "sld")
                sim = Sim(ARGS.sim, link, "--type", "KTX-D", "--settle", "0", "--remote")
                server = Server(ARGS.server, "offonstop", {"test/sld/offonstop": {
                    "Port": link, "PollingPeriod": 50, "PowerOnDelay": 0,
                    "SwitchOffOnStop": "true" if switch_off else "false"}})
                try:
                    d = server.proxy("test/sld/offonstop")
                    wait_for(lambda: d.state() == tango.DevState.ON, 10, "ON")
                    d.SwitchOn(0)
                    wait_for(lambda: all(d.SLDOn), 5, "every SLD on")
                    sim.command("received clear")
                    self.assertEqual(server.stop(), 0)
                    state = sim.state()
                    self.assertEqual(state["mode"], "L")
                    self.assertEqual([bool(b & SLD_ON) for b in state["channels"]],
                                     [not switch_off] * 2)
                    received = sim.command("received").split("\t")[1:]
                    if switch_off:  # off and checked before the hand-back
                        self.assertEqual(received[-4:], ["UC?", "UC9", "UC?", "ML"])
                finally:
                    server.stop()
                    sim.stop()
                    shutil.rmtree(tmp, ignore_errors=True)


class PropertyFaultTest(unittest.TestCase):
    """Properties that do not parse or are out of range: the device stays in FAULT, its Status
    names each bad property with its value, and commands are refused. One server holds every
    case as a device of its own; the limits themselves are accepted."""

    NOT_VALID = "The device's properties are not valid: "
    # name: (properties, what Status says after NOT_VALID; None: the values are valid)
    CASES = {
        "poll-text": ({"PollingPeriod": "abc"},
                      'the PollingPeriod property must be 10 to 60000 ms, not "abc"'),
        "poll-short": ({"PollingPeriod": "9"},
                       'the PollingPeriod property must be 10 to 60000 ms, not "9"'),
        "poll-long": ({"PollingPeriod": "60001"},
                      'the PollingPeriod property must be 10 to 60000 ms, not "60001"'),
        "delay-negative": ({"PowerOnDelay": "-1"},
                           'the PowerOnDelay property must be 0 to 600000 ms, not "-1"'),
        "delay-fraction": ({"PowerOnDelay": "2.5"},
                           'the PowerOnDelay property must be 0 to 600000 ms, not "2.5"'),
        "delay-long": ({"PowerOnDelay": "600001"},
                       'the PowerOnDelay property must be 0 to 600000 ms, not "600001"'),
        "read-only": ({"ReadOnly": "maybe"},
                      'the ReadOnly property must be true or false, not "maybe"'),
        "switch-off": ({"SwitchOffOnStop": "sometimes"},
                       'the SwitchOffOnStop property must be true or false, not "sometimes"'),
        "reconnect": ({"AutoReconnect": "often"},
                      'the AutoReconnect property must be true or false, not "often"'),
        "long-loss": ({"LongLoss": "-5"},
                      'the LongLoss property must be 0 to 86400000 ms, not "-5"'),
        "share-group": ({"ShareGroup": "no-such-group-here"},
                        'the ShareGroup property names no group of this system: '
                        '"no-such-group-here"'),
        "two-bad": ({"PollingPeriod": "0", "PowerOnDelay": "x"},
                    'the PowerOnDelay property must be 0 to 600000 ms, not "x"; the '
                    'PollingPeriod property must be 10 to 60000 ms, not "0"'),
        "no-port": ({"Port": None}, "the Port property is not set"),
        "limits": ({"PollingPeriod": "10", "PowerOnDelay": "0", "ReadOnly": "no",
                    "SwitchOffOnStop": "true"}, None),
    }

    def check_fault(self, d, text):
        wait_for(lambda: d.state() == tango.DevState.FAULT, 10, "FAULT")
        self.assertIn(self.NOT_VALID + text + ". Correct the property", d.status())
        self.assertEqual(reason(d.Remote), "NotConnected")
        self.assertEqual(reason(d.SwitchOn, 1), "NotConnected")
        self.assertEqual(d.read_attribute("SLDOn").quality, tango.AttrQuality.ATTR_INVALID)

    def test_bad_properties(self):
        tmp = tempfile.mkdtemp(prefix="tvsims")
        link = os.path.join(tmp, "sld")
        sim = Sim(ARGS.sim, link, "--type", "KTX-D", "--settle", "0")
        devices = {}
        for name, (props, text) in self.CASES.items():
            # A bad case's port does not exist: were its property taken, the fault would be
            # another one.
            port = link if text is None else os.path.join(tmp, "missing")
            devices["test/props/" + name] = {k: v for k, v in dict({"Port": port}, **props)
                                             .items() if v is not None}
        server = Server(ARGS.server, "props", devices)
        try:
            for name, (_, text) in self.CASES.items():
                with self.subTest(name):
                    d = server.proxy("test/props/" + name)
                    if text is not None:
                        self.check_fault(d, text)
            # The limits: a polling period of 10 ms, no power-on delay (an SLD switches on at
            # once, without MOVING).
            d = server.proxy("test/props/limits")
            wait_for(lambda: d.state() == tango.DevState.STANDBY, 10, "STANDBY")
            d.Remote()
            d.SwitchOn(1)
            self.assertEqual(d.state(), tango.DevState.ON)
            self.assertTrue(sim.state()["channels"][0] & SLD_ON)
            d.SwitchOff(0)
        finally:
            code = server.stop()
            sim.stop()
            shutil.rmtree(tmp, ignore_errors=True)
        self.assertEqual(code, 0)

    def test_bad_property_without_database(self):
        # The command line's --NAME=VALUE takes the place of the database.
        tmp = tempfile.mkdtemp(prefix="tvsims")
        server = Server(ARGS.server, "nodbprops", {"test/sld/1": {
            "Port": os.path.join(tmp, "missing"), "PowerOnDelay": "-5"}}, nodb=True)
        try:
            d = server.proxy("test/sld/1")
            self.check_fault(d, 'the PowerOnDelay property must be 0 to 600000 ms, not "-5"')
            self.assertIn("must be restarted with the corrected option", d.status())
        finally:
            code = server.stop()
            shutil.rmtree(tmp, ignore_errors=True)
        self.assertEqual(code, 0)


class SharingTest(unittest.TestCase):
    """The device serves its session: sldctl works on the instrument the server holds, through
    its socket, and the device shows what sldctl changed."""

    def test_sldctl_through_the_server(self):
        tmp = tempfile.mkdtemp(prefix="tvsims")
        link = os.path.join(tmp, "sld")
        sim = Sim(ARGS.sim, link, "--type", "KTX-Q", "--settle", "0", "--local")
        server = Server(ARGS.server, "share", {"test/sld/1": {"Port": link, "PollingPeriod": 50,
                                                              "PowerOnDelay": 0}}, nodb=True)

        def sldctl(*args):
            return subprocess.run([ARGS.sldctl, *args, "--port", link], capture_output=True,
                                  text=True, timeout=60)
        try:
            d = server.proxy("test/sld/1")
            wait_for(lambda: d.state() == tango.DevState.STANDBY, 10, "STANDBY")
            # The port is the server's: only its socket reaches the instrument.
            self.assertEqual(sldctl("status", "--direct").returncode, 3)
            wait_for(lambda: sldctl("status").returncode == 0, 10, "served")
            status = json.loads(sldctl("status", "--json").stdout)
            self.assertEqual(status["control"], "local")
            self.assertEqual(len(status["channels"]), 4)
            run = sldctl("sld", "2", "on", "--delay", "0", "--stay-remote")
            self.assertEqual(run.returncode, 0, run.stderr)
            wait_for(lambda: list(d.SLDOn) == [False, True, False, False], 10, "SLD 2 on")
            self.assertEqual(d.state(), tango.DevState.ON)
            # A refusal by the shared rules, as the device would refuse it.
            sim.command("fault interlock on")
            wait_for(lambda: d.Interlock, 10, "interlock open")
            run = sldctl("sld", "1", "on", "--delay", "0")
            self.assertEqual(run.returncode, 1)
            self.assertIn("interlock", run.stderr.lower())
            self.assertFalse(d.SLDOn[0])
            sim.command("fault interlock off")
        finally:
            self.assertEqual(server.stop(), 0)
            sim.stop()
            shutil.rmtree(tmp, ignore_errors=True)


class NoDatabaseTest(unittest.TestCase):
    """-nodb: properties from the command line; attribute properties cannot be stored, and a
    client that tries is refused instead of crashing the server."""

    def test_without_database(self):
        link = os.path.join(tempfile.mkdtemp(prefix="tvsims"), "sld")
        sim = Sim(ARGS.sim, link, "--type", "KTX-D", "--settle", "0", "--remote")
        server = Server(ARGS.server, "nodb", {"test/sld/1": {"Port": link,
                                                             "PollingPeriod": 50}}, nodb=True)
        try:
            d = server.proxy("test/sld/1")
            wait_for(lambda: d.state() == tango.DevState.ON, 10, "ON")
            self.assertEqual(d.ChannelCount, 2)
            conf = d.get_attribute_config_ex("ITEC")[0]
            conf.alarms.max_alarm = "1"
            self.assertEqual(reason(d.set_attribute_config, conf), "NoDatabase")
            self.assertEqual(d.state(), tango.DevState.ON)
        finally:
            self.assertEqual(server.stop(), 0)
            sim.stop()
            shutil.rmtree(os.path.dirname(link), ignore_errors=True)


if __name__ == "__main__":
    p = argparse.ArgumentParser()
    p.add_argument("--server", required=True)
    p.add_argument("--sim", required=True)
    p.add_argument("--sldctl", required=True)
    ARGS, rest = p.parse_known_args()
    # Holders' sockets go to a folder of this run's own.
    os.environ["XDG_RUNTIME_DIR"] = tempfile.mkdtemp(prefix="tvrun")
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)
