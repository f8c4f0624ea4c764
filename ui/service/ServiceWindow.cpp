/*
 * Sets up the service window and ties it to the session's service cycle: showing starts the cycle
 * and listens for replies the driver decoded, and hiding stops the cycle. Every signal from the
 * cycle or the driver carries a model snapshot, which is stored in FModel before the matching Show
 * routine runs, so controls are filled from that snapshot. Controls hand command lines to the
 * session's queue. The status line reports a lost link, a line held back, or the instrument's
 * refusal. A key filter on the children lets Ctrl+J show or hide the reset-counters tab.
 */
#include "ui/service/ServiceWindow.h"

#include "core/ProgramSession.h"
#include "device/Commands.h"
#include "ui_ServiceWindow.h"

#include <QApplication>
#include <QKeyEvent>
#include <QLocale>
#include <QProxyStyle>
#include <QPushButton>
#include <QTabBar>

namespace
{

// Shown in the status line, in the alarm style, whenever the model reports the link lost.
const QString LinkLostText = QStringLiteral(
    "No connection to the instrument: the values shown are not current. Close this window and "
    "reconnect.");

class TCompactTabStyle : public QProxyStyle
{
public:
    int pixelMetric(PixelMetric metric, const QStyleOption *option,
                    const QWidget *widget) const override
    {
        // Only the horizontal tab padding changes; every other metric comes from the base style.
        if (metric == PM_TabBarTabHSpace)
            return 12;
        return QProxyStyle::pixelMetric(metric, option, widget);
    }
};

} // namespace

TServiceWindow::TServiceWindow(TProgramSession &session, QWidget *parent)
    : QDialog(parent), FSession(session), FDrv(session.Driver()),
      ui(std::make_unique<Ui::TServiceWindow>()), FCycle(&session.ServiceCycle())
{
    ui->setupUi(this);
    QFont f(QStringLiteral("Tahoma"));
    f.setPixelSize(11);
    setFont(f);
    // The font is set on the dialog, so the children built by setupUi inherit it; size and
    // position are fixed here.
    resize(628, 353);
    move(60, 0);

    TServiceCycle *cycle = &FSession.ServiceCycle();
    // Each told with the model as the cycle saw it: the cycle may run on another thread.
    const auto with = [this](void (TServiceWindow::*show)()) {
        return [this, show](TDeviceModelPtr model) {
            FModel = std::move(model);
            (this->*show)();
        };
    };
    connect(cycle, &TServiceCycle::Started, this, with(&TServiceWindow::ShowStarted));
    connect(cycle, &TServiceCycle::Ticked, this, with(&TServiceWindow::ShowLink));
    connect(cycle, &TServiceCycle::LineSending, this,
            [this] { SetStatus(QString(), false); }); // an answer to an earlier request is old
    connect(cycle, &TServiceCycle::TemperatureRead, this, with(&TServiceWindow::ShowTemperature));
    connect(cycle, &TServiceCycle::GaveUp, this, with(&TServiceWindow::ShowState));

    // Narrow tabs: with "Reset counters" shown, all ten captions still fit the design's width.
    auto *tabStyle = new TCompactTabStyle;
    // Parented to the window so that it is deleted with it, since setStyle does not take ownership
    // of the style.
    tabStyle->setParent(this);
    ui->PageTabs->tabBar()->setStyle(tabStyle);
    ui->PageTabs->setCurrentIndex(CommonPage);
    // Hidden until Ctrl+J; its index stays ResetCountersPage while hidden.
    ui->PageTabs->setTabVisible(ResetCountersPage, false);
    // Runs after setupUi, because it finds the buttons among the children.
    ConnectHandlers();

    // Key preview: the window sees key presses before the focused control does.
    for (QWidget *w : findChildren<QWidget *>())
        w->installEventFilter(this);
}

TServiceWindow::~TServiceWindow()
{
    // A window destroyed while still shown stops the cycle and drops the reply connection, just as
    // hiding would.
    if (FShown)
        FormClose();
}

void TServiceWindow::ConnectHandlers()
{
    // Buttons carrying a Tag share the Read and Set handlers; the Tag selects the row.
    for (QPushButton *b : findChildren<QPushButton *>()) {
        // Buttons without a Tag keep only the individual handlers connected below.
        if (!b->property("Tag").isValid())
            continue;
        // The name decides between Read and Set: any tagged button whose name lacks ReadButton
        // gets the Set handler.
        if (b->objectName().contains(QLatin1String("ReadButton")))
            connect(b, &QPushButton::clicked, this, [this, b] { ReadButtonClick(b); });
        else
            connect(b, &QPushButton::clicked, this, [this, b] { SetButtonClick(b); });
    }
    connect(ui->PageTabs, &QTabWidget::currentChanged, this, &TServiceWindow::PageTabsChange);
    connect(ui->SetSerialButton, &QPushButton::clicked, this,
            &TServiceWindow::SetSerialButtonClick);
    connect(ui->StoreConfigurationButton, &QPushButton::clicked, this,
            &TServiceWindow::StoreConfigurationButtonClick);
    connect(ui->OPM_RAW_Data_Read_Button, &QPushButton::clicked, this,
            &TServiceWindow::OPM_RAW_Data_Read_ButtonClick);
    connect(ui->OPM_CAL_Read_Button, &QPushButton::clicked, this,
            &TServiceWindow::OPM_CAL_Read_ButtonClick);
    connect(ui->OPM_CAL_Set_Button, &QPushButton::clicked, this,
            &TServiceWindow::OPM_CAL_Set_ButtonClick);
    connect(ui->PowerLimitReadButton, &QPushButton::clicked, this,
            &TServiceWindow::PowerLimitReadButtonClick);
    connect(ui->PowerLimitSetButton, &QPushButton::clicked, this,
            &TServiceWindow::PowerLimitSetButtonClick);
    // clicked, not toggled: setting the box from the model must queue nothing.
    connect(ui->PowerMonitorCheckBox, &QCheckBox::clicked, this,
            &TServiceWindow::PowerMonitorCheckBoxClick);
    connect(ui->ResetCounter1Button, &QPushButton::clicked, this,
            &TServiceWindow::ResetCounter1ButtonClick);
    connect(ui->ResetCounter2Button, &QPushButton::clicked, this,
            &TServiceWindow::ResetCounter2ButtonClick);
    connect(ui->ResetCounter3Button, &QPushButton::clicked, this,
            &TServiceWindow::ResetCounter3ButtonClick);
    connect(ui->ResetCounter4Button, &QPushButton::clicked, this,
            &TServiceWindow::ResetCounter4ButtonClick);
}

int TServiceWindow::Page() const
{
    return ui->PageTabs->currentIndex();
}

bool TServiceWindow::EngineRunning() const
{
    // The engine counts as running exactly between FormShow and FormClose.
    return FShown;
}

void TServiceWindow::StopTicking()
{
    FSession.StopServiceTicking();
}

void TServiceWindow::showEvent(QShowEvent *event)
{
    QDialog::showEvent(event);
    // Only a programmatic show starts the cycle, and only once; restoring from minimised is
    // spontaneous and starts nothing.
    if (!event->spontaneous() && !FShown)
        FormShow();
}

void TServiceWindow::hideEvent(QHideEvent *event)
{
    // close(), reject(), done() and hide() all end here; minimising is spontaneous.
    if (!event->spontaneous() && FShown)
        FormClose();
    QDialog::hideEvent(event);
}

void TServiceWindow::FormShow()
{
    FShown = true;
    // Kept so that FormClose can cut exactly this connection; each reply's snapshot is stored
    // before OnReplyDecoded reads the model.
    FReplyConnection = connect(&FDrv, &TDriver::ReplyDecodedWith, this,
                               [this](const QString &reply, TDeviceModelPtr model) {
                                   FModel = std::move(model);
                                   OnReplyDecoded(reply);
                               });
    // The flag is true only on the common page, the same condition PageTabsChange passes to
    // PollServiceTemperature.
    FSession.StartServiceCycle(Page() == CommonPage);
}

void TServiceWindow::ShowStarted()
{
    ShowState();
    // Tabs 1 to 4 are the OM pages, one per channel; those past the model's ChannelCount are
    // hidden.
    for (int n = 1; n <= 4; ++n)
        ui->PageTabs->setTabVisible(n, n <= FModel->ChannelCount);
}

void TServiceWindow::FormClose()
{
    // Cleared first, so EngineRunning reports false from here on.
    FShown = false;
    // Once its last tick has ended.
    FSession.StopServiceCycle();
    disconnect(FReplyConnection);
}

bool TServiceWindow::eventFilter(QObject *watched, QEvent *event)
{
    if (event->type() == QEvent::KeyPress) {
        // A key the focused control ignores travels on to its parents; act on it once, where
        // it first arrives.
        QWidget *focus = QApplication::focusWidget();
        // Whether the focused widget lies inside this window; if it does not, only the window's
        // own event acts.
        const bool focusHere = focus && isAncestorOf(focus);
        // For example, Ctrl+J typed in a line edit is filtered at the edit and again at each
        // parent it travels to; only the call for the edit itself toggles the tab.
        if (watched == (focusHere ? static_cast<QObject *>(focus) : this))
            FormKeyDown(static_cast<QKeyEvent *>(event));
    }
    return QDialog::eventFilter(watched, event);
}

void TServiceWindow::FormKeyDown(QKeyEvent *event)
{
    // Ctrl+J toggles the reset-counters tab; every other key is left alone.
    if (event->key() == Qt::Key_J && (event->modifiers() & Qt::ControlModifier))
        ui->PageTabs->setTabVisible(ResetCountersPage,
                                    !ui->PageTabs->isTabVisible(ResetCountersPage));
}

void TServiceWindow::SetStatus(const QString &text, bool alarm)
{
    ui->StatusLine->setText(text);
    ui->StatusLine->setStyleSheet(alarm ? QStringLiteral("color: #c00000; font-weight: bold")
                                        : QString());
}

void TServiceWindow::ShowLink()
{
    const bool lost = !FModel->Connected;
    // Acts only on a change of link state, so an instrument message in the status line is not
    // wiped on every tick.
    if (lost == FLinkLostShown)
        return;
    FLinkLostShown = lost;
    SetStatus(lost ? LinkLostText : QString(), lost);
    // Only the common page shows temperature and power, which switch between values and dashes
    // with the link.
    if (Page() == CommonPage)
        ShowTemperature();
}

void TServiceWindow::Queue(const QString &line)
{
    FSession.QueueServiceLine(line);
    // The line is queued either way; while disconnected the status warns that it is held, with a
    // trailing CR LF shown as one space.
    if (!FModel->Connected)
        SetStatus(QStringLiteral("No connection: \"%1\" is not sent. It goes out when this "
                                 "window is shown again with the instrument connected.")
                      .arg(QString(line).replace(QStringLiteral("\r\n"), QStringLiteral(" "))),
                  true);
}

void TServiceWindow::ShowTemperature()
{
    // Values of a lost link are not shown as if they were current.
    if (!Model().Connected) {
        ui->TemperatureLabel->setText(QStringLiteral("---"));
        ui->PowerLabel->setText(QStringLiteral("---"));
        return;
    }
    QLocale loc;
    // The system locale chooses the decimal mark; group separators are left out, so 1234.5 shows
    // as 1234.5 mW.
    loc.setNumberOptions(QLocale::OmitGroupSeparator);
    ui->TemperatureLabel->setText(QStringLiteral("%1 °C").arg(Model().RadiatorTemperature));
    ui->PowerLabel->setText(loc.toString(double(Model().OutputPower), 'f', 1) +
                            QStringLiteral(" mW"));
}

void TServiceWindow::PollTick()
{
    // Lets a caller step the cycle directly, for example a test after StopTicking.
    FSession.TickServiceCycle();
}
