"""The Python client against real holders ("sldctl serve", started by connect() itself or by
hand) of sldsim's pseudo-terminals."""

import os
import signal
import stat

import pytest

import tervalonique
from conftest import alive, wait_for

SLD_ON = 0x20


def port_of(sim, kind):
    """The simulator's port named as a person might: its link or its pseudo-terminal."""
    return {"link": sim.link, "pty": sim.pty}[kind]


@pytest.mark.parametrize("kind", ["link", "pty"])
def test_connect_starts_a_holder_that_leaves_after_the_last_client(sim, kind):
    path = tervalonique.socket_path(port_of(sim, kind))
    # A link and its port share one socket, named after the pseudo-terminal.
    assert os.path.basename(path) == sim.pty[len("/dev/"):].replace("/", "-") + ".sock"
    assert not os.path.exists(path)
    with tervalonique.connect(port_of(sim, kind)) as first:
        assert first.started_holder
        assert first.socket_path == path
        assert first.holder["program"] == "sldctl"
        pid = first.holder["pid"]
        assert alive(pid)
        assert stat.S_IMODE(os.stat(os.path.dirname(path)).st_mode) == 0o700
        # The other name of the port reaches the same holder.
        other = port_of(sim, "pty" if kind == "link" else "link")
        with tervalonique.connect(other) as second:
            assert not second.started_holder
            assert second.holder["pid"] == pid
            assert second.clients == 2
        assert first.status().ready  # connect() waited for the first values
        assert alive(pid)
    wait_for(lambda: not alive(pid), what="the holder to end")
    assert not os.path.exists(path)
    # The port is free again: the next connect() starts a holder of its own.
    with tervalonique.connect(sim.link) as again:
        assert again.started_holder
        assert again.holder["pid"] != pid
        assert again.identify().serial


@pytest.mark.parametrize("held_by, asked_by", [("link", "pty"), ("pty", "link")])
def test_connect_to_a_running_holder(sim, serve, held_by, asked_by):
    holder = serve(port_of(sim, held_by))
    for _ in range(2):
        with tervalonique.connect(port_of(sim, asked_by), start=False) as src:
            assert not src.started_holder
            assert src.holder["pid"] == holder.proc.pid
            assert src.identify().serial
    # A holder not started with --until-idle stays.
    assert holder.proc.poll() is None


def test_a_socket_left_by_a_killed_holder_is_replaced(sim, serve):
    holder = serve(sim.link)
    holder.stop(signal.SIGKILL)
    assert os.path.exists(holder.path)
    with tervalonique.connect(sim.link) as src:
        assert src.started_holder
        assert src.identify().serial


def failing_sldctl(tmp_path):
    script = tmp_path / "sldctl"
    script.write_text("#!/bin/sh\necho 'sldctl: cannot open the port: Device or resource busy' "
                      ">&2\nexit 3\n")
    script.chmod(0o755)
    return str(script)


@pytest.mark.parametrize("program, start, expected", [
    ("failing", True, "Device or resource busy"),
    ("missing", True, "sldctl is not on PATH"),
    ("failing", False, "nobody serves"),
])
def test_not_served(sim, monkeypatch, tmp_path, program, start, expected):
    if program == "failing":
        monkeypatch.setenv("TERVALONIQUE_SLDCTL", failing_sldctl(tmp_path))
    else:
        monkeypatch.delenv("TERVALONIQUE_SLDCTL")
        monkeypatch.setenv("PATH", str(tmp_path))
    with pytest.raises(tervalonique.NotServedError) as e:
        tervalonique.connect(sim.link, start=start)
    assert expected in str(e.value)
    assert isinstance(e.value, ConnectionError)


def test_identify_and_status(make_sim):
    sim = make_sim("--type", "KTX-Q", "--serial", "654321")
    with tervalonique.connect(sim.link) as src:
        assert src.greeting["tervalonique"] == 1
        inst = src.identify()
        assert (inst.type, inst.serial, inst.channels) == ("KTX-Q", "654321", 4)
        assert inst.version
        st = src.status()
        assert isinstance(st, tervalonique.Status)
        assert (st.link, st.fault, st.waiting, st.other_instrument) == ("connected", "", False,
                                                                        False)
        assert st.instrument == inst
        # The port as the holder was given it.
        assert st.port == src.port == sim.link
        assert not st.remote and not st.service_mode and not st.error_mode
        assert not st.interlock_open
        assert st.pending_switch_on is None
        assert st.self_test == tervalonique.SelfTest(False, 0, "")
        assert isinstance(st.sequence, int)
        assert st.sample_time.tzinfo is not None
        assert st.read_at.identification <= st.sample_time
        # Every channel as sldsim holds it: enabled, TEC settled, SLD off.
        sim_channels = sim.state()["channels"]
        assert [c.number for c in st.channels] == [1, 2, 3, 4]
        for c, byte in zip(st.channels, sim_channels):
            assert (c.enabled, c.temp_good, c.sld_on) == (bool(byte & 1), bool(byte & 4), False)
            assert c.i_set_ma == pytest.approx(150.0)
        assert [s.number for s in st.switches] == list(range(1, 9))
        assert st.switch("interlock") is st.switch(st.switch("INTERLOCK").number)
        # The fields every snapshot carries.
        assert {"sequence", "link", "port", "fault", "waiting", "other_instrument", "state",
                "status", "type", "serial", "version", "channels", "remote", "service_mode",
                "error_mode", "interlock_open", "output_power_mw", "heat_sink_c", "channel",
                "switches", "pending_switch_on", "self_test", "last_action", "sample_time",
                "read_at"} <= set(st.raw)


def test_remote_then_sld_on_and_off(sim):
    with tervalonique.connect(sim.link) as src:
        src.identify()
        src.remote()
        assert src.status().remote
        assert src.sld(1).on()  # the power-on delay runs
        st = wait_for(lambda: (s := src.status()).channel(1).sld_on and s, what="SLD 1 on")
        assert not st.channel(2).sld_on and st.pending_switch_on is None
        assert sim.state()["channels"][0] & SLD_ON
        src.sld(0).off()
        wait_for(lambda: not any(c.sld_on for c in src.status().channels), what="SLDs off")
        assert not sim.state()["channels"][0] & SLD_ON


def test_switches_by_name_and_number_and_stored(sim):
    with tervalonique.connect(sim.link) as src:
        src.identify()
        src.remote()
        src.switch("sld2 enable", False)
        st = wait_for(lambda: not (s := src.status()).switch(2).on and s, what="switch 2 off")
        assert st.switch("SLD2 ENABLE").on is False and st.switch(1).on
        assert sim.state()["switches"] & 0x02 == 0
        src.store_switches()
        assert sim.state()["stored"] == sim.state()["switches"]
        src.switch(2, True)
        wait_for(lambda: src.status().switch(2).on, what="switch 2 on")
        assert sim.state()["switches"] & 0x02


@pytest.mark.parametrize("line, reply", [
    ("I", "I:KTX-D:14:123456"),  # the line end is not part of the reply
    ("XYZ", "!Unknown command"),  # the instrument's refusal is a reply like any other
])
def test_send(sim, line, reply):
    with tervalonique.connect(sim.link) as src:
        src.identify()
        assert src.send(line) == reply


def test_read_serves_queries_only(sim):
    with tervalonique.connect(sim.link) as src:
        src.identify()
        ident, states = src.read("I", "UC?", max_age=0)
        assert ident == "I:KTX-D:14:123456"
        assert states == src.send("UC?")
        with pytest.raises(tervalonique.ProtocolError) as e:
            src.read("MU")
        assert e.value.reason == "BadArgument"
        assert not src.status().remote


def switch_with_sld_on(src):
    src.sld(1).on()
    wait_for(lambda: src.status().channel(1).sld_on, what="SLD 1 on")
    src.switch("INTERLOCK", False)


Refused, Failed, Protocol = (tervalonique.RefusedError, tervalonique.FailedError,
                             tervalonique.ProtocolError)


@pytest.mark.parametrize("sim_args, remote, act, error, reason", [
    ([], False, lambda src: src.sld(1).on(), Refused, "LocalControl"),
    (["--fault", "interlock"], True, lambda src: src.sld(1).on(), Refused, "InterlockOpen"),
    (["--switches", "02"], True, lambda src: src.sld(1).on(), Refused, "ChannelDisabled"),
    ([], True, switch_with_sld_on, Refused, "SLDsOn"),
    ([], True, lambda src: src.switch(8, True), Refused, "BadArgument"),
    ([], True, lambda src: src.switch("NO SUCH SWITCH", True), Protocol, "BadArgument"),
    # The instrument's error mode refuses every mode change: tried, and it did not work.
    (["--fault", "errormode", "--remote"], False, lambda src: src.local(), Failed,
     "LocalRefused"),
])
def test_refusals_and_failures(make_sim, sim_args, remote, act, error, reason):
    sim = make_sim(*sim_args)
    with tervalonique.connect(sim.link) as src:
        src.identify()
        if remote:
            src.remote()
        with pytest.raises(error) as e:
            act(src)
        assert type(e.value) is error
        assert e.value.reason == reason
        assert e.value.detail
        if remote:
            src.sld(0).off()
    assert not any(b & SLD_ON for b in sim.state()["channels"])


def test_watch_follows_the_instrument(sim):
    with tervalonique.connect(sim.link) as src:
        src.identify()
        samples = []
        with src.watch(interval=0.1) as watch:
            for st in watch:
                samples.append(st)
                if len(samples) == 3:
                    sim.command("fault interlock on")
                if st.interlock_open:
                    break
                assert len(samples) < 300, "the interlock never showed"
        assert all(isinstance(s, tervalonique.Status) for s in samples)
        assert [s.sequence for s in samples] == sorted(s.sequence for s in samples)
        assert not samples[0].interlock_open
        # Closed: no more events, the connection goes on.
        assert src.status().interlock_open


def test_selftest_reports_progress_and_its_report(make_sim):
    # One channel: the self test's waits are the instrument's own, per channel.
    sim = make_sim("--type", "KTX-S")
    with tervalonique.connect(sim.link) as src:
        src.identify()
        src.remote()
        progress = []
        report = src.selftest(progress=progress.append, timeout=120)
        assert progress[-1] == 100
        assert progress == sorted(progress)
        assert len(progress) > 2
        assert src.status().serial in report
        st = src.status()
        assert not st.self_test.running and not any(c.sld_on for c in st.channels)
        assert st.self_test.report == report
        assert st.remote  # handed back as it was found


def test_selftest_that_loses_the_instrument_fails(make_sim):
    sim = make_sim("--type", "KTX-S")
    with tervalonique.connect(sim.link) as src:
        src.identify()
        src.remote()
        progress = []

        def pull_the_cable(percent):
            if percent > 0 and not any(progress):
                sim.command("fault noreply on")
            progress.append(percent)

        with pytest.raises(tervalonique.FailedError) as e:
            src.selftest(progress=pull_the_cable, timeout=120)
        assert e.value.reason == "NoReply"
        assert "stopped answering" in e.value.detail
        assert progress[-1] < 100
        sim.command("faults off")
        # The holder takes the instrument back by itself.
        assert src.identify(timeout=30)


def test_two_clients_see_each_others_change(sim):
    with tervalonique.connect(sim.link) as a, tervalonique.connect(sim.pty) as b:
        a.identify()
        with a.watch(interval=0) as watch:
            first = next(watch)
            assert not first.remote
            b.remote()
            assert wait_for(lambda: next(watch).remote, what="a to see b's remote")
            b.close()
            wait_for(lambda: a.clients == 1, what="a to hear that b left")
        a.local()
        assert not a.status().remote


def test_the_program_as_holder(sim, program):
    """A script works on the instrument the desktop program holds, by the program's rules."""
    held = program(sim.link)
    with tervalonique.connect(sim.link) as src:
        assert not src.started_holder
        assert src.holder["program"] == "tervalonique"
        assert src.identify().channels == 2
        with pytest.raises(tervalonique.RefusedError) as refused:
            src.sld(1).on()
        assert refused.value.reason == "LocalControl"
        src.remote()
        assert src.sld(1).on()  # pending: the program's power-on delay runs
        wait_for(lambda: sim.state()["channels"][0] & SLD_ON, what="SLD 1 on")
        wait_for(lambda: src.status().channel(1).sld_on, what="the program to show SLD 1 on")
        src.sld(1).off()
        assert not sim.state()["channels"][0] & SLD_ON
    # The program goes on holding the port after its client has gone.
    assert held.proc.poll() is None
