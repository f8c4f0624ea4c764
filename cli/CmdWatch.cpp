// watch: the data-log quantities, sample after sample, on the screen and into files. Queries
// only; the instrument is left as it was found.

#include "cli/CliOutput.h"
#include "cli/CliSession.h"
#include "cli/CliSignals.h"
#include "cli/Subcommands.h"
#include "core/DataLogRecord.h"
#include "core/instrument/Rules.h"
#include "device/Commands.h"
#include "device/RecordFile.h"

#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <cmath>

using namespace CliOut;
namespace Cmd = Commands;

namespace
{

// Names and units of the logged parameters (DataLog::ChannelParams), for the CSV header.
const char *const CsvNames[4] = {"i_tec_a", "t_real_ohm", "i_real_ma", "ipd_real_ua"};

// Why a file takes no rows; a pipe is pointed to standard output, where the samples go too.
QString WriteError(const TRecordFile &f)
{
    if (f.Error() == QLatin1String(NotRegularFileText))
        return f.Error() + QStringLiteral(" (for a pipe, read the samples from standard output)");
    return f.Error();
}

struct TSample {
    QDateTime Time;
    QList<std::array<bool, 4>> Read; // per channel, per logged parameter
    bool Temperature = false;        // "UT" answered
    bool Complete() const
    {
        bool all = Temperature;
        for (const auto &r : Read)
            for (bool b : r)
                all = all && b;
        return all;
    }
};

class TWatch
{
public:
    TWatch(const TCliContext &c, TCliSession &s) : FReq(c.Request), FS(s), FD(s.Model()) {}

    // Opens the files before the port is touched: a file that cannot be written is bad input.
    bool OpenFiles();
    // A CSV file that already holds rows must hold this device's columns.
    bool CheckCsvHeader();
    int Run();

private:
    TSample Read();
    // Tells on stderr when the line is lost and when the instrument is back; false when
    // another instrument answers in its place.
    bool FollowLink();
    bool Show(const TSample &s);
    bool Log(const TSample &s);
    QString CsvHeader() const;
    QString LiveTable(const TSample &s) const;
    QString Line(const TSample &s) const;
    QJsonObject Json(const TSample &s) const;
    QString Param(int ch, int i, const TSample &s, bool withUnit) const;
    bool PowerRead(const TSample &s) const { return s.Temperature && ReportsPower(FD); }
    bool SensorRead(const TSample &s) const
    {
        return s.Temperature && FD.RadiatorTemperature != -128;
    }

    const TCliRequest &FReq;
    TCliSession &FS;
    const TDeviceModel &FD; // the driver's model, read after each exchange
    TRecordFile FCsv, FDat; // not written while their path is empty
    bool FCsvNew = false;
    int FLiveLines = 0; // lines of the live table on the terminal, to draw over
    qint64 FSamples = 0;
    bool FWaiting = false; // for the instrument, the line lost
};

bool TWatch::OpenFiles()
{
    for (auto [file, path] : {std::pair{&FCsv, &FReq.CsvPath}, std::pair{&FDat, &FReq.DatPath}}) {
        if (path->isEmpty())
            continue;
        file->SetPath(*path);
        qint64 size = 0;
        if (!file->Check(&size)) {
            Err(QStringLiteral("cannot write %1: %2").arg(*path, WriteError(*file)));
            return false;
        }
        if (file == &FCsv)
            FCsvNew = size == 0;
    }
    return true;
}

QString TWatch::CsvHeader() const
{
    QStringList h{QStringLiteral("time")};
    for (int ch = 1; ch <= FS.ChannelCount(); ++ch)
        for (const char *name : CsvNames)
            h << QStringLiteral("ch%1_%2").arg(ch).arg(QLatin1String(name));
    h << QStringLiteral("output_power_mw") << QStringLiteral("heat_sink_c");
    return h.join(u',');
}

bool TWatch::CheckCsvHeader()
{
    if (FCsv.Path().isEmpty() || FCsvNew)
        return true;
    QFile in(FReq.CsvPath);
    QString first;
    if (in.open(QIODevice::ReadOnly))
        first = QString::fromUtf8(in.readLine()).trimmed();
    if (first == CsvHeader())
        return true;
    Err(QStringLiteral("%1 holds other columns than this %2 gives; choose another file")
            .arg(FReq.CsvPath, FD.DeviceType));
    return false;
}

TSample TWatch::Read()
{
    TSample s;
    s.Time = QDateTime::currentDateTime();
    if (FS.Snapshot()->Link != TLinkState::Connected) {
        // Waiting for the instrument: a sample of empty values, the line left alone.
        for (int ch = 1; ch <= FS.ChannelCount(); ++ch)
            s.Read << std::array<bool, 4>{};
        return s;
    }
    // One step on the session's worker: the sample's exchanges back to back.
    QStringList commands;
    for (int ch = 1; ch <= FS.ChannelCount(); ++ch)
        for (const int p : DataLog::ChannelParams)
            commands << Cmd::Measured(ch, p);
    commands << Cmd::Temperature();
    const QList<bool> answered = FS.ExchangeAll(commands);
    for (int ch = 1; ch <= FS.ChannelCount(); ++ch) {
        std::array<bool, 4> r{};
        for (size_t i = 0; i < r.size(); ++i)
            r[i] = answered[qsizetype(4 * (ch - 1) + int(i))];
        s.Read << r;
    }
    s.Temperature = answered.last();
    return s;
}

QString TWatch::Param(int ch, int i, const TSample &s, bool withUnit) const
{
    if (!s.Read[ch - 1][size_t(i)])
        return QStringLiteral("-");
    const int p = DataLog::ChannelParams[size_t(i)];
    return withUnit ? Shown(FD, ch, p, false) : FD.FormatParamStr(ch, p);
}

QString TWatch::LiveTable(const TSample &s) const
{
    QString head = QStringLiteral("%1 #%2 on %3: sample %4 at %5")
                       .arg(FD.DeviceType, FD.Serial, FS.Port())
                       .arg(FSamples)
                       .arg(QLocale().toString(s.Time.time(), QStringLiteral("HH:mm:ss")));
    QList<QStringList> rows = {{"Channel", "I_TEC", "T_REAL", "I_REAL", "IPD_REAL"}};
    for (int ch = 1; ch <= FS.ChannelCount(); ++ch) {
        QStringList row{QString::number(ch)};
        for (int i = 0; i < 4; ++i)
            row << Param(ch, i, s, true);
        rows << row;
    }
    const QString power = PowerRead(s) ? OneDecimal(double(FD.OutputPower)) + QStringLiteral(" mW")
                                       : QStringLiteral("-");
    const QString temp =
        s.Temperature ? TemperatureText(FD.RadiatorTemperature) : QStringLiteral("-");
    return head + QStringLiteral(" (Ctrl+C ends)\n") + Table(rows) +
           QStringLiteral("Output power %1, heat sink %2\n").arg(power, temp);
}

QString TWatch::Line(const TSample &s) const
{
    static const char *const names[4] = {"I_TEC", "T_REAL", "I_REAL", "IPD_REAL"};
    QString line = IsoNow(s.Time);
    for (int ch = 1; ch <= FS.ChannelCount(); ++ch) {
        line += QStringLiteral(" ch%1").arg(ch);
        for (int i = 0; i < 4; ++i) {
            QString v = Param(ch, i, s, true);
            line += QStringLiteral(" %1=%2").arg(QLatin1String(names[i]), v.remove(u' '));
        }
    }
    line += QStringLiteral(" power=%1 heat_sink=%2\n")
                .arg(PowerRead(s) ? OneDecimal(double(FD.OutputPower)) + QStringLiteral("mW")
                                  : QStringLiteral("-"),
                     SensorRead(s) ? QStringLiteral("%1C").arg(FD.RadiatorTemperature)
                                   : QStringLiteral("-"));
    return line;
}

QJsonObject TWatch::Json(const TSample &s) const
{
    QJsonArray channels;
    for (int ch = 1; ch <= FS.ChannelCount(); ++ch) {
        const TSLDChannel &c = FD.Channels[ch];
        QJsonObject o{{"channel", ch}};
        for (int i = 0; i < 4; ++i)
            o.insert(
                QLatin1String(CsvNames[i]),
                JsonNumber(c.Params[DataLog::ChannelParams[size_t(i)]], s.Read[ch - 1][size_t(i)]));
        channels.append(o);
    }
    return {{"time", IsoNow(s.Time)},
            {"channels", channels},
            {"output_power_mw", PowerRead(s)
                                    ? QJsonValue(std::round(double(FD.OutputPower) * 10) / 10)
                                    : QJsonValue()},
            {"heat_sink_c", SensorRead(s) ? QJsonValue(FD.RadiatorTemperature) : QJsonValue()}};
}

bool TWatch::Show(const TSample &s)
{
    if (FReq.Json)
        return Out(JsonLine(Json(s)));
    if (!StdoutIsTerminal())
        return Out(Line(s));
    // Redraw the table in place: up over the last one, every line cleared to its end.
    QString text = FLiveLines > 0 ? QStringLiteral("\x1b[%1A").arg(FLiveLines) : QString();
    const QStringList lines = LiveTable(s).split(u'\n', Qt::SkipEmptyParts);
    for (const QString &l : lines)
        text += u'\r' + l + QStringLiteral("\x1b[K\n");
    FLiveLines = int(lines.size());
    return Out(text);
}

bool TWatch::Log(const TSample &s)
{
    const auto write = [](TRecordFile &f, const QByteArray &line) {
        // Each row whole or not at all: a full disk never leaves half a row.
        if (f.Append(line))
            return true;
        Err(QStringLiteral("cannot write %1: %2").arg(f.Path(), WriteError(f)));
        return false;
    };
    if (!FCsv.Path().isEmpty()) {
        if (FCsvNew && !write(FCsv, CsvHeader().toUtf8() + "\r\n"))
            return false;
        FCsvNew = false;
        QStringList row{IsoNow(s.Time)};
        for (int ch = 1; ch <= FS.ChannelCount(); ++ch)
            for (int i = 0; i < 4; ++i)
                row << (s.Read[ch - 1][size_t(i)]
                            ? PlainNumber(FD.Channels[ch].Params[DataLog::ChannelParams[size_t(i)]])
                            : QString());
        row << (PowerRead(s) ? QString::number(double(FD.OutputPower), 'f', 1) : QString())
            << (SensorRead(s) ? QString::number(FD.RadiatorTemperature) : QString());
        if (!write(FCsv, row.join(u',').toUtf8() + "\r\n"))
            return false;
    }
    if (!FDat.Path().isEmpty()) {
        const DataLog::TRecord rec = DataLog::MakeRecord(FD, s.Time, {s.Read, s.Temperature});
        if (!write(FDat, DataLog::RecordLine(rec)))
            return false;
    }
    return true;
}

bool TWatch::FollowLink()
{
    const TInstrumentSession::TSnapshotPtr snap = FS.Snapshot();
    if (FS.HolderLost())
        return false; // said on stderr as it went
    if (snap->OtherInstrument) {
        Err(QString::fromStdString(snap->FaultReason) +
            QStringLiteral("; it is not watched in place of the one that was"));
        return false;
    }
    const bool waiting = snap->Link != TLinkState::Connected;
    if (waiting && !FWaiting)
        Err(QStringLiteral("%1 (%2)").arg(QString::fromStdString(WaitingText(*snap)),
                                          QString::fromStdString(snap->FaultReason)));
    else if (!waiting && FWaiting)
        Err(QStringLiteral("the instrument on %1 is back").arg(FS.Port()));
    FWaiting = waiting;
    return true;
}

int TWatch::Run()
{
    const qint64 intervalMs = std::llround(FReq.IntervalS * 1000);
    QElapsedTimer clock;
    clock.start();
    qint64 due = 0;
    qint64 incomplete = 0;
    int rc = ExitOk;
    while (!CliSignals::Interrupted() && (!FReq.Count || FSamples < *FReq.Count)) {
        if (FSamples > 0 && !CliSignals::Wait(int(std::max<qint64>(0, due - clock.elapsed()))))
            break;
        // Start to start; a sample that overran the interval delays the next, nothing piles up.
        due = std::max(due + intervalMs, clock.elapsed());
        const TSample s = Read();
        if (!FollowLink()) {
            rc = ExitInstrument;
            break;
        }
        ++FSamples;
        if (!s.Complete())
            ++incomplete;
        if (!Log(s)) {
            rc = ExitInstrument;
            break;
        }
        // A reader that went away (a closed pipe) ends the watch like Ctrl+C.
        if (!Show(s))
            break;
    }
    if (incomplete > 0) {
        Err(QStringLiteral("%1 of %2 samples miss values the instrument did not answer")
                .arg(incomplete)
                .arg(FSamples));
        rc = ExitInstrument;
    }
    return rc;
}

} // namespace

int RunWatch(const TCliContext &c)
{
    TCliSession s;
    TWatch w(c, s);
    if (!w.OpenFiles())
        return ExitUsage;
    if (const int rc = s.Open(c))
        return rc;
    if (!w.CheckCsvHeader()) {
        s.Finish();
        return ExitUsage;
    }
    const int rc = w.Run();
    s.Finish();
    return rc;
}
