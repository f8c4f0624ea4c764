"""What a request to the holder can end in besides success."""


class TervaloniqueError(Exception):
    """Base of every error this package raises. `reason` is the holder's name for it (or None),
    `detail` the text it gave."""

    def __init__(self, reason=None, detail=""):
        self.reason = reason
        self.detail = detail or ""
        super().__init__(reason, self.detail)

    def __str__(self):
        if self.reason and self.detail:
            return "%s (%s)" % (self.detail, self.reason)
        return self.detail or self.reason or ""


class RefusedError(TervaloniqueError):
    """The holder refused the operation and sent nothing to the instrument; `reason` is one of
    ReadOnly, NotConnected, SelfTestRunning, LocalControl, BadArgument, PowerOnPending,
    InterlockOpen, ChannelDisabled, TECError, SLDError, TemperatureNotSettled, SLDsOn, Stopping."""


class FailedError(TervaloniqueError):
    """The operation was tried and did not work (RemoteRefused, StillOff, NotAnswering, ...)."""


class ProtocolError(TervaloniqueError):
    """The holder could not take the request (BadJson, UnknownOp, BadArgument, ...), or it spoke
    a protocol this client does not know."""


class NotServedError(TervaloniqueError, ConnectionError):
    """Nobody serves the port and no holder could be started for it; `detail` says why (for a
    holder that ended at once, what it wrote on stderr)."""

    def __init__(self, detail):
        super().__init__(None, detail)


class ClosedError(TervaloniqueError, ConnectionError):
    """The connection to the holder is closed (by close(), or the holder went away)."""

    def __init__(self, detail):
        super().__init__(None, detail)


class NoReplyError(TervaloniqueError, TimeoutError):
    """The holder did not answer within the time allowed."""

    def __init__(self, detail):
        super().__init__(None, detail)
