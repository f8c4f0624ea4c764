// The main window's life: creation, first showing, view layout, closing and destruction.

#include "ui/main/MainWindow.h"
#include "ui_MainWindow.h"

#include "core/AuditLog.h"
#include "core/FileLocations.h"
#include "core/ProgramSession.h"
#include "core/TrendRecorder.h"
#include "device/Driver.h"
#include "ui/common/Dialogs.h"
#include "ui/common/WindowPlacement.h"
#include "ui/main/Arrow.h"
#include "ui/main/Shape.h"
#include "ui/main/TabSet.h"
#include "ui/selftest/SelfTestWindow.h"
#include "ui/service/PowerAdjustmentDialog.h"
#include "ui/service/ServiceWindow.h"
#include "ui/settings/PortDialog.h"
#include "ui/trends/TrendsWindow.h"

#include <algorithm>

#include <QApplication>
#include <QButtonGroup>
#include <QCloseEvent>
#include <QContextMenuEvent>
#include <QDialog>
#include <QMenu>
#include <QPointer>
#include <QShortcut>
#include <QTimer>

#ifdef Q_OS_WIN
#include <windows.h>
#endif

namespace
{

#ifdef Q_OS_WIN
constexpr UINT AboutCommand = 1025;
#endif

struct TFontRule {
    const char *Control; // nullptr: the window itself
    const char *Family;
    int PixelSize;
};
const TFontRule FontRules[] = {
    {nullptr, "Tahoma", 11},
    {"StateLabel", "Tahoma", 40},
    {"ParametersTabSet", "Tahoma", 21},
    {"ChannelGroup", "Tahoma", 21},
    {"ParameterValueLabel", "Courier New", 107},
    {"ParameterUnitLabel", "Courier New", 107},
};

// Labels with a size of their own; every other label fits its text like an auto-sized label.
const char *const FixedSizeLabels[] = {"StateLabel", "ParameterValueLabel", "ParameterUnitLabel",
                                       "InterlockLabel", "StatusLine"};

} // namespace

void InstallFontSubstitutes()
{
    // Without Tahoma fontconfig picks a much wider face, which clips the design's captions.
    QFont::insertSubstitutions("Tahoma", {"Liberation Sans", "Arial"});
}

void RouteDriverMessages(TDriver &drv, QWidget *over)
{
    QObject::connect(
        &drv, &TDriver::Message, &drv,
        [over = QPointer<QWidget>(over)](const QString &text, TDriver::TMessageKind kind) {
            if (kind == TDriver::TMessageKind::Warning)
                Dialogs().Warning(over, text);
            else
                Dialogs().Message(over, text);
        });
}

TMainWindow::TMainWindow(TProgramSession &session, QWidget *parent)
    : QWidget(parent), FDrv(session.Driver()), ui(std::make_unique<Ui::TMainWindow>()),
      FSession(session)
{
    // Trends cover the whole run, whenever their window opens.
    FTrendRecorder = new TTrendRecorder(&FDrv);
    ui->setupUi(this);
    FCaption = windowTitle();
    setWindowFlags(Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                   Qt::WindowSystemMenuHint | Qt::WindowMinimizeButtonHint |
                   Qt::WindowCloseButtonHint);
    SldButtonColors.fill(QColor(Qt::black));
    ConnectCycle();
    connect(&FSession, &TProgramSession::ClientsChanged, this, [this](int clients) {
        FClientsShown = clients;
        UpdateStatus();
    });
    move(540, 263);

    BlinkTimer = new QTimer(this);
    BlinkTimer->setObjectName("BlinkTimer");
    BlinkTimer->setInterval(1000);
    connect(BlinkTimer, &QTimer::timeout, this, &TMainWindow::BlinkTick);

    FChannelButtons = new QButtonGroup(this);
    QRadioButton *radios[] = {ui->Sld1RadioButton, ui->Sld2RadioButton, ui->Sld3RadioButton,
                              ui->Sld4RadioButton};
    for (int i = 0; i < 4; ++i)
        FChannelButtons->addButton(radios[i], i);
    connect(FChannelButtons, &QButtonGroup::idToggled, this, [this](int id, bool checked) {
        if (checked)
            FSession.ShowParameter(id + 1, ActiveParameter);
    });

    connect(ui->ParametersTabSet, &TTabSet::currentChanged, this,
            &TMainWindow::ParametersTabSetChange);
    connect(ui->CloseButton, &QPushButton::clicked, this, &TMainWindow::CloseWhenIdle);
    auto *help = new QShortcut(QKeySequence(Qt::Key_F1), this);
    connect(help, &QShortcut::activated, this, &TMainWindow::About);
    auto *trends = new QShortcut(QKeySequence(Qt::CTRL | Qt::Key_T), this);
    connect(trends, &QShortcut::activated, this, &TMainWindow::ShowTrends);

    ConnectControls();
    ApplyFonts();
    FormCreate();
    FSession.StartPolling();
    BlinkTimer->start();
}

TMainWindow::~TMainWindow()
{
    FTrends.reset(); // its sampler uses the driver
}

void TMainWindow::SetWindows(const TWindows &windows)
{
    FWindows = windows;
}

void TMainWindow::ApplyFonts()
{
    for (const TFontRule &r : FontRules) {
        QWidget *w = r.Control ? findChild<QWidget *>(r.Control) : this;
        QFont f(r.Family);
        f.setPixelSize(r.PixelSize);
        w->setFont(f);
    }
    for (QLabel *l : findChildren<QLabel *>()) {
        if (std::any_of(std::begin(FixedSizeLabels), std::end(FixedSizeLabels),
                        [l](const char *n) { return l->objectName() == n; }))
            continue;
        l->setProperty("AutoSize", true);
        l->adjustSize();
    }
    // Resting face of the switch list, as the panel it lies on.
    QPalette pal = ui->SwitchesCheckListBox->palette();
    pal.setColor(QPalette::Base, pal.color(QPalette::Button));
    ui->SwitchesCheckListBox->setPalette(pal);
    // The design width leaves this caption a few pixels short in the fonts found here.
    ui->DataLogCheckBox->resize(
        qMax(ui->DataLogCheckBox->width(), ui->DataLogCheckBox->sizeHint().width()),
        ui->DataLogCheckBox->height());
}

void TMainWindow::SetCaption(QLabel *label, const QString &text)
{
    label->setText(text);
    if (label->property("AutoSize").toBool())
        label->adjustSize();
}

void TMainWindow::FollowDriver(bool follow)
{
    for (QMetaObject::Connection &c : FDriverConnections)
        disconnect(c);
    FDriverConnections.clear();
    if (!follow)
        return;
    // Each with the view as the news left it.
    TProgramSession *session = &FSession;
    const auto then = [this](void (TMainWindow::*handler)()) {
        return [this, handler](const TCycleView &view) {
            if (view.Lent)
                FView.Model = view.Model;
            else
                FView = view;
            (this->*handler)();
        };
    };
    FDriverConnections = {
        connect(session, &TProgramSession::Identified, this, then(&TMainWindow::DriverInitialized)),
        connect(session, &TProgramSession::SwitchesRead, this,
                then(&TMainWindow::DriverSwitchesRead)),
        connect(session, &TProgramSession::ModeChanged, this,
                then(&TMainWindow::DriverModeChanged))};
}

void TMainWindow::FormCreate()
{
    FollowDriver(true);

    TTabSet *tabs = ui->ParametersTabSet;
    {
        const QSignalBlocker block(tabs);
        tabs->clear();
        for (int p = 1; p <= 8; ++p)
            tabs->addTab(Model().Channels[1].Params[p].Name);
        // There must always be a selected tab: no parameter 0 exists to show or query.
        tabs->setCurrentIndex(0);
    }
    ParametersTabSetChange();

    AllSldsArrow = new TArrow(ui->RemotePanel);
    AllSldsArrow->setObjectName("AllSldsArrow");
    for (int n = 1; n <= 4; ++n) {
        LeftArrows[n] = new TArrow(ui->RemotePanel);
        LeftArrows[n]->setObjectName(QString("LeftArrows%1").arg(n));
        RightArrows[n] = new TArrow(ui->RemotePanel);
        RightArrows[n]->setObjectName(QString("RightArrows%1").arg(n));
    }

    SldButtons = {nullptr, ui->Sld1Button, ui->Sld2Button, ui->Sld3Button, ui->Sld4Button};
    SldLimitShapes = {nullptr, ui->Sld1LimitShape, ui->Sld2LimitShape, ui->Sld3LimitShape,
                      ui->Sld4LimitShape};
    SldLabels = {nullptr, ui->Sld1Label, ui->Sld2Label, ui->Sld3Label, ui->Sld4Label};
    QPixmap blank(32, 16);
    blank.fill(Qt::transparent);
    for (QPushButton *b : {ui->AllSldsButton, ui->Sld1Button, ui->Sld2Button, ui->Sld3Button,
                           ui->Sld4Button, ui->RemoteButton})
        b->setIcon(QIcon(blank));

    ui->ServicePanel->hide();
    SetClientSize(ui->ButtonPanel->width() + ui->InterlockPanel->width() +
                      ui->RemotePanel->width() + ui->SwitchesPanel->width() + 10 - DesignFrameWidth,
                  ui->SwitchesPanel->height() + 4);
    FSession.RestartRound();

#ifdef Q_OS_WIN
    HMENU menu = GetSystemMenu(reinterpret_cast<HWND>(winId()), FALSE);
    MENUITEMINFOW item{};
    item.cbSize = sizeof(item);
    item.fMask = MIIM_ID | MIIM_STRING | MIIM_FTYPE;
    item.fType = MFT_STRING;
    item.wID = AboutCommand;
    wchar_t text[] = L"About";
    item.dwTypeData = text;
    InsertMenuItemW(menu, 0, TRUE, &item);
    MENUITEMINFOW sep{};
    sep.cbSize = sizeof(sep);
    sep.fMask = MIIM_FTYPE;
    sep.fType = MFT_SEPARATOR;
    InsertMenuItemW(menu, 1, TRUE, &sep);
#endif
}

QString TMainWindow::PortName()
{
    if (FWindows.Settings)
        return FWindows.Settings->StoredPortName();
    return TIniFile(SettingsFilePath()).ReadString("COMPORT", "NAME", QString());
}

void TMainWindow::FormShow()
{
    // The port is opened here: the cycle rests until it is.
    FSession.RestNow();
    {
        const TIniFile ini(SettingsFilePath());
        const TProgramSession::TSettings settings = TProgramSession::SettingsFrom(ini);
        FSession.Configure(settings);
        ServiceView = settings.RestOnServiceMode;
        FDrv.SetErrLogEnabled(ini.ReadBool("SERVICE", "ERRLOG", false));
        AccessCode = ini.ReadString("SERVICE", "ACCESSCODE", "~~~~");
        // Anything but a regular file in its place is left alone: nothing is written into it.
        if (const QString problem = ini.ReadError(); !problem.isEmpty())
            Dialogs().Message(this, problem + QStringLiteral("\nThe default settings apply."));
    }
    // Qt paints every widget double-buffered already.
    ReadFormSettings(this);

    const QString name = PortName();
    if (FClosed) // closed by the system while the port dialog was up
        return;
    if (FWindows.Settings && FWindows.Settings->QuitChosen()) {
        // At first start the operator chose to quit rather than name a port.
        FQuitAtStart = true;
        QTimer::singleShot(0, this, &TMainWindow::CloseWhenIdle);
        return;
    }
    // The first-start port dialog ran the polling timer in its own loop, which found no
    // connection and stopped it: the connection starts it again.
    Connect(name);

    LayOutView();
    for (int n = 1; n <= 4; ++n) {
        DrawButton(SldButtons[n], palette().color(QPalette::Button));
        DrawArrow(SldLabels[n], LeftArrows[n], true);
        DrawArrow(SldLabels[n], RightArrows[n], false);
    }
    DrawArrow(ui->AllSldsLabel, AllSldsArrow, false);
    ui->RemotePanel->hide();
    // The view's size was set while the window is being shown.
    KeepFramePosition(this);
}

void TMainWindow::LayOutView()
{
    if (ServiceView) {
        ui->ServicePanel->show();
        SetClientSize(ui->ParameterPanel->width() + ui->ChannelPanel->width() + 10 -
                          DesignFrameWidth,
                      ui->ParameterPanel->height() + ui->UserPanel->height() + 10);
        FSession.SetQueriesPerRound(3);
    } else {
        ui->ServicePanel->hide();
        SetClientSize(ui->ButtonPanel->width() + ui->InterlockPanel->width() +
                          ui->RemotePanel->width() + ui->SwitchesPanel->width() + 15 -
                          DesignFrameWidth,
                      ui->ButtonPanel->height() + ui->MeasurementPanel->height() + 14);
        FSession.SetQueriesPerRound(2);
    }
}

// The status line lies under the design's client area.
void TMainWindow::SetClientSize(int w, int h)
{
    setFixedSize(w, h + ui->StatusLine->height());
    AlignPanels();
}

// The status line keeps to the bottom edge and UserPanel to the status line; the service panel,
// while shown, fills the rest with ChannelPanel at its right edge. A hidden panel keeps its size,
// so the view formulas read design sizes.
void TMainWindow::AlignPanels()
{
    const int sh = ui->StatusLine->height();
    ui->StatusLine->setGeometry(0, height() - sh, width(), sh);
    const int uh = ui->UserPanel->height();
    ui->UserPanel->setGeometry(0, height() - sh - uh, width(), uh);
    if (ui->ServicePanel->isHidden())
        return;
    const int ph = qMax(0, ui->UserPanel->y());
    ui->ServicePanel->setGeometry(0, 0, width(), ph);
    ui->ChannelPanel->setGeometry(width() - ui->ChannelPanel->width(), 0, ui->ChannelPanel->width(),
                                  ph);
}

void TMainWindow::resizeEvent(QResizeEvent *e)
{
    QWidget::resizeEvent(e);
    AlignPanels();
}

void TMainWindow::showEvent(QShowEvent *e)
{
    QWidget::showEvent(e);
    if (FShown || e->spontaneous())
        return;
    FShown = true;
    FormShow();
}

void TMainWindow::FormClose()
{
    // "ML" and the port's release are the cycle's last work; with "switch every SLD off first"
    // set, the SLDs go off before.
    FSession.End();
    if (!FQuitAtStart)
        WriteFormSettings(this);
}

void TMainWindow::closeEvent(QCloseEvent *e)
{
    // Closing sends "ML" and releases the port: a close that arrives while an exchange is on the
    // line (the title bar, the session's end) waits until that exchange has ended.
    const TLineLease lease = !FClosed ? FDrv.TryLease() : TLineLease();
    if (!FClosed && !lease) {
        e->ignore();
        QTimer::singleShot(20, this, &TMainWindow::CloseWhenIdle);
        return;
    }
    if (!FClosed) {
        FClosed = true;
        if (FWindows.Settings)
            FWindows.Settings->StopAsking();
        FSession.StopPolling();
        FSession.PauseDataLog();
        FormClose();
    }
    e->accept();
    emit Closed();
}

void TMainWindow::CloseWhenIdle()
{
    // RunSelfTest closes the window once the test has handed the instrument back.
    if (FWindows.SelfTest && FWindows.SelfTest->Running()) {
        FCloseAfterSelfTest = true;
        FWindows.SelfTest->RequestStop();
        return;
    }
    // Closing sends "ML": wait for an exchange in progress to end instead of cutting into it.
    if (FDrv.Busy()) {
        QTimer::singleShot(20, this, &TMainWindow::CloseWhenIdle);
        return;
    }
    close();
}

void TMainWindow::SystemClose()
{
    SetUnattended(true);
    // Nobody is there to answer the question on screen (the report's save dialog after a self
    // test, a message): it takes its cancel answer.
    if (QWidget *modal = QApplication::activeModalWidget(); modal && modal != this) {
        if (auto *dialog = qobject_cast<QDialog *>(modal))
            dialog->reject();
        else
            modal->close();
    }
    CloseWhenIdle();
}

int TMainWindow::ChannelGroupIndex() const
{
    return FChannelButtons->checkedId();
}

void TMainWindow::About()
{
    Dialogs().Message(this,
                      QStringLiteral("Tervalonique\nVersion %1\n\nControl program for "
                                     "broadband light sources.\n\n%2")
                          .arg(QStringLiteral(TERVALONIQUE_VERSION), FileLocations().Describe()));
}

void TMainWindow::contextMenuEvent(QContextMenuEvent *e)
{
    QMenu menu(this);
    menu.addAction("About", this, &TMainWindow::About);
    menu.addAction("Trends", QKeySequence(Qt::CTRL | Qt::Key_T), this, &TMainWindow::ShowTrends);
    menu.exec(e->globalPos());
}

void TMainWindow::ShowTrends()
{
    if (!FTrends) {
        FTrends = std::make_unique<TTrendsWindow>(FTrendRecorder, FSession, this);
    }
    FTrends->show();
    FTrends->raise();
    FTrends->activateWindow();
}

#ifdef Q_OS_WIN
bool TMainWindow::nativeEvent(const QByteArray &eventType, void *message, qintptr *result)
{
    const MSG *msg = static_cast<const MSG *>(message);
    if (eventType == "windows_generic_MSG" && msg->message == WM_SYSCOMMAND &&
        msg->wParam == AboutCommand) {
        About();
        *result = 0;
        return true;
    }
    return QWidget::nativeEvent(eventType, message, result);
}
#endif
