#pragma once
// One sldctl run's hold on the instrument: an instrument session without polling whose worker
// opens the port, identifies the instrument and makes every exchange; sldctl's steps are queued
// to it one at a time and waited for here, where their messages and progress are printed. At
// the end the session hands the instrument back to the mode it was found in (what TakeControl
// took, unless the command keeps computer control) and releases the port.

#include "cli/Subcommands.h"
#include "core/instrument/InstrumentSession.h"
#include "device/DeviceModel.h"

#include <QJsonObject>
#include <QString>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>

// Exit statuses.
enum TExit : int {
    ExitOk = 0,
    ExitInstrument = 1, // refused, did not answer, or a delay or self test cut short
    ExitUsage = 2,      // bad input: nothing was sent
    ExitPort = 3,       // the port cannot be opened
};

class THolderClient;
class TDriver;

class TCliSession
{
public:
    using TOutcome = TInstrumentSession::TOutcome;

    // stayRemote: computer control taken for the command is kept at the end.
    explicit TCliSession(bool stayRemote = false);
    ~TCliSession();
    TCliSession(const TCliSession &) = delete;
    TCliSession &operator=(const TCliSession &) = delete;

    // Opens the port and identifies the instrument, waiting up to --wait seconds for one to
    // answer. ExitOk, or the exit status with its message already on stderr. watch's session
    // tries a lost line again by itself. A port another process holds and serves is used
    // through its socket instead (not with --direct): the same steps, the holder's rules.
    int Open(const TCliContext &c);
    // The command runs through the socket of the process that holds the port.
    bool Shared() const { return FShared != nullptr; }
    // The holder went away (killed, or the port given up): nothing more comes through it.
    bool HolderLost() const;
    // Shared only: the socket, for a command's own requests and events.
    THolderClient &Holder() { return *FShared; }
    // Shared only: one line as typed (send) and its reply; whether the reply of its kind came.
    // refused: the holder would not send it (its reason is on stderr).
    bool SendShared(const QString &line, QString *reply, bool *refused = nullptr);

    // The driver's model as the last step left it (a reference stays valid and follows it).
    const TDeviceModel &Model() const { return FModel; }
    const QString &Port() const { return FPort; }
    int ChannelCount() const { return std::clamp(FModel.ChannelCount, 0, 4); }

    // Runs job on the session's worker and waits for it; the driver's messages are printed as it
    // ends, and what was posted meanwhile runs here.
    TOutcome Step(TInstrumentSession::TDriverJob job);
    // For a step's progress, from the worker: fn runs on this thread while Step waits.
    void Post(std::function<void()> fn);

    // One command and its reply, decoded into the model (the driver's Transact). False
    // when no complete reply of the kind the command asks for came.
    bool Exchange(const QString &command);
    // Several, one after the other in one step: whether each was answered. The first required
    // of them must be: at the first that is not the step ends, a message names it and the list
    // is empty.
    QList<bool> ExchangeAll(const QStringList &commands, int required = 0);
    // The same as Exchange, with a message naming the command on stderr when it failed.
    bool Require(const QString &command);

    // Computer control when the instrument is local: "MU", or "MC" for a type whose fourth
    // character is "D". True when the instrument is remote afterwards.
    bool TakeControl();
    // Ends the session: control taken by TakeControl is handed back (unless stayRemote) and the
    // port released. False when the instrument would not go back to local control.
    bool Finish();
    // Records a change the command made (or tried to) in the audit log: done, or failed with
    // the last error sldctl wrote.
    void Audit(const QString &operation, const QJsonObject &arguments, bool done);

    // The session's latest state: whether the line is up, or waited for and why.
    TInstrumentSession::TSnapshotPtr Snapshot() const;

    // The control mode ("local", "remote", ...) as last known on the line, also after Finish.
    QString Control() const;

private:
    int OpenShared(const TCliContext &c);
    // A request to the holder; nothing (with the message on stderr) when it went away.
    std::optional<QJsonObject> Call(const QJsonObject &request) const;
    // The holder's answer to one line: decoded into the model; whether it was answered.
    bool TakeReply(const QString &command, const QJsonObject &answer);
    // Waits up to seconds for the session's own tries to reach the instrument; true once it
    // answered, with the model taken.
    bool AwaitInstrument(double seconds);
    TOutcome Await(std::future<TOutcome> f);
    void RunPosted();
    void Took(const TOutcome &o, bool print = true);

    const bool FStayRemote;
    std::unique_ptr<TInstrumentSession> FSession;
    TDeviceModel FModel;
    QString FPort;
    bool FFinished = false;
    QString FControlAtFinish;

    // Through a holder: its socket, and a driver that never opens a port but decodes the
    // replies the holder passes on into the model.
    std::unique_ptr<THolderClient> FShared;
    std::unique_ptr<TDriver> FDecoder;
    bool FTookShared = false;

    std::mutex FPostedMutex;
    std::deque<std::function<void()>> FPosted;
};
