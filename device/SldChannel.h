#pragma once
// One SLD channel of the instrument: its status flags and its two parameter tables.

#include <QString>
#include <array>
#include <cstdint>
#include <vector>

struct TChannelParameter {
    QString Name;
    int Index = 0;
    int Value = 0;        // raw value as the device sends it
    int FactoryValue = 0; // raw factory default (set parameters only)
    double Factor = 0;    // displayed value = raw value * Factor
    QString Unit;         // unit text
    QString Mask;         // number-format pattern
};

// Bit k of the channel state byte sets the k-th flag.
struct TChannelState {
    bool ENABLED = false;
    bool TEC_ON = false;
    bool TEMP_GOOD = false;
    bool TEC_ERROR = false;
    bool ACC_MODE = false;
    bool SLD_ON = false;
    bool LIMIT = false;
    bool SLD_ERROR = false;
    bool operator==(const TChannelState &) const = default;
};

// Bit k of the switch byte sets the k-th flag; switch number n of "US" n is bit n - 1.
struct TSwitchesState {
    bool CHANNEL1_ENABLED = false;
    bool CHANNEL2_ENABLED = false;
    bool CHANNEL3_ENABLED = false;
    bool CHANNEL4_ENABLED = false;
    bool INTERLOCK_ENABLED = false;
    bool RC_ENABLED = false;
    bool EM_ENABLED = false;
    bool PM_ENABLED = false;
    bool operator==(const TSwitchesState &) const = default;
};

TChannelState ChannelStateFromByte(uint8_t b);
TSwitchesState SwitchesStateFromByte(uint8_t b);
uint8_t SwitchesStateToByte(const TSwitchesState &s);

// The instrument's switches by number, 1..8 as "US n" numbers them: 1..4 the channel enables,
// 5 interlock, 6 remote control, 7 external modulation, 8 power monitor.
constexpr int SwitchCount = 8;
bool SwitchIsOn(const TSwitchesState &s, int number);
// Its name as every front end shows it ("SLD1 ENABLE", ..., "POWER MONITOR"); number 1..8.
const char *SwitchName(int number);
// The switches an instrument of channelCount channels has, in the order they are listed: its
// channel enables, then 5..8.
std::vector<int> SwitchNumbers(int channelCount);
uint8_t ChannelStateToByte(const TChannelState &s);

class TSLDChannel
{
public:
    TSLDChannel();

    void SetState(uint8_t b);

    TChannelState State;
    std::array<TChannelParameter, 9> Params;     // measured, indexed 1..8 (0 unused)
    std::array<TChannelParameter, 10> SetParams; // set, indexed 0..9
};

// Formats value with a number-format pattern: "0" a digit always shown, "#" a digit shown only
// when significant, "." the locale's decimal separator; rounded to the pattern's decimals, a
// leading minus for negative values; every other character is copied as it stands.
QString FormatFloat(const QString &mask, double value);
