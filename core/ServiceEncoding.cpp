/*
 * Describes how each instrument parameter row is edited and shown (parameters 0 to 7 and 9, with
 * no row for 8), and turns typed text into the fields that set commands send. Each encoder returns
 * TEncoded: a success flag with either the field or a message quoting the typed text.
 * SetValueReply recognizes a reply that carries a set value for a channel from 1 to 4.
 */
#include "core/ServiceEncoding.h"

#include "core/SelfTestProcedure.h"
#include "device/Commands.h"
#include "device/Protocol.h"
#include "device/SldChannel.h"

namespace ServiceEncoding
{

const TOmRow OmRows[9] = {
    {0, "OMSerialEdit", TSetKind::AsTyped, TShowKind::Formatted, nullptr},
    {1, "OMModeComboBox", TSetKind::ModeIndex, TShowKind::ModeItem, nullptr},
    {2, "OMTemperatureEdit", TSetKind::IntegerHex, TShowKind::Formatted, "OMTemperatureUnitLabel"},
    {3, "OMLimitEdit", TSetKind::Tenths, TShowKind::Formatted, "OMLimitUnitLabel"},
    {4, "OMCurrentEdit", TSetKind::Tenths, TShowKind::Formatted, "OMCurrentUnitLabel"},
    {5, "OmHPEdit", TSetKind::IntegerHex, TShowKind::Formatted, "OmHPUnitLabel"},
    {6, "OMLPEdit", TSetKind::IntegerHex, TShowKind::Formatted, "OMLPUnitLabel"},
    {7, "OmPdLimitEdit", TSetKind::IntegerHex, TShowKind::Formatted, "OmPdLimitUnitLabel"},
    {9, "OMOPTimeEdit", TSetKind::None, TShowKind::OperatingTime, "OMOPTimeUnitLabel"},
};

const TOmRow *OmRow(int row)
{
    for (const TOmRow &r : OmRows)
        if (r.Row == row)
            return &r;
    // Row 8 or any unlisted number gives nullptr.
    return nullptr;
}

QString OmUnit(const TOmRow &row, const TChannelParameter &param)
{
    if (!row.Unit)
        return {};
    // A row without a unit label shows no unit, even if the parameter has one.
    return row.Show == TShowKind::OperatingTime ? QStringLiteral("h:m:s") : param.Unit;
}

QString OmOperatingTime(int raw)
{
    // The counter is an unsigned 32-bit number on the wire.
    return OperatingTimeText(qint64(quint32(raw)));
}

std::optional<TParamRef> SetValueReply(const QString &line)
{
    // The size check also makes indexes 0 to 4 valid; F as the second character is refused
    // outright.
    if (line.size() < 5 || line[1] == u'F')
        return std::nullopt;
    const QChar kind = line[0];
    const bool user = (kind == u'U' || kind == u'N') && (line[1] == u'P' || line[1] == u'J');
    const bool service = kind == u'S' && line[1] == u'P';
    const auto c = Protocol::DigitAt(line, 3), p = Protocol::DigitAt(line, 4);
    if (!(user || service) || !c || !p || *c < 1 || *c > 4)
        return std::nullopt;
    // The value field as the driver takes it: text for the serial, a digit for the mode, eight
    // hex digits for the counter, four for the rest.
    bool taken = true;
    // Parameters 0 and 8 pass with no value check.
    if (*p == 1)
        taken = Protocol::DigitAt(line, 5).has_value();
    else if (*p == 9)
        taken = Protocol::HexField(line, 5, 8).has_value();
    else if (*p != 0 && *p != 8)
        taken = Protocol::HexField(line, 5, 4).has_value();
    if (!taken)
        return std::nullopt;
    return TParamRef{*c, *p};
}

TEncoded IntegerHex(const QString &text, int digits)
{
    bool ok = false;
    // Decimal only, after trimming: " 25 " is encoded as Commands::Hex(25, digits); the message
    // quotes the untrimmed text.
    const int v = text.trimmed().toInt(&ok, 10);
    if (!ok)
        return {false, QStringLiteral("'%1' is not a valid integer value").arg(text)};
    return {true, Commands::Hex(v, digits)};
}

TEncoded TenthsHex(const QString &text, const QLocale &locale)
{
    QLocale loc(locale);
    // A group separator makes the parse fail instead of being skipped; an empty field from
    // TenthsField also counts as failure.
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
    // Anything that does not parse reads as 0.
    return ok ? v : 0;
}

TEncoded LineText(const QString &text)
{
    if (!Commands::Sendable(text))
        return {false, Commands::NotSendableMessage(QStringLiteral("The serial number"))};
    return {true, text};
}

} // namespace ServiceEncoding
