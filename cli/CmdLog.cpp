// sldctl log: the audit log, as a table or one JSON object per record.

#include "cli/CliOutput.h"
#include "cli/CliSession.h"
#include "cli/Subcommands.h"
#include "core/AuditLog.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <algorithm>

namespace
{

// Renders an argument value for the ARGUMENTS column. Strings containing a space are quoted so the
// space-joined key=value list stays readable. Numbers go through double, and arrays and objects
// become compact JSON.
QString ValueText(const QJsonValue &v)
{
    if (v.isString())
        return v.toString().contains(u' ') ? u'"' + v.toString() + u'"' : v.toString();
    if (v.isBool())
        return v.toBool() ? QStringLiteral("true") : QStringLiteral("false");
    if (v.isDouble())
        return QString::number(v.toDouble());
    if (v.isNull())
        return QStringLiteral("null");
    return QString::fromUtf8(v.isArray()
                                 ? QJsonDocument(v.toArray()).toJson(QJsonDocument::Compact)
                                 : QJsonDocument(v.toObject()).toJson(QJsonDocument::Compact));
}

QStringList Row(const TAuditRecord &r)
{
    // The WHO column is user@host:pid. When a client user or program is set, " for" adds the
    // client user, program and pid; otherwise, when only a client host or a positive pid is known,
    // it adds those.
    QString who = QStringLiteral("%1@%2:%3").arg(r.User, r.Host).arg(r.Pid);
    if (!r.ClientProgram.isEmpty() || !r.ClientUser.isEmpty())
        who += QStringLiteral(" for %1@%2:%3").arg(r.ClientUser, r.ClientProgram).arg(r.ClientPid);
    else if (!r.ClientHost.isEmpty() || r.ClientPid > 0)
        who += QStringLiteral(" for %1:%2").arg(r.ClientHost).arg(r.ClientPid);
    QStringList args;
    for (auto it = r.Arguments.begin(); it != r.Arguments.end(); ++it)
        args << it.key() + u'=' + ValueText(it.value());
    QString result = r.Result;
    if (!r.Reason.isEmpty())
        result += QStringLiteral(" (%1)").arg(r.Reason);
    // Line breaks in the detail become spaces and carriage returns are dropped, so each record
    // stays on one table row.
    if (!r.Detail.isEmpty())
        result += QStringLiteral(": ") + QString(r.Detail).replace(u'\n', u' ').remove(u'\r');
    // Converted to a fixed offset equal to its own, so the ISO text carries the record's UTC
    // offset.
    const QDateTime t = r.Time.toOffsetFromUtc(r.Time.offsetFromUtc());
    return {t.toString(Qt::ISODate), r.FrontEnd, who, r.Operation, args.join(u' '), result};
}

} // namespace

int RunLog(const TCliRequest &request)
{
    const TAuditLog log(TAuditLog::DefaultPath());
    const QList<TAuditRecord> records = log.Read(request.Since);
    QString out;
    if (request.Json) {
        for (const TAuditRecord &r : records)
            out += QString::fromUtf8(r.Line());
    } else {
        QList<QStringList> rows{{QStringLiteral("TIME"), QStringLiteral("FROM"),
                                 QStringLiteral("WHO"), QStringLiteral("OPERATION"),
                                 QStringLiteral("ARGUMENTS"), QStringLiteral("RESULT")}};
        for (const TAuditRecord &r : records)
            rows << Row(r);
        // Each column's width is its longest cell, header included. Every column but the last is
        // padded to width + 2, so a widest cell of 9 characters gives an 11-character column, and
        // trailing space is trimmed.
        QList<qsizetype> width(rows[0].size(), 0);
        for (const QStringList &row : std::as_const(rows))
            for (qsizetype i = 0; i < row.size(); ++i)
                width[i] = std::max(width[i], row[i].size());
        for (const QStringList &row : std::as_const(rows)) {
            QString line;
            for (qsizetype i = 0; i < row.size(); ++i)
                line += i + 1 < row.size() ? row[i].leftJustified(width[i] + 2) : row[i];
            out += line.trimmed() + u'\n';
        }
        // With no records, the header row still goes to stdout and a note goes to stderr; the exit
        // code depends only on the write.
        if (records.isEmpty())
            CliOut::Err(QStringLiteral("no records in %1").arg(log.Path()));
    }
    return CliOut::Out(out) ? ExitOk : ExitInstrument;
}
