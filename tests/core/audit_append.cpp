// Appends records to an audit log as fast as it can, for the tests that run several writers at
// once or kill one while it writes: audit_append PATH COUNT ROTATE_BYTES KEEP TAG
// COUNT 0 writes until killed.
#include "core/AuditLog.h"

#include <QCoreApplication>
#include <cstdio>

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    const QStringList a = QCoreApplication::arguments();
    if (a.size() != 6) {
        std::fprintf(stderr, "usage: audit_append PATH COUNT ROTATE_BYTES KEEP TAG\n");
        return 2;
    }
    const TAuditLog log(a[1], a[3].toLongLong(), a[4].toInt());
    const qint64 count = a[2].toLongLong();
    TAuditRecord r = TAuditRecord::Here(QStringLiteral("sldctl"));
    r.Operation = QStringLiteral("send");
    r.Result = QStringLiteral("done");
    for (qint64 i = 0; count == 0 || i < count; ++i) {
        r.Arguments = {{QStringLiteral("writer"), a[5]}, {QStringLiteral("n"), i}};
        QString error;
        if (!log.Append(r, &error)) {
            std::fprintf(stderr, "%s\n", qPrintable(error));
            return 1;
        }
        if (i == 0) { // the reader knows the file exists now
            std::printf("started\n");
            std::fflush(stdout);
        }
    }
    return 0;
}
