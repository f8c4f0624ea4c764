#pragma once
// Pure decoding of the instrument's reply fields: text in, values out. Positions count from 1,
// as the wire format is documented; a field that does not convert gives no value.

#include <QString>
#include <optional>

namespace Protocol
{

// The exactly len hexadecimal digits at pos..pos+len-1 (either case).
std::optional<int> HexField(const QString &s, int pos, int len);
// The decimal digit at pos.
std::optional<int> DigitAt(const QString &s, int pos);
// Up to len characters from pos, cut at the first CR or LF.
QString TextField(const QString &s, int pos, int len);

// Channel count from the last letter of the device type: S/E 1, D 2, T 3, Q 4, else 0.
int ChannelCountFromType(const QString &deviceType);

struct TIdentification {
    bool Rejected = false; // not an identification reply: log and disconnect
    QString DeviceType;
    int ChannelCount = 0;
    QString Version;
    QString Serial;
};
// Decodes "I:" type ":" version ":" serial; see TDriver::Initialize.
TIdentification DecodeIdentification(const QString &r);

// Wait of a query by its command: 200 ms for "?M"/"?P", 300 ms for "?E", else 50 ms.
int QueryDelay(const QString &command);

// Command text with the service access code after "MS" masked, for the error log. The mask
// has one fixed length, so the log does not tell the code's length either.
QString MaskSecret(const QString &line);

// How a received line stands to the command that was sent.
enum class TReplyFit {
    Own,      // the command's reply, by its shape (or the command's reply has no fixed shape)
    Other,    // plainly the reply of another command: an identification for "M?", "UT" for "UC?"
    NotReply, // a device message ("!") or a line no command is answered with
};
// Judges line (one line, its terminator may follow) against command by the reply's shape.
TReplyFit FitReply(const QString &command, const QString &line);

// True when reply is the complete, well-formed answer to command: the reply kind the command
// asks for (an "N" in place of a leading "U" counts), with its fields for channelCount channels.
bool Answers(const QString &command, const QString &reply, int channelCount);

} // namespace Protocol
