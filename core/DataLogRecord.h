#pragma once
// One record of the data log ("Tervalonique.dat"), in the program's own line format: fields
// each closed by ";": the local short date and long time (no time-zone token; the time is left
// out at exactly midnight), then per channel I_TEC, T_REAL, I_REAL and IPD_REAL as
// FormatParamStr shows them, the output power "%.1f" mW and the heat-sink temperature "%d" C.
// Numbers use the locale's decimal separator and no digit grouping. Records are only appended,
// each whole or not at all, in the system's 8-bit encoding with CR LF.

#include <QByteArray>
#include <QDateTime>
#include <QList>
#include <QString>
#include <array>
#include <functional>
#include <optional>

struct TDeviceModel;

namespace DataLog
{

// The measured parameters of a record, per channel, in their order.
inline constexpr std::array<int, 4> ChannelParams{1, 5, 6, 7};

// Whether the firmware reports the output power in its "UT" reply (1.x); later firmware does not.
bool ReportsPower(const TDeviceModel &model);

// A record's values. A value that was not read for this record is empty and leaves its field
// empty; the separator stays, so every record of a device has the same number of fields.
struct TRecord {
    QDateTime Time;
    QList<std::array<std::optional<QString>, 4>> Channels; // per channel, as FormatParamStr gives
    std::optional<float> OutputPower;                      // mW
    std::optional<int> Temperature;                        // heat sink, degrees Celsius
};

// The first field: short date, a blank, long time without its time-zone token.
QString TimeText(const QDateTime &t);
// The record without its line end.
QString RecordText(const TRecord &r);
// The record as one line of the file: the system's 8-bit encoding, CR LF.
QByteArray RecordLine(const TRecord &r);

// Which of a record's values were read: per channel the four measured parameters, and "UT".
struct TRead {
    QList<std::array<bool, 4>> Channels;
    bool Temperature = false;
};
// The record of the values read, as the driver's model holds them. Firmware that reports no
// output power gets 0.0 mW in its power field once "UT" answered: one file format, whoever
// writes it.
TRecord MakeRecord(const TDeviceModel &model, const QDateTime &time, const TRead &read);

// Reads a record's values from the instrument, now: exchange sends one command and decodes its
// reply, true when it answered; a value it did not answer is left out of the record.
TRecord ReadRecord(const TDeviceModel &model, const std::function<bool(const QString &)> &exchange);

// "Tervalonique.dat" in the program's log folder (FileLocations).
QString FilePath();
// Appends r to the file at path, creating it; only a regular file takes records. False when
// the line could not be written; *error then says "Unable to write to <path>" and the system's
// reason on a second line, and nothing of the record is in the file.
bool Append(const QString &path, const TRecord &r, QString *error);

} // namespace DataLog
