#pragma once
// The sharing socket's messages: JSON objects, one per line. Requests are read into a checked
// form (or the error to answer), snapshots written and read back, outcomes answered. Pure: no
// socket, no session thread.

#include "core/instrument/InstrumentAccess.h"
#include "core/instrument/Snapshot.h"

#include <QByteArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QString>
#include <QStringList>
#include <variant>

namespace ShareProtocol
{

inline constexpr int Version = 1;
// The longest line read; a longer one is answered LineTooLong and skipped.
inline constexpr qsizetype MaxLineBytes = 64 * 1024;

enum class TOp {
    Status,
    Subscribe,
    Unsubscribe,
    Remote,
    Local,
    TakeControl,
    Sld,
    Cancel,
    Switch,
    StoreSwitches,
    SelfTest,
    Send,
    Read,
    Audit,
};

struct TRequest {
    QJsonValue Id;
    TOp Op = TOp::Status;
    int Channel = 0;       // sld
    int Number = 0;        // switch
    bool On = false;       // sld, switch; audit: done
    QStringList Lines;     // send (one), read
    bool AuditLine = true; // send: a line that changes something is recorded (false: the
                           // client records the change it makes itself, with audit)
    int MaxAgeMs = 1000;   // read: how old a reply the session read by itself may be
    QString Operation;     // audit
    QString Detail;        // audit: what went wrong when not done
    QJsonObject Arguments;
};

// What a request that cannot be served is answered: reason BadJson, NotAnObject, UnknownOp,
// BadArgument or LineTooLong.
struct TError {
    QJsonValue Id;
    QString Reason;
    QString Detail;
};

std::variant<TRequest, TError> ParseRequest(QByteArrayView line);

// An object as its line: compact JSON and a line feed.
QByteArray Line(const QJsonObject &o);
QJsonObject ErrorReply(const TError &e);
// The session's answer to a request: done (with extra fields), refused or failed.
QJsonObject OutcomeReply(const QJsonValue &id, const TSessionOutcome &o,
                         const QJsonObject &extra = {});

QJsonObject SnapshotJson(const TInstrumentSnapshot &snap, int powerOnDelayMs);
// The snapshot a client reads back: every field SnapshotJson writes.
TInstrumentSnapshot SnapshotFromJson(const QJsonObject &o);

struct THolderInfo {
    QString Port;
    QString Program;
    qint64 Pid = 0;
    int Clients = 0;
};
QJsonObject Greeting(const THolderInfo &holder, const TInstrumentSnapshot &snap);

} // namespace ShareProtocol
