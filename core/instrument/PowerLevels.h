#pragma once
// The power adjustment's exchanges with the instrument: each channel's level (I_SET in ACC
// mode, IPD_HP_SET otherwise) and its largest value read, new levels or the factory's set and
// stored. They run on the thread that has the driver (the program session's cycle thread, while
// the cycle rests); the stores are recorded in the audit log as the window's.

#include <QString>
#include <array>

class TDriver;
struct TDeviceModel;

namespace PowerLevels
{

using TLevels = std::array<int, 5>; // [1..4]
// The set parameter holding a channel's largest level.
constexpr int MaxLevelParam = 7;

// "4" (I_SET) for a channel in ACC mode, "5" (IPD_HP_SET) otherwise, as the model says.
int LevelParam(const TDeviceModel &model, int channel);
// What the operator is told, and the audit log says, when a store was not confirmed.
QString StoreFailedText();

// Each channel's largest level and its level, read into the model.
void Read(TDriver &drv);
// Sets each channel's level and stores them ("UE"); true when the instrument confirmed the
// store (always in emulation).
bool Store(TDriver &drv, const TLevels &levels);
// Reads each channel's factory level into factory, then sets and stores them as Store does.
bool Reset(TDriver &drv, TLevels &factory);

} // namespace PowerLevels
