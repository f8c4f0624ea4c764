#pragma once
// The subcommands. Each opens its own session, does its work and returns the exit status.

#include "cli/CliArgs.h"
#include "cli/CliSettings.h"

struct TCliContext {
    const TCliRequest &Request;
    const TCliSettings &Settings;
    QString Port;
};

int RunIdentify(const TCliContext &c);
int RunStatus(const TCliContext &c);
int RunRemote(const TCliContext &c);
int RunLocal(const TCliContext &c);
int RunSld(const TCliContext &c);
int RunSwitch(const TCliContext &c);
int RunSwitchStore(const TCliContext &c);
int RunWatch(const TCliContext &c);
int RunSelfTest(const TCliContext &c);
int RunSend(const TCliContext &c);
// Holds the port and serves it on the local socket until a signal.
int RunServe(const TCliContext &c);
// Reads the audit log only: no port, no session.
int RunLog(const TCliRequest &r);
