#include "tests/support/Wire.h"

#include "device/uSLDriverUnit.h"

void TWire::Watch(TSLDriver &drv)
{
    QObject::connect(&drv, &TSLDriver::LineSent, &FContext, [this](const QString &line) {
        FEntries << TEntry{true, line};
    });
    QObject::connect(&drv, &TSLDriver::Received, &FContext, [this](const QString &text) {
        if (!text.isEmpty())
            FEntries << TEntry{false, text};
    });
}

QStringList TWire::Sent() const
{
    QStringList out;
    for (const TEntry &e : Entries())
        if (e.Sent)
            out << e.Text;
    return out;
}
