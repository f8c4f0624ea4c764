#include "ServiceEncoding.h"

#include "Commands.h"

namespace ServiceEncoding
{

const TOmRow OmRows[9] = {
    {0, "OMSerialEdit", TSetKind::AsTyped},
    {1, "OMModeComboBox", TSetKind::ModeIndex},
    {2, "OMTemperatureEdit", TSetKind::IntegerHex},
    {3, "OMLimitEdit", TSetKind::Tenths},
    {4, "OMCurrentEdit", TSetKind::Tenths},
    {5, "OmHPEdit", TSetKind::IntegerHex},
    {6, "OMLPEdit", TSetKind::IntegerHex},
    {7, "OmPdLimitEdit", TSetKind::IntegerHex},
    {9, "OMOPTimeEdit", TSetKind::None},
};

const TOmRow *OmRow(int row)
{
    for (const TOmRow &r : OmRows)
        if (r.Row == row)
            return &r;
    return nullptr;
}

TEncoded IntegerHex(const QString &text, int digits)
{
    bool ok = false;
    const int v = text.trimmed().toInt(&ok, 10);
    if (!ok)
        return {false, QStringLiteral("'%1' is not a valid integer value").arg(text)};
    return {true, Commands::Hex(v, digits)};
}

TEncoded TenthsHex(const QString &text, const QLocale &locale)
{
    QLocale loc(locale);
    loc.setNumberOptions(QLocale::RejectGroupSeparator);
    bool ok = false;
    const double v = loc.toDouble(text.trimmed(), &ok);
    const QString field = ok ? Commands::TenthsField(v) : QString();
    if (field.isEmpty())
        return {false, QStringLiteral("'%1' is not a valid floating point value").arg(text)};
    return {true, field};
}

int SpinValue(const QString &text)
{
    bool ok = false;
    const int v = text.trimmed().toInt(&ok, 10);
    return ok ? v : 0;
}

TEncoded LineText(const QString &text)
{
    if (!Commands::Sendable(text))
        return {false, Commands::NotSendableMessage(QStringLiteral("The serial number"))};
    return {true, text};
}

} // namespace ServiceEncoding
