#pragma once
// Every command line sldctl sends, and the reply each one expects. The one place the command
// line spells the protocol; it moves to the device layer's command builders once they exist.

#include <QString>

namespace CliCommands
{

QString Identify();                           // "I"
QString ModeQuery();                          // "M?"
QString ToLocal();                            // "ML"
QString ToRemote(const QString &deviceType);  // "MC" for a type whose 4th character is D, else "MU"
QString ToService(const QString &accessCode); // "MS" + code
QString ChannelState();                       // "UC?"
QString ToggleSld(int channel);               // "UC" n: 1..4 one SLD, 9 all
QString SwitchState();                        // "US?"
QString ToggleSwitch(int number);             // "US" n, 1..8
QString StoreSwitches();                      // "USS"
QString Temperature();                        // "UT"
QString Measured(int channel, int param);     // "UM" c p
QString SetParam(int channel, int param);     // "UP" c p

// All SLDs, as ToggleSld numbers them.
inline constexpr int AllSlds = 9;

// True when reply is the complete, well-formed answer to command: the reply kind the command
// asks for (an "N" in place of a leading "U" counts), with its fields for channelCount channels.
bool Answers(const QString &command, const QString &reply, int channelCount);

// A mode command changes the control mode by itself ("M" + letter or code).
bool IsModeCommand(const QString &line);

} // namespace CliCommands
