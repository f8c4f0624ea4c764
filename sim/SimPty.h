#pragma once
// TSimPty: puts a TSimInstrument on a pseudo-terminal. One thread, one poll loop over the
// master, standard input (run-time commands) and the line's timers.

#include "sim/SimControl.h"
#include "sim/SimWire.h"

#include <QByteArray>
#include <QString>

class TSimPty
{
public:
    TSimPty(TSimInstrument &instrument, const TSimStartup &startup);
    ~TSimPty();
    TSimPty(const TSimPty &) = delete;
    TSimPty &operator=(const TSimPty &) = delete;

    // Opens the pseudo-terminal (and the link). Returns an error text, empty on success.
    QString Open();
    QString SlavePath() const { return FSlavePath; }
    // Answers until a stop signal arrives (SIGTERM, SIGINT, SIGHUP).
    void Run();

private:
    qint64 NowUs() const;
    void AdvanceClock(qint64 nowUs);
    void Schedule(const std::vector<QByteArray> &replies, qint64 arrivedUs);
    void ReadMaster();
    void ReadStdin();
    void Control(const QString &line);
    // The "received" command: what the program sent, taking first what the master holds.
    QString Received(bool clear);
    void HangUp();
    void RemoveLink();
    // The cable pulled: the line hangs up and the link goes. The instrument runs on.
    QString Unplug();
    // A cable plugged in again: a new pseudo-terminal behind the same link, to the same
    // instrument, or to another one (with serial set: every other option as before, its state
    // from power-up).
    QString Replug(const QByteArray &serial);

    TSimInstrument &FInstrument;
    TSimStartup FStartup;
    QString FLinkName; // --link, kept while unplugged
    TSimWire FWire;
    int FMaster = -1, FSlave = -1;
    bool FStdinOpen = true;
    QString FSlavePath;
    QByteArray FStdinBuf;
    qint64 FClockUs = 0;   // instrument time handed out so far
    qint64 FHangupUs = -1; // when the line hangs up, -1 never
};
