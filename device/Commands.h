#pragma once
// Every command line the program sends, spelled in this one place: windows, the self test and
// the front ends call these and never spell a command or encode a field. Channel, parameter,
// switch and step numbers go out as decimal digits; values as upper-case hexadecimal padded with
// zeros to the field's width, with more digits when the value needs them. SendLine adds CR LF.

#include <QString>
#include <QtGlobal>

namespace Commands
{

// --- Value fields ---
// A number in decimal, as channel, parameter, switch and mode digits go out.
QString Decimal(int value);
// value in hex of at least digits; a negative value as its two's complement (8 digits for an
// int, 16 for a 64-bit value).
QString Hex(int value, int digits);
QString Hex(qint64 value, int digits);
// A current in mA as the wire carries it: tenths of mA, the fraction cut off (a typed decimal
// such as 4.1, not exact in binary, still counts as 41 tenths), 4 hex digits. Empty when mA
// is not finite or has no 64-bit count of tenths.
QString TenthsField(double mA);

// --- Operator text bound for a command line (serial numbers, a line typed for sldctl) ---
// True when text may go onto the line: no control character (below a blank, DEL) that would
// end or split the line, and nothing outside the 8-bit code the line carries.
bool Sendable(const QString &text);
// The one message for text that is not Sendable; subject names it ("The serial number").
QString NotSendableMessage(const QString &subject);
// No command line of the instrument is longer ("SP" c p with a 32-bit value has 12 characters,
// "SN" with a serial number 8): a longer line typed for sldctl is a mistake, and at 57600 baud
// a long one would hold the line for seconds.
constexpr int LongestLine = 16;

// --- Identification and control mode ---
QString Identify();                           // "I"
QString ModeQuery();                          // "M?"
QString ToLocal();                            // "ML"
QString ToRemote(const QString &deviceType);  // "MC" for a type whose 4th character is D, else "MU"
QString ToUsbControl();                       // "MU", whatever the type (the self test)
QString ToService(const QString &accessCode); // "MS" + code
// A line that changes the control mode by itself ("M" + letter or code).
bool IsModeCommand(const QString &line);
// A service-mode request, whatever code it carries ("MS", "MS" + code).
bool IsServiceRequest(const QString &line);

// --- SLDs and switches ---
inline constexpr int AllSlds = 9; // ToggleSld's number for every SLD at once
QString ChannelState();           // "UC?"
QString ToggleSld(int sld);       // "UC" n: 1..4 one SLD, AllSlds all of them
QString SwitchState();            // "US?"
QString ToggleSwitch(int number); // "US" n, 1..8
QString StoreSwitches();          // "USS"
// "US" + a request suffix as the main window keeps it: a switch number "1".."8", or one of:
inline constexpr char16_t StoreSwitchesSuffix = u'S';
inline constexpr char16_t SwitchStateSuffix = u'?';
QString SwitchRequest(const QString &suffix);

// --- Readings ---
QString Temperature();                        // "UT": heat sink (and power on firmware 1.x)
QString UserPowerLimit();                     // "UL"
QString UoQuery();                            // "UO": asked by the self test, not decoded
QString Measured(int channel, int param);     // "UM" c p
QString SetParam(int channel, int param);     // "UP" c p: a set parameter's value
QString FactoryParam(int channel, int param); // "UF" c p: its factory value

// --- Output levels (power adjustment) ---
QString SetLevel(int channel, int param, int level); // "UJ" c p hhhh
QString StoreLevels();                               // "UE"

// --- Service mode ---
// "SP" c p + field: field as the parameter takes it (text, a digit, Hex(v, 4), TenthsField).
QString WriteParam(int channel, int param, const QString &field);
QString SetSerial(const QString &serial); // "SN" + serial as typed
QString StoreConfiguration();             // "SE"
QString ResetCounter(int counter);        // "S" n "#", 1..4
QString Attenuation();                    // "UA"
// "UA" n CR LF "UAS": sets the step and stores it, two lines in one write.
QString SetAttenuation(const QString &step);
QString DacValue(int n);                        // "SA" n "?"
QString SetDacValue(int n, int value);          // "SA" n hhh
QString Calibration();                          // "SC?"
QString SetCalibration(int reference, int raw); // "SC" hhh hhh
QString MonitorRaw();                           // "SM?"
QString PowerLimit();                           // "SL?"
QString SetPowerLimit(const QString &field);    // "SL" + Hex(limit, 2)

} // namespace Commands
