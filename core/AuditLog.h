#pragma once
// The audit log: every change made to the instrument, by whom, from where and with what result,
// one JSON object per line in "audit.jsonl" beside the other logs. Each record goes to the file
// with a single write(2) on a descriptor opened with O_APPEND, so a process killed while writing
// leaves no partial line and records of several processes never interleave. At a size bound the
// file is rotated ("audit.jsonl.1" is the newest old file); a lock on the file keeps two
// processes from rotating at once.

#include <QDateTime>
#include <QJsonObject>
#include <QList>
#include <QString>
#include <optional>

struct TAuditRecord {
    QDateTime Time;   // local time; written with its offset
    QString FrontEnd; // "window", "sldctl", "tango"
    QString User;     // the operating-system user of the process
    QString Host;
    qint64 Pid = 0;
    // The control system's client, as its library reports it; empty and 0 when unknown.
    QString ClientHost;
    qint64 ClientPid = 0;
    // A client of the shared socket, as its credentials tell: its user and program.
    QString ClientUser;
    QString ClientProgram;
    QString Operation;     // e.g. "sld_on", "switch", "mode"
    QJsonObject Arguments; // secrets already masked (MaskedLine, MaskedCode)
    QString Result;        // "done", "refused", "failed"
    QString Reason;        // a refusal's reason name
    QString Detail;        // a refusal's or failure's text

    // A record made here and now by this process for frontEnd.
    static TAuditRecord Here(const QString &frontEnd);
    // The record as its line: one JSON object and a line feed.
    QByteArray Line() const;
    // A line read back; nullopt for one that is not a record.
    static std::optional<TAuditRecord> Parse(const QByteArray &line);
};

struct TDeviceModel;

// What a command line changes, as the audit log names it: the operation and its arguments.
struct TAuditChange {
    QString Operation;
    QJsonObject Arguments;
};
// The change a line sent to the instrument makes, judged by the model before it is sent (an SLD
// or switch toggle goes on or off); nothing for a query. Secrets are masked.
std::optional<TAuditChange> ChangeOf(const QString &line, const TDeviceModel &model);

// A line on its way to the instrument whose change is recorded once its result is known: the
// windows' cycles, which collect a reply over ticks.
class TPendingChange
{
public:
    // Where the window's changes go; empty: nowhere.
    void SetLog(const QString &path) { FPath = path; }
    // line goes out now: what it changes, judged by the model before it.
    void Sent(const QString &line, const TDeviceModel &model);
    // The line's result: done, or failed with the detail. Nothing when it changed nothing.
    void Ended(bool done, const QString &detail = {});
    // A change with its result known at once.
    void Record(const TAuditChange &change, bool done, const QString &detail = {}) const;

private:
    QString FPath;
    std::optional<TAuditChange> FChange;
};

// An access code as the log keeps it.
QString MaskedCode(const QString &code);
// A command line as the log keeps it: the access code of "MS<code>" masked.
QString MaskedLine(const QString &line);

class TAuditLog
{
public:
    static constexpr qint64 DefaultRotateBytes = 10 * 1024 * 1024;
    static constexpr int DefaultKeep = 5;

    explicit TAuditLog(QString path, qint64 rotateBytes = DefaultRotateBytes,
                       int keep = DefaultKeep);

    // The log of the running program: "audit.jsonl" in FileLocations().LogDir().
    static QString DefaultPath();

    const QString &Path() const { return FPath; }

    // Appends the record. False with the system's reason in *error when it could not be
    // written; nothing partial is left then either.
    bool Append(const TAuditRecord &record, QString *error = nullptr) const;
    // Appends one finished line (ending with a line feed) in a single write.
    bool AppendLine(const QByteArray &line, QString *error = nullptr) const;

    // Appends what frontEnd's change did: done, or failed with the detail. Errors are not
    // reported: a log that cannot be written does not stop the work.
    void Record(const QString &frontEnd, const TAuditChange &change, bool done,
                const QString &detail = {}) const;

    // The records of the file and its rotated ones, oldest first, from `since` on (all when
    // invalid). Lines that are no record are skipped.
    QList<TAuditRecord> Read(const QDateTime &since = {}) const;

private:
    // Under the lock on fd: when the line would take the file past the bound, the files move
    // one place down and fd is replaced by the new, empty file. False with *error set.
    bool RotateIfFull(int &fd, qint64 adding, QString *error) const;
    QString Rotated(int n) const { return FPath + u'.' + QString::number(n); }

    QString FPath;
    qint64 FRotateBytes;
    int FKeep;
};
