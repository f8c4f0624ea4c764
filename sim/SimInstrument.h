#pragma once
// TSimInstrument: the light source as a pure state machine. One command line in, reply lines
// out; time passes only through Advance. No I/O, and no knowledge of how the program decodes.

#include <QByteArray>
#include <QString>
#include <array>
#include <vector>

// What the instrument is; fixed for a run (a power cycle keeps it).
struct TSimOptions {
    QByteArray DeviceType = "KTX-Q";
    QByteArray Firmware = "14";
    QByteArray Serial = "123456";
    QByteArray AccessCode = "~~~~";
    int Channels = -1;        // -1: from the last letter of DeviceType
    double SettleSeconds = 3; // TEC settling time after a channel is enabled
    bool StartRemote = false; // the real instrument powers up under front-panel control
    int StoredSwitches = -1;  // switch byte in memory at power-up; -1: every channel enabled
};

// Faults. The reply faults act here; the timing faults (late, pieces, hang-up) are carried for
// the line front end, which alone knows about time on the wire.
struct TSimFaults {
    enum TBang { BangOff, BangBefore, BangInstead };
    bool NoReply = false;       // commands take effect, nothing is answered
    int LateMs = 0;             // extra delay before every reply
    int PiecesMs = 0;           // >0: replies leave in three pieces with this pause between them
    bool Garbage = false;       // every reply replaced by a garbage line
    TBang Bang = BangOff;       // "!" device message before or instead of every reply
    bool NReply = false;        // replies starting with "U" start with "N"
    unsigned NoSettle = 0;      // channel mask: TEC never settles
    unsigned TecError = 0;      // channel mask: TEC_ERROR
    unsigned SldError = 0;      // channel mask: SLD_ERROR, SLD cannot be on
    bool InterlockOpen = false; // output disabled, every SLD off
    bool StoreFail = false;     // "UE0" / "SE0"
    bool ErrorMode = false;     // the instrument reports and stays in error mode "ME"
    int HangupMs = -1;          // >=0: the line hangs up this long after the fault is set
};

class TSimInstrument
{
public:
    static constexpr int MaxChannels = 4;
    enum TMode : char { Local = 'L', Remote = 'U', Service = 'S' };

    explicit TSimInstrument(const TSimOptions &options = {});

    // One command line without terminator; each reply line ends with CR LF.
    std::vector<QByteArray> Feed(const QByteArray &line);
    // Every command line fed so far, in order (for tests: what the program sent).
    const std::vector<QByteArray> &Received() const { return FReceived; }
    // Forgets the lines received, and the next stillCrossing ones (already on their way).
    void ClearReceived(int stillCrossing = 0)
    {
        FReceived.clear();
        FForget = stillCrossing;
    }
    // The lines the noreply fault left unanswered, in order: what a test may wait for to know
    // a command of the program's went without its reply.
    const std::vector<QByteArray> &Unanswered() const { return FUnanswered; }
    void Advance(qint64 ms);
    // Power off and on: stored switches, attenuation and configuration come back.
    void PowerCycle();

    const TSimFaults &Faults() const { return FFaults; }
    void SetFaults(const TSimFaults &faults);

    const TSimOptions &Options() const { return FOptions; }
    int ChannelCount() const { return FChannelCount; }
    char ModeLetter() const { return FFaults.ErrorMode ? 'E' : char(FMode); }
    quint8 Switches() const { return FSwitches; }
    quint8 ChannelState(int c) const;
    bool OutputAllowed() const { return !FFaults.InterlockOpen; }
    qint64 NowMs() const { return FNowMs; }
    QString Describe() const; // one-line summary for the operator of the simulator

    // Physics, raw units as on the wire (public for the tests' sake).
    int MeasuredRaw(int c, int p) const;
    int OutputPowerTenths() const;
    int HeatSinkCelsius() const;

    static int ChannelCountOf(const QByteArray &deviceType);
    static QByteArray Hex(qint64 value, int width);

private:
    enum { SetParamCount = 10 };
    struct TConfig {
        std::array<std::array<int, SetParamCount>, MaxChannels> Params{};
        std::array<QByteArray, MaxChannels> ModuleSerial;
        int PowerLimit = 0x32;
        int CalRef = 0x064, CalRaw = 0x3E8;
        std::array<int, 10> Dac{};
    };
    struct TChannel {
        bool On = false;
        qint64 TecMs = 0; // time the TEC has run since the channel was enabled
        qint64 OnMs = 0;  // time on since the counter was last read into OpTime
        qint64 OpTime = 0;
    };
    using THandler = QByteArray (TSimInstrument::*)(const QByteArray &arg);
    struct TCommand {
        const char *Prefix;
        THandler Handler;
    };
    static const TCommand Commands[];

    QByteArray Reply(const QByteArray &line);
    void Enforce();
    bool Enabled(int c) const { return FSwitches & (1u << (c - 1)); }
    bool InService() const { return FMode == Service && !FFaults.ErrorMode; }
    bool TempGood(int c) const;
    bool MaySwitchOn(int c) const;
    int CurrentRaw(int c, bool *limited = nullptr) const; // SLD current, 0.01 mA
    QByteArray SetParamText(const TConfig &cfg, int c, int p) const;
    static int Channel(char digit, int count);

    QByteArray Identify(const QByteArray &arg);
    QByteArray ModeQuery(const QByteArray &arg);
    QByteArray ModeLocal(const QByteArray &arg);
    QByteArray ModeRemote(const QByteArray &arg);
    QByteArray ModeService(const QByteArray &arg);
    QByteArray ChannelCmd(const QByteArray &arg);
    QByteArray SwitchCmd(const QByteArray &arg);
    QByteArray Measured(const QByteArray &arg);
    QByteArray GetSet(const QByteArray &arg);
    QByteArray GetFactory(const QByteArray &arg);
    QByteArray UserSet(const QByteArray &arg);
    QByteArray ServiceSet(const QByteArray &arg);
    QByteArray Temperature(const QByteArray &arg);
    QByteArray UserLimit(const QByteArray &arg);
    QByteArray ServiceLimit(const QByteArray &arg);
    QByteArray Attenuation(const QByteArray &arg);
    QByteArray UserStore(const QByteArray &arg);
    QByteArray ServiceStore(const QByteArray &arg);
    QByteArray Output(const QByteArray &arg);
    QByteArray SerialCmd(const QByteArray &arg);
    QByteArray ResetCounter(const QByteArray &arg);
    QByteArray Dac(const QByteArray &arg);
    QByteArray Calibration(const QByteArray &arg);
    QByteArray Monitor(const QByteArray &arg);

    TSimOptions FOptions;
    TSimFaults FFaults;
    int FChannelCount = 0;
    TMode FMode = Local;
    qint64 FNowMs = 0;
    quint8 FSwitches = 0, FStoredSwitches = 0;
    int FAttenuation = 0, FStoredAttenuation = 0;
    QByteArray FSerial;
    std::vector<QByteArray> FReceived;
    std::vector<QByteArray> FUnanswered;
    int FForget = 0;
    TConfig FConfig, FStored, FFactory;
    std::array<TChannel, MaxChannels> FChannels{};
};
