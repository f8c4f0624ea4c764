/*
 * Turns an operation's outcome and its client into an audit record and appends it to the log at a
 * path.
 */
#include "core/instrument/InstrumentAccess.h"

#include "core/AuditLog.h"

void AppendAudit(const QString &path, const QString &frontEnd, const QString &operation,
                 const QJsonObject &arguments, const TSessionOutcome &outcome,
                 const TSessionClient &client)
{
    if (path.isEmpty())
        return;
    TAuditRecord r = TAuditRecord::Here(frontEnd);
    r.ClientHost = QString::fromStdString(client.Host);
    r.ClientPid = client.Pid;
    r.ClientUser = QString::fromStdString(client.User);
    r.ClientProgram = QString::fromStdString(client.Program);
    r.Operation = operation;
    r.Arguments = arguments;
    // Refusals carry a reason name from ReasonName, which IsRefusalName recognises. Any other
    // failure, such as "StillOn", is recorded as failed.
    r.Result = outcome.Ok                      ? QStringLiteral("done")
               : IsRefusalName(outcome.Reason) ? QStringLiteral("refused")
                                               : QStringLiteral("failed");
    if (!outcome.Ok) {
        r.Reason = QString::fromStdString(outcome.Reason);
        r.Detail = QString::fromStdString(outcome.Description);
    }
    // A log that cannot be written does not stop the instrument's work.
    TAuditLog(path).Append(r);
}
