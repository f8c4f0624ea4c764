// Renders the power adjustment dialog as the operator sees it, against sldsim with one and with
// four channels: power-1ch.png and power-4ch.png in the folder given as the first argument.

#include "tests/power/PowerRig.h"

#include <QApplication>
#include <QDir>

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    const QDir out(argc > 1 ? QString::fromLocal8Bit(argv[1]) : QDir::currentPath());
    const QList<QPair<QString, QString>> shots = {{QStringLiteral("KTX-S"), "power-1ch.png"},
                                                  {QStringLiteral("KTX-Q"), "power-4ch.png"}};
    for (const auto &[type, file] : shots) {
        TPowerRig r(type);
        r.Form->show();
        r.Spin(1)->setValue(220);
        QTest::qWait(200);
        if (!r.Form->grab().save(out.filePath(file)))
            return 1;
    }
    return 0;
}
