/*
 * Runs the service window: it builds the UI, owns a TServiceCycle driven by Timer1's ticks, and
 * manages its start and stop around showing and hiding. Every call into the cycle goes through
 * OnCycle. While the window is shown, the cycle may be moved to the thread set by RunCycleOn, and
 * FormClose stops it and brings it back. Cycle signals and driver replies each carry a model
 * snapshot, stored in FModel before the matching Show or parse method runs. FShown makes FormShow
 * and FormClose run once per non-spontaneous show and hide, and an event filter on all children
 * catches Ctrl+J to show or hide the Reset counters tab.
 */
#include "ui/service/MainFormOpticalUnit.h"

#include "device/Commands.h"
#include "ui_MainFormOpticalUnit.h"

#include <QApplication>
#include <QKeyEvent>
#include <QLocale>
#include <QProxyStyle>
#include <QPushButton>
#include <QTabBar>
#include <QThread>
#include <QTimer>

namespace
{

// ShowLink shows this in the status line while the model reports the link as down.
const QString LinkLostText = QStringLiteral(
    "No connection to the instrument: the values shown are not current. Close this window and "
    "reconnect.");

// Only the tabs' horizontal padding is changed, to 12 pixels; every other metric comes from the
// base style.
class TCompactTabStyle : public QProxyStyle
{
public:
    int pixelMetric(PixelMetric metric, const QStyleOption *option,
                    const QWidget *widget) const override
    {
        if (metric == PM_TabBarTabHSpace)
            return 12;
        return QProxyStyle::pixelMetric(metric, option, widget);
    }
};

} // namespace

// The cycle is created on the form's thread and is moved only in FormShow; nothing is started
// until the window is shown.
TForm1::TForm1(TSLDriver &drv, QWidget *parent)
    : QDialog(parent), FDrv(drv), ui(std::make_unique<Ui::TForm1>())
{
    ui->setupUi(this);
    QFont f(QStringLiteral("Tahoma"));
    f.setPixelSize(11);
    setFont(f);
    resize(628, 353);
    move(60, 0);

    FCycle = std::make_unique<TServiceCycle>(FDrv);
    TServiceCycle *cycle = FCycle.get();
    // Each told with the model as the cycle saw it: the cycle may run on another thread.
    const auto with = [this](void (TForm1::*show)()) {
        // The snapshot is stored before the show method runs, so that method reads the state the
        // cycle signalled.
        return [this, show](TDeviceModelPtr model) {
            FModel = std::move(model);
            (this->*show)();
        };
    };
    connect(cycle, &TServiceCycle::Started, this, with(&TForm1::ShowStarted));
    connect(cycle, &TServiceCycle::Ticked, this, with(&TForm1::ShowLink));
    connect(cycle, &TServiceCycle::LineSending, this,
            [this] { SetStatus(QString(), false); }); // an answer to an earlier request is old
    connect(cycle, &TServiceCycle::TemperatureRead, this, with(&TForm1::ShowTemperature));
    connect(cycle, &TServiceCycle::GaveUp, this, with(&TForm1::ShowState));
    // Ticks every TickMs while running; FormShow starts it, FormClose stops it, and EngineRunning
    // reports whether it is active.
    Timer1 = new QTimer(this);
    Timer1->setObjectName(QStringLiteral("Timer1"));
    Timer1->setInterval(TServiceCycle::TickMs);
    connect(Timer1, &QTimer::timeout, this, &TForm1::Timer1Timer);

    // Narrow tabs: with "Reset counters" shown, all ten captions still fit the design's width.
    auto *tabStyle = new TCompactTabStyle;
    // setStyle does not take ownership of the style, so parenting it to the form frees it with the
    // form.
    tabStyle->setParent(this);
    ui->PageControl1->tabBar()->setStyle(tabStyle);
    ui->PageControl1->setCurrentIndex(CommonPage);
    // Hidden until Ctrl+J shows it.
    ui->PageControl1->setTabVisible(ResetCountersPage, false);
    ConnectHandlers();

    // Key preview: the window sees key presses before the focused control does.
    for (QWidget *w : findChildren<QWidget *>())
        w->installEventFilter(this);
}

// If the window was never hidden, the cycle is stopped and brought home before the form and its
// cycle are destroyed.
TForm1::~TForm1()
{
    if (FShown)
        FormClose();
}

// Only records the thread; the next FormShow moves the cycle there.
void TForm1::RunCycleOn(QThread *thread)
{
    FCycleThread = thread;
}

// Calls posted to the same object run in the order they were posted, so queued commands reach the
// cycle in click order.
void TForm1::OnCycle(std::function<void(TServiceCycle &)> fn)
{
    // At once on the cycle's own thread, queued to it otherwise.
    QMetaObject::invokeMethod(FCycle.get(),
                              [cycle = FCycle.get(), fn = std::move(fn)] { fn(*cycle); });
}

void TForm1::ConnectHandlers()
{
    // Buttons carrying a Tag share the Read and Set handlers; the Tag selects the row.
    for (QPushButton *b : findChildren<QPushButton *>()) {
        // Only buttons given a Tag property are connected here; the rest are connected one by one
        // below.
        if (!b->property("Tag").isValid())
            continue;
        if (b->objectName().contains(QLatin1String("ReadButton")))
            connect(b, &QPushButton::clicked, this, [this, b] { ReadButtonClick(b); });
        else
            connect(b, &QPushButton::clicked, this, [this, b] { SetButtonClick(b); });
    }
    connect(ui->PageControl1, &QTabWidget::currentChanged, this, &TForm1::PageControl1Change);
    connect(ui->Button1, &QPushButton::clicked, this, &TForm1::Button1Click);
    connect(ui->StoreConfigurationButton, &QPushButton::clicked, this,
            &TForm1::StoreConfigurationButtonClick);
    connect(ui->OPM_RAW_Data_Read_Button, &QPushButton::clicked, this,
            &TForm1::OPM_RAW_Data_Read_ButtonClick);
    connect(ui->OPM_CAL_Read_Button, &QPushButton::clicked, this,
            &TForm1::OPM_CAL_Read_ButtonClick);
    connect(ui->OPM_CAL_Set_Button, &QPushButton::clicked, this, &TForm1::OPM_CAL_Set_ButtonClick);
    connect(ui->PowerLimitReadButton, &QPushButton::clicked, this,
            &TForm1::PowerLimitReadButtonClick);
    connect(ui->PowerLimitSetButton, &QPushButton::clicked, this,
            &TForm1::PowerLimitSetButtonClick);
    // clicked, not toggled: setting the box from the model must queue nothing.
    connect(ui->CheckBox9, &QCheckBox::clicked, this, &TForm1::CheckBox9Click);
    connect(ui->Button51, &QPushButton::clicked, this, &TForm1::Button51Click);
    connect(ui->Button52, &QPushButton::clicked, this, &TForm1::Button52Click);
    connect(ui->Button53, &QPushButton::clicked, this, &TForm1::Button53Click);
    connect(ui->Button54, &QPushButton::clicked, this, &TForm1::Button54Click);
}

int TForm1::Page() const
{
    return ui->PageControl1->currentIndex();
}

// True from FormShow to FormClose.
bool TForm1::EngineRunning() const
{
    return Timer1->isActive();
}

// A spontaneous show, such as restoring from minimised, does not start the cycle again.
void TForm1::showEvent(QShowEvent *event)
{
    QDialog::showEvent(event);
    if (!event->spontaneous() && !FShown)
        FormShow();
}

void TForm1::hideEvent(QHideEvent *event)
{
    // close(), reject(), done() and hide() all end here; minimising is spontaneous.
    if (!event->spontaneous() && FShown)
        FormClose();
    QDialog::hideEvent(event);
}

// The reply connection is made on each showing and removed in FormClose, so replies reach the form
// only while it is shown.
void TForm1::FormShow()
{
    FShown = true;
    FReplyConnection = connect(&FDrv, &TSLDriver::ReplyDecodedWith, this,
                               [this](const QString &reply, TDeviceModelPtr model) {
                                   FModel = std::move(model);
                                   OnSldParseString(reply);
                               });
    // While shown the cycle works where the driver is worked with.
    if (FCycleThread && FCycleThread != thread() && FCycleThread->isRunning())
        FCycle->moveToThread(FCycleThread);
    // Start and the polling setting go in one call, so they run together on the cycle's thread.
    OnCycle([poll = Page() == CommonPage](TServiceCycle &c) {
        c.Start();
        c.SetPollTemperature(poll);
    });
    Timer1->start();
}

void TForm1::ShowStarted()
{
    ShowState();
    for (int n = 1; n <= 4; ++n)
        ui->PageControl1->setTabVisible(n, n <= FModel->ChannelCount);
}

// The timer stops first so no new ticks are posted. moveToThread must be called on the thread the
// cycle lives on, so the stop runs there through a blocking call that returns once the cycle is
// home. It runs directly when the cycle is already home or its thread has stopped, because a
// blocking call could never be served then.
void TForm1::FormClose()
{
    FShown = false;
    Timer1->stop();
    // The cycle comes home, stopped, once its last tick has ended.
    QThread *home = thread();
    const auto stop = [this, home] {
        FCycle->Stop();
        FCycle->moveToThread(home);
    };
    if (FCycle->thread() == home || !FCycle->thread()->isRunning())
        stop();
    else
        QMetaObject::invokeMethod(FCycle.get(), stop, Qt::BlockingQueuedConnection);
    // From here on, decoded replies no longer reach OnSldParseString.
    disconnect(FReplyConnection);
}

bool TForm1::eventFilter(QObject *watched, QEvent *event)
{
    if (event->type() == QEvent::KeyPress) {
        // A key the focused control ignores travels on to its parents; act on it once, where
        // it first arrives.
        QWidget *focus = QApplication::focusWidget();
        // When focus is inside this window, the key is handled where the focused control receives
        // it; otherwise it is handled where the window itself receives it.
        const bool focusHere = focus && isAncestorOf(focus);
        if (watched == (focusHere ? static_cast<QObject *>(focus) : this))
            FormKeyDown(static_cast<QKeyEvent *>(event));
    }
    // The key is not consumed, so the focused control still gets it.
    return QDialog::eventFilter(watched, event);
}

void TForm1::FormKeyDown(QKeyEvent *event)
{
    if (event->key() == Qt::Key_J && (event->modifiers() & Qt::ControlModifier))
        ui->PageControl1->setTabVisible(ResetCountersPage,
                                        !ui->PageControl1->isTabVisible(ResetCountersPage));
}

// An alarm is shown bold and red; an empty style sheet restores the default look.
void TForm1::SetStatus(const QString &text, bool alarm)
{
    ui->StatusLine->setText(text);
    ui->StatusLine->setStyleSheet(alarm ? QStringLiteral("color: #c00000; font-weight: bold")
                                        : QString());
}

// Acts only when the connection state changes, so a status set for another reason is not
// overwritten on every tick. The temperature labels switch between dashes and values with the
// link.
void TForm1::ShowLink()
{
    const bool lost = !FModel->Connected;
    if (lost == FLinkLostShown)
        return;
    FLinkLostShown = lost;
    SetStatus(lost ? LinkLostText : QString(), lost);
    if (Page() == CommonPage)
        ShowTemperature();
}

// The line is always queued, even while the link is down. For display, each CRLF in it is shown as
// a space, so "A\r\nB" appears as "A B".
void TForm1::Queue(const QString &line)
{
    OnCycle([line](TServiceCycle &c) { c.Queue(line); });
    if (!FModel->Connected)
        SetStatus(QStringLiteral("No connection: \"%1\" is not sent. It goes out when this "
                                 "window is shown again with the instrument connected.")
                      .arg(QString(line).replace(QStringLiteral("\r\n"), QStringLiteral(" "))),
                  true);
}

void TForm1::ShowTemperature()
{
    // Values of a lost link are not shown as if they were current.
    if (!Model().Connected) {
        ui->TemperatureLabel->setText(QStringLiteral("---"));
        ui->PowerLabel->setText(QStringLiteral("---"));
        return;
    }
    QLocale loc;
    loc.setNumberOptions(QLocale::OmitGroupSeparator);
    ui->TemperatureLabel->setText(QStringLiteral("%1 °C").arg(Model().RadiatorTemperature));
    // One decimal with the locale's decimal mark and no grouping: 1234.5 shows as "1234.5 mW" in
    // an English locale and "1234,5 mW" in a German one.
    ui->PowerLabel->setText(loc.toString(double(Model().OutputPower), 'f', 1) +
                            QStringLiteral(" mW"));
}

void TForm1::Timer1Timer()
{
    // Each timeout posts one Tick to the cycle, on whichever thread it lives.
    OnCycle([](TServiceCycle &c) { c.Tick(); });
}
