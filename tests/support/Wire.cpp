/*
 * Appends each line a watched driver sends and each non-empty text it reads to one ordered list.
 */
#include "tests/support/Wire.h"

#include "device/Driver.h"

void TWire::Watch(TDriver &drv)
{
    // FContext as receiver ends these connections when the recorder is destroyed.
    QObject::connect(&drv, &TDriver::LineSent, &FContext, [this](const QString &line) {
        FEntries << TEntry{true, line};
    });
    QObject::connect(&drv, &TDriver::Received, &FContext, [this](const QString &text) {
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
