// The service window's reply handling on arbitrary bytes from the instrument. The bytes arrive on
// a real pseudo-terminal; the window's engine tick collects them, cuts them into replies, has the
// driver parse them and brings the page up to date. Input: byte 0 chooses the page, byte 1 the
// channel count; the rest arrives in pieces separated by 0xFF, one engine tick per piece.

#include "core/ProgramSession.h"
#include "device/Driver.h"
#include "ui/common/Dialogs.h"
#include "ui/service/ServiceWindow.h"

#include <QApplication>
#include <QByteArrayList>
#include <QElapsedTimer>
#include <QTabWidget>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <thread>
#include <unistd.h>

namespace
{

void Check(bool ok)
{
    if (!ok)
        std::abort();
}

class TSilentSeam : public TDialogSeam
{
public:
    void Message(QWidget *, const QString &) override {}
    void Warning(QWidget *, const QString &) override {}
    bool Confirm(QWidget *, const QString &) override { return false; }
    int ExecModal(QDialog *) override { return 0; }
};

struct TRig {
    int Master = -1;
    int Slave = -1; // held open: the tty's input count, and master reads never fail
    TSilentSeam Seam;
    TDriver *Drv = nullptr;
    TProgramSession *Session = nullptr; // its cycle on this thread, not polling
    TServiceWindow *Form = nullptr;
    QTabWidget *Pages = nullptr;
};
TRig *Rig = nullptr;

// Answers the identification and the mode query while the driver opens the port.
void AnswerOpening(int master)
{
    QByteArray in;
    for (int i = 0; i < 200; ++i) {
        pollfd p{master, POLLIN, 0};
        if (::poll(&p, 1, 20) <= 0)
            continue;
        char buf[256];
        const ssize_t n = ::read(master, buf, sizeof buf);
        if (n > 0)
            in.append(buf, n);
        if (in.contains("I\r\n")) {
            in.replace("I\r\n", "");
            (void)!::write(master, "I:KTX-Q:14:123456\r\n", 19);
        }
        if (in.contains("M?\r\n")) {
            (void)!::write(master, "MS\r\n", 4);
            return;
        }
    }
}

qsizetype Queued(int fd)
{
    int n = 0;
    return ::ioctl(fd, FIONREAD, &n) == 0 ? n : 0;
}

// What the window wrote; the engine sends only its own requests, never text from a reply.
QByteArray Drain(int master)
{
    QByteArray out;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(master, buf, sizeof buf)) > 0)
        out.append(buf, n);
    return out;
}

} // namespace

// fontconfig keeps what it allocates while it looks up a glyph for the first time for good; that
// is the system library's business, not a leak of the window.
extern "C" const char *__lsan_default_suppressions()
{
    return "leak:libfontconfig.so\n";
}

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    new QApplication(*argc, *argv);
    Rig = new TRig;
    SetDialogSeam(&Rig->Seam);
    Rig->Master = ::posix_openpt(O_RDWR | O_NOCTTY);
    Check(Rig->Master >= 0 && ::grantpt(Rig->Master) == 0 && ::unlockpt(Rig->Master) == 0);
    const QString slave = QString::fromLocal8Bit(::ptsname(Rig->Master));
    Rig->Slave = ::open(::ptsname(Rig->Master), O_RDWR | O_NOCTTY);

    Rig->Drv = new TDriver;
    std::thread peer(AnswerOpening, Rig->Master);
    Rig->Drv->Open(slave);
    peer.join();
    Check(Rig->Drv->Model().Connected && Rig->Drv->Model().ChannelCount == 4);
    ::fcntl(Rig->Master, F_SETFL, O_NONBLOCK);
    Drain(Rig->Master);

    Rig->Session = new TProgramSession(*Rig->Drv, TProgramSession::TThreading::Caller);
    Rig->Form = new TServiceWindow(*Rig->Session);
    Rig->Form->show();
    Rig->Pages = Rig->Form->findChild<QTabWidget *>(QStringLiteral("PageTabs"));
    Check(Rig->Pages);
    // The test drives the ticks itself.
    Rig->Form->StopTicking();
    // Every page drawn once, so that the font system's caches (kept for the process's life)
    // fill before the leak checks of the runs start.
    for (int p = 0; p < Rig->Pages->count(); ++p) {
        Rig->Pages->setCurrentIndex(p);
        (void)Rig->Form->grab();
    }
    // The window's state is what is checked, not its pixels: no repaint per run.
    Rig->Form->setUpdatesEnabled(false);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 2)
        return 0;
    TRig &r = *Rig;
    TDeviceModel m = r.Drv->Model();
    m.Connected = true;
    m.Remote = true;
    m.ServiceMode = true;
    m.ChannelCount = data[1] % 5;
    r.Drv->SetModel(m);

    // The temperature poll of the first page puts the engine in wait for a reply; the page the
    // reply finds is the chosen one.
    r.Pages->setCurrentIndex(TServiceWindow::CommonPage);
    for (int i = 0; i < 3 && !r.Form->Awaiting(); ++i)
        r.Form->PollTick();
    Check(r.Form->Awaiting());
    r.Pages->setCurrentIndex(data[0] % 10);

    const QByteArray input(reinterpret_cast<const char *>(data + 2), qsizetype(size - 2));
    QByteArray sent = Drain(r.Master);
    for (const QByteArray &piece : input.split('\xFF')) {
        const qsizetype before = Queued(r.Slave);
        const ssize_t n = ::write(r.Master, piece.constData(), size_t(piece.size()));
        // The bytes cross the pseudo-terminal on their own time: wait until they are in.
        QElapsedTimer waited;
        waited.start();
        while (n > 0 && Queued(r.Slave) < before + n && waited.elapsed() < 200)
            ::usleep(10);
        r.Form->PollTick();
        sent += Drain(r.Master);
        if (!r.Drv->Model().Connected)
            break; // gave up after its time-out; the window stays usable
    }
    // What the event loop does between two ticks in the program (posted and deferred events);
    // without it Qt's posted events would pile up over the runs.
    QCoreApplication::processEvents();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    // Only the temperature poll ever went out.
    for (const QByteArray &line : sent.split('\n'))
        Check(line.isEmpty() || line == "UT\r");
    Check(r.Form->PendingLine().isEmpty());
    return 0;
}
