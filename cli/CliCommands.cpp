/*
 * Builds the text of every command line sldctl sends and decides whether a reply answers one. The
 * builders only join fixed letters with their arguments. Answers checks a command against those
 * same spellings, then checks the reply's prefix and the digit or hex fields that kind of reply
 * carries.
 */
#include "CliCommands.h"

#include "Protocol.h"

namespace CliCommands
{

QString Identify()
{
    return QStringLiteral("I");
}

QString ModeQuery()
{
    return QStringLiteral("M?");
}

QString ToLocal()
{
    return QStringLiteral("ML");
}

QString ToRemote(const QString &deviceType)
{
    // A type too short to tell is treated like any other, as the program does.
    return deviceType.size() >= 4 && deviceType[3] == u'D' ? QStringLiteral("MC")
                                                           : QStringLiteral("MU");
}

QString ToService(const QString &accessCode)
{
    return QStringLiteral("MS") + accessCode;
}

QString ChannelState()
{
    return QStringLiteral("UC?");
}

QString ToggleSld(int channel)
{
    return QStringLiteral("UC") + QString::number(channel);
}

QString SwitchState()
{
    return QStringLiteral("US?");
}

QString ToggleSwitch(int number)
{
    return QStringLiteral("US") + QString::number(number);
}

QString StoreSwitches()
{
    return QStringLiteral("USS");
}

QString Temperature()
{
    return QStringLiteral("UT");
}

QString Measured(int channel, int param)
{
    // Numbers are written in full, so Measured(2, 3) gives "UM23". Answers accepts UM and UP lines
    // only at exactly four characters, which means a single-digit channel and param.
    return QStringLiteral("UM%1%2").arg(channel).arg(param);
}

QString SetParam(int channel, int param)
{
    return QStringLiteral("UP%1%2").arg(channel).arg(param);
}

bool IsModeCommand(const QString &line)
{
    return line.startsWith(u'M');
}

bool Answers(const QString &command, const QString &reply, int channelCount)
{
    if (!reply.contains(u'\n') || reply.size() < 2 || command.isEmpty())
        return false;
    using Protocol::DigitAt;
    using Protocol::HexField;
    QString r = reply;
    // Works on a copy, so a reply starting with N is checked as if it started with U.
    if (r[0] == u'N')
        r[0] = u'U';
    if (command == Identify())
        return r.startsWith(QStringLiteral("I:"));
    if (command.startsWith(u'M'))
        return r[0] == u'M' && QStringLiteral("LUSE").contains(r[1]);
    if (command.startsWith(QStringLiteral("UC"))) {
        if (!r.startsWith(QStringLiteral("UC")) || !DigitAt(r, 3))
            return false;
        // Each channel needs a two-character hex field after the state digit. With channelCount 4
        // these start at offsets 4, 6, 8 and 10; with 0, only the prefix and the digit are
        // checked.
        for (int c = 1; c <= channelCount; ++c)
            if (!HexField(r, 2 * c + 2, 2))
                return false;
        return true;
    }
    if (command.startsWith(QStringLiteral("US")))
        return r.startsWith(QStringLiteral("US")) && HexField(r, 3, 2).has_value();
    if (command == Temperature())
        return r.startsWith(QStringLiteral("UT")) && HexField(r, 3, 2).has_value();
    if (command.startsWith(QStringLiteral("UM")) || command.startsWith(QStringLiteral("UP"))) {
        if (command.size() != 4 || !r.startsWith(command))
            return false;
        const QChar p = command[3];
        // Only UP lines get special widths: param 1 takes one digit at offset 5 and param 9 takes
        // eight hex digits. Every UM line and any other UP param needs four hex digits starting at
        // offset 5.
        if (command[1] == u'P' && p == u'1')
            return DigitAt(r, 5).has_value();
        if (command[1] == u'P' && p == u'9')
            return HexField(r, 5, 8).has_value();
        return HexField(r, 5, 4).has_value();
    }
    // Any other line: a reply of the same two letters.
    return r.startsWith(command.left(2));
}

} // namespace CliCommands
