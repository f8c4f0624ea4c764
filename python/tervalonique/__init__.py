"""Client of a light source's shared instrument session.

The process that holds an instrument's serial port (the program, the Tango server or
"sldctl serve") serves its session on a Unix-domain socket; this package talks to it, so a
script works on the same instrument as everyone else, under the same rules, with one audit log.
When nobody holds the port, connect() starts "sldctl serve --until-idle", which lets the port go
once its last client has gone.

    import tervalonique

    with tervalonique.connect("ttyUSB0") as src:
        print(src.identify())
        src.remote()
        src.sld(1).on()                     # after the power-on delay
        for st in src.watch(interval=1):
            print(st.sample_time, [c.sld_on for c in st.channels])
            if st.channel(1).sld_on:
                break
        src.sld(0).off()                    # 0: every SLD

Standard library only. A Source is meant for one thread at a time.
"""

from .errors import (ClosedError, FailedError, NoReplyError, NotServedError, ProtocolError,
                     RefusedError, TervaloniqueError)
from .place import socket_name, socket_path
from .source import SLD, Source, Watch, connect
from .status import Channel, Instrument, ReadTimes, SelfTest, Status, Switch

__all__ = [
    "connect", "Source", "SLD", "Watch",
    "Status", "Channel", "Switch", "SelfTest", "ReadTimes", "Instrument",
    "TervaloniqueError", "RefusedError", "FailedError", "ProtocolError", "NotServedError",
    "ClosedError", "NoReplyError",
    "socket_name", "socket_path",
]
