#pragma once
// The service window's typed values and row tables: how a typed value is read and becomes the
// value field of a command line (encoded by Commands), and which control shows which channel
// parameter. Pure: text in, text out.

#include <QLocale>
#include <QString>
#include <QtGlobal>
#include <optional>

struct TChannelParameter;

namespace ServiceEncoding
{

// The outcome of reading a typed value: the encoded field, or the error text to show.
struct TEncoded {
    bool Ok = false;
    QString Text; // the value field when Ok, else the message for the user
};

// A decimal whole number (optional sign, surrounding blanks ignored) as hex of at least digits.
TEncoded IntegerHex(const QString &text, int digits);
// A decimal number of mA in the locale's notation as Commands::TenthsField encodes it.
TEncoded TenthsHex(const QString &text, const QLocale &locale = QLocale());
// A spin edit's text as a whole number; anything else counts as the minimum, 0.
int SpinValue(const QString &text);
// A serial number typed for the instrument: refused unless Commands::Sendable.
TEncoded LineText(const QString &text);

// How an OM row's Set button encodes its control's value.
enum class TSetKind {
    AsTyped,    // the text as typed
    ModeIndex,  // the combo box's selected index in decimal
    IntegerHex, // hex 4 of the typed whole number
    Tenths,     // hex 4 of the typed mA value in tenths
    None        // read-only row
};

// How an OM row shows its parameter's value.
enum class TShowKind {
    Formatted,    // scaled and formatted by the parameter's own pattern
    ModeItem,     // the combo box item whose index is the value
    OperatingTime // seconds as the self-test report writes them
};

struct TOmRow {
    int Row;             // parameter number, also the buttons' Tag
    const char *Control; // objectName of the control showing it
    TSetKind Set;
    TShowKind Show;
    const char *Unit; // objectName of the label beside the control, or nullptr
};
// The rows of an OM page in display order; parameter 8 has no row.
extern const TOmRow OmRows[9];
// The row for parameter number row, or nullptr.
const TOmRow *OmRow(int row);
// The unit shown beside the row's control, from the channel's parameter record.
QString OmUnit(const TOmRow &row, const TChannelParameter &param);
// The text an operating-time row shows for the counter's raw value.
QString OmOperatingTime(int raw);

// A channel's set parameter named by a reply.
struct TParamRef {
    int Channel; // 1..4
    int Param;   // 0..9
};
// The parameter whose value in force a reply carries ("UP", "SP" or "UJ" c p followed by a
// value the driver can take, "N" in place of a leading "U" as the driver allows); factory
// values ("UF") and anything else give none.
std::optional<TParamRef> SetValueReply(const QString &line);

// Attenuator page: Tags of the two rows that are not DAC table positions.
constexpr int DacValueTag = -1;
constexpr int PositionTag = -2;

} // namespace ServiceEncoding
