// selftest: the program's self-test procedure, with progress on stderr, the report on stdout
// and, when asked, saved as the program saves it (RTF) and as plain text.

#include "cli/CliOutput.h"
#include "cli/CliSession.h"
#include "cli/CliSignals.h"
#include "cli/Subcommands.h"
#include "core/RtfWriter.h"
#include "core/SelfTestProcedure.h"
#include "core/share/HolderClient.h"
#include "core/share/ShareProtocol.h"
#include "device/RecordFile.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QJsonArray>
#include <QRegularExpression>

using namespace CliOut;

namespace
{

// Follows the report as it grows and tells which step runs: a bar on a terminal, one line per
// step otherwise.
class TProgress : public TSelfTestReport
{
public:
    explicit TProgress(int channels) : FTotal(5 + 2 * channels), FChannels(channels) {}

    void LineAppended(const QString &line) override
    {
        static const QRegularExpression settle(QStringLiteral("^Channel (\\d) activated$"));
        if (line == u"Optical unit:")
            Step(1, QStringLiteral("reading the parameters"));
        else if (const auto m = settle.match(line); m.hasMatch())
            Step(3 + m.captured(1).toInt(),
                 QStringLiteral("settling the temperature of channel %1").arg(m.captured(1)));
        else if (line == u"All SLDs activated")
            Step(4 + 2 * FChannels, QStringLiteral("all SLDs on, then off"));
        else if (line == u"Self test interrupted")
            Step(FStep, QStringLiteral("interrupted: putting the instrument back"));
        else if (line.startsWith(QStringLiteral("The instrument stopped answering")))
            Step(FStep, QStringLiteral("no reply: putting the instrument back"));
    }
    void LineChanged(int, const QString &line) override
    {
        static const QRegularExpression sld(QStringLiteral("SLD(\\d) (activated|disabled)\t$"));
        if (line.startsWith(QStringLiteral("Module 1 factory:")))
            Step(2, QStringLiteral("reading the factory values"));
        else if (line.startsWith(QStringLiteral("Module 1 real data:")))
            Step(3, QStringLiteral("reading the real data"));
        else if (const auto m = sld.match(line); m.hasMatch())
            Step(3 + FChannels + m.captured(1).toInt(),
                 QStringLiteral("SLD%1 on alone").arg(m.captured(1)));
    }
    // After every exchange: keeps the bar's clock going through the long settling checks.
    void Exchanged()
    {
        if (FTty && FRedraw.elapsed() >= 200)
            Draw();
    }
    void Start()
    {
        FClock.start();
        Step(0, QStringLiteral("identifying"));
    }
    void Finish(bool stopped)
    {
        if (FTty) {
            if (!stopped)
                FStep = FTotal;
            FText = QStringLiteral("stopped");
            Draw();
            Progress(QStringLiteral("\n"));
        } else {
            Progress(stopped ? QStringLiteral("sldctl: selftest: stopped\n")
                             : QStringLiteral("sldctl: selftest: done\n"));
        }
    }

private:
    void Step(int step, const QString &text)
    {
        // Every column of a block passes here; the step is told once.
        if (step == FStep && text == FText)
            return;
        FStep = step;
        FText = text;
        if (FTty)
            Draw();
        else
            Progress(QStringLiteral("sldctl: selftest: %1\n").arg(text));
    }
    void Draw()
    {
        constexpr int Width = 24;
        const int filled = FTotal > 0 ? Width * FStep / FTotal : Width;
        Progress(QStringLiteral("\r[%1%2] %3%  %4 s  %5\x1b[K")
                     .arg(QString(filled, u'#'), QString(Width - filled, u'.'))
                     .arg(100 * FStep / std::max(1, FTotal), 3)
                     .arg(FClock.elapsed() / 1000)
                     .arg(FStep >= FTotal ? QStringLiteral("done") : FText));
        FRedraw.start();
    }

    const bool FTty = StderrIsTerminal();
    const int FTotal;
    const int FChannels;
    int FStep = 0;
    QString FText;
    QElapsedTimer FClock, FRedraw;
};

// The report as it grows on the session's worker, handed to the progress on sldctl's thread.
class TForwardedReport : public TSelfTestReport
{
public:
    TForwardedReport(TCliSession &s, TProgress &progress) : FS(s), FProgress(progress) {}
    void LineAppended(const QString &line) override
    {
        FS.Post([this, line] { FProgress.LineAppended(line); });
    }
    void LineChanged(int index, const QString &line) override
    {
        FS.Post([this, index, line] { FProgress.LineChanged(index, line); });
    }

private:
    TCliSession &FS;
    TProgress &FProgress;
};

// A file the report can be saved to: its folder exists and takes files, and it is no folder.
bool Writable(const QString &path)
{
    const QFileInfo fi(path);
    const QFileInfo dir(fi.absolutePath());
    QString why;
    if (fi.isDir())
        why = QStringLiteral("it is a folder");
    else if (fi.exists() && !fi.isFile())
        why = QString::fromLatin1(NotRegularFileText);
    else if (!dir.isDir())
        why = QStringLiteral("no folder %1").arg(QDir::toNativeSeparators(dir.filePath()));
    else if (!dir.isWritable() || (fi.exists() && !fi.isWritable()))
        why = QStringLiteral("permission denied");
    if (why.isEmpty())
        return true;
    Err(QStringLiteral("cannot write %1: %2").arg(path, why));
    return false;
}

// The report as plain text: tabs expanded to the report's columns, CR LF line ends.
bool SaveText(const QString &path, const QStringList &lines)
{
    QByteArray text;
    for (const QString &l : lines)
        text += ExpandTabs(l).toLocal8Bit() + "\r\n";
    const QString reason = ReplaceFile(path, text);
    if (reason.isEmpty())
        return true;
    Err(QStringLiteral("cannot write %1: %2").arg(path, reason));
    return false;
}

// The self test run by the process that holds the port: started there, its progress followed
// in the snapshots it publishes, and its report and outcome taken from the last one. False with
// the message on stderr when it could not run or the holder went away.
bool RunThroughHolder(TCliSession &s, TSelfTestOutcome &outcome, QStringList &lines)
{
    THolderClient &h = s.Holder();
    const auto before = h.Call({{"op", "status"}});
    const auto subscribed = h.Call({{"op", "subscribe"}});
    const auto started = h.Call({{"op", "selftest"}});
    if (!before || !subscribed || !started) {
        Err(QStringLiteral("the process serving %1 went away").arg(s.Port()));
        return false;
    }
    if (!THolderClient::Done(started)) {
        Err(started->value(QStringLiteral("detail")).toString());
        return false;
    }
    const uint64_t since =
        ShareProtocol::SnapshotFromJson(before->value(QStringLiteral("snapshot")).toObject())
            .Sequence;
    int shown = 0;
    bool seenRunning = false;
    for (;;) {
        if (CliSignals::Interrupted()) {
            Err(QStringLiteral("interrupted; the self test goes on in the process that holds %1")
                    .arg(s.Port()));
            return false;
        }
        const auto e = h.NextEvent(200);
        if (!h.Connected()) {
            Err(QStringLiteral("the process serving %1 went away").arg(s.Port()));
            return false;
        }
        if (!e || e->value(QStringLiteral("event")).toString() != QStringLiteral("snapshot"))
            continue;
        const TInstrumentSnapshot snap =
            ShareProtocol::SnapshotFromJson(e->value(QStringLiteral("snapshot")).toObject());
        if (snap.Sequence <= since)
            continue;
        if (snap.SelfTestRunning) {
            seenRunning = true;
            if (snap.SelfTestProgress >= shown + 10) {
                shown = snap.SelfTestProgress / 10 * 10;
                Err(QStringLiteral("self test: %1 %").arg(shown));
            }
            continue;
        }
        if (!seenRunning && snap.SelfTestReport.empty())
            continue;
        lines = QString::fromStdString(snap.SelfTestReport).split(u'\n');
        outcome.Stopped = snap.SelfTestStopped;
        outcome.Interrupted = snap.SelfTestInterrupted;
        outcome.LostAt = QString::fromStdString(snap.SelfTestLostAt);
        for (const std::string &line : snap.SelfTestNotRestored)
            outcome.NotRestored << QString::fromStdString(line);
        outcome.Summary = QString::fromStdString(snap.SelfTestSummary);
        return true;
    }
}

} // namespace

int RunSelfTest(const TCliContext &c)
{
    const TCliRequest &r = c.Request;
    if ((!r.RtfPath.isEmpty() && !Writable(r.RtfPath)) ||
        (!r.TextPath.isEmpty() && !Writable(r.TextPath)))
        return ExitUsage;
    // The procedure takes computer control ("MU") and gives it back itself.
    TCliSession s(true);
    if (const int rc = s.Open(c))
        return rc;
    const bool wasRemote = s.Model().Remote;
    Err(QStringLiteral("self test of %1 #%2: the optical cable should be disconnected and the "
                       "FC/APC adapter closed with its lid")
            .arg(s.Model().DeviceType, s.Model().Serial));

    // The procedure runs on the session's worker as one step; its progress is drawn here.
    TProgress progress(s.ChannelCount());
    TForwardedReport report(s, progress);
    const TSelfTestTiming timing = r.Timing.value_or(TSelfTestTiming{});
    TSelfTestOutcome outcome;
    QStringList lines;
    progress.Start();
    if (s.Shared()) {
        // The holder runs it, under computer control, with the timing it was started with.
        if (!s.TakeControl() || !RunThroughHolder(s, outcome, lines)) {
            s.Finish();
            return ExitInstrument;
        }
    } else {
        s.Audit(QStringLiteral("selftest"), {}, true);
        s.Step([&](TDriver &drv) {
            TSelfTestProcedure procedure(drv, report, timing);
            procedure.OnExchange = [&s, &progress](const QString &, const QString &, bool) {
                s.Post([&progress] { progress.Exchanged(); });
            };
            procedure.StopRequested = [] { return CliSignals::Interrupted(); };
            procedure.Run();
            outcome = procedure.Outcome();
            lines = procedure.Lines();
            return TCliSession::TOutcome{};
        });
    }
    progress.Finish(outcome.Stopped);
    const bool usbFailed = lines.contains(QStringLiteral("USB mode failed"));

    // A run cut short, by a signal or a lost reply, measured nothing after that point.
    int rc = outcome.Stopped || usbFailed ? ExitInstrument : ExitOk;
    if (outcome.Interrupted)
        Err(QStringLiteral("interrupted"));
    if (!outcome.LostAt.isEmpty())
        Err(QStringLiteral("the instrument stopped answering at \"%1\"").arg(outcome.LostAt));
    if (outcome.Stopped)
        Err(outcome.Summary);
    for (const QString &line : outcome.NotRestored)
        Err(line);
    if (usbFailed)
        Err(QStringLiteral("the instrument refused computer control"));
    if (s.Shared()) {
        // The holder's session recorded the run; control taken for it goes back unless asked.
        if (!wasRemote && !r.StayRemote) {
            const auto back = s.Holder().Call({{"op", "local"}});
            if (!THolderClient::Done(back))
                rc = ExitInstrument;
        }
    } else {
        if (r.StayRemote && !wasRemote && !usbFailed && !s.TakeControl())
            rc = ExitInstrument;
        s.Audit(QStringLiteral("selftest_end"), {}, rc == ExitOk);
    }
    s.Finish();

    QString error;
    if (!r.RtfPath.isEmpty() && !Rtf::SaveReport(r.RtfPath, lines, &error)) {
        Err(error);
        rc = ExitInstrument;
    }
    if (!r.TextPath.isEmpty() && !SaveText(r.TextPath, lines))
        rc = ExitInstrument;

    bool written;
    if (r.Json) {
        written = Out(JsonLine(
            {{"report", QJsonArray::fromStringList(lines)},
             {"interrupted", outcome.Interrupted},
             {"stopped", outcome.Stopped},
             {"lost_at", outcome.LostAt.isEmpty() ? QJsonValue() : QJsonValue(outcome.LostAt)},
             {"not_restored", QJsonArray::fromStringList(outcome.NotRestored)},
             {"rtf", r.RtfPath.isEmpty() ? QJsonValue() : QJsonValue(r.RtfPath)},
             {"text", r.TextPath.isEmpty() ? QJsonValue() : QJsonValue(r.TextPath)}}));
    } else {
        QString text;
        for (const QString &l : lines)
            text += ExpandTabs(l) + u'\n';
        written = Out(text);
    }
    return written ? rc : ExitInstrument;
}
