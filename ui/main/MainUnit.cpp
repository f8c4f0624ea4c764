// The main window's life: creation, first showing, view layout, closing and destruction.

#include "ui/main/MainUnit.h"
#include "ui_MainUnit.h"

#include "core/FileLocations.h"
#include "core/TrendRecorder.h"
#include "core/instrument/WindowCycle.h"
#include "device/uSLDriverUnit.h"
#include "ui/common/Dialogs.h"
#include "ui/common/Usful.h"
#include "ui/main/Arrow.h"
#include "ui/main/Shape.h"
#include "ui/main/TabSet.h"
#include "ui/selftest/SelfTestUnit.h"
#include "ui/service/MainFormOpticalUnit.h"
#include "ui/service/PowerAdjustmentUnit1.h"
#include "ui/settings/SettingsUnit.h"
#include "ui/trends/TrendsUnit.h"

#include <algorithm>

#include <QApplication>
#include <QButtonGroup>
#include <QCloseEvent>
#include <QContextMenuEvent>
#include <QDialog>
#include <QMenu>
#include <QPointer>
#include <QShortcut>
#include <QThread>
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
    {"RadioGroup1", "Tahoma", 21},
    {"Label1", "Courier New", 107},
    {"Label2", "Courier New", 107},
};

// Labels with a size of their own; every other label fits its text like an auto-sized label.
const char *const FixedSizeLabels[] = {"StateLabel", "Label1", "Label2", "Label4", "StatusLine"};

} // namespace

void InstallFontSubstitutes()
{
    // Without Tahoma fontconfig picks a much wider face, which clips the design's captions.
    QFont::insertSubstitutions("Tahoma", {"Liberation Sans", "Arial"});
}

void RouteDriverMessages(TSLDriver &drv, QWidget *over)
{
    drv.SetMessageHook(
        [over = QPointer<QWidget>(over)](const QString &text, TSLDriver::TMessageKind kind) {
            if (kind == TSLDriver::TMessageKind::Warning)
                Dialogs().Warning(over, text);
            else
                Dialogs().Message(over, text);
        });
}

TMainForm::TMainForm(TSLDriver &drv, QWidget *parent, TCycleThread cycleThread)
    : QWidget(parent), FDrv(drv), ui(std::make_unique<Ui::TMainForm>())
{
    // Trends cover the whole run, whenever their window opens.
    FTrendRecorder = new TTrendRecorder(&FDrv);
    ui->setupUi(this);
    FCaption = windowTitle();
    setWindowFlags(Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                   Qt::WindowSystemMenuHint | Qt::WindowMinimizeButtonHint |
                   Qt::WindowCloseButtonHint);
    fl_color.fill(QColor(Qt::black));
    FCycle = std::make_unique<TWindowCycle>(FDrv);
    if (cycleThread == TCycleThread::Own) {
        FCycleThread = new QThread(this);
        FCycleThread->setObjectName(QStringLiteral("cycle"));
        FCycle->moveToThread(FCycleThread);
        FCycleThread->start();
    }
    ConnectCycle();
    move(540, 263);

    Timer1 = new QTimer(this);
    Timer1->setObjectName("Timer1");
    Timer1->setInterval(TWindowCycle::TickMs);
    connect(Timer1, &QTimer::timeout, this, &TMainForm::Timer1Timer);
    Timer2 = new QTimer(this);
    Timer2->setObjectName("Timer2");
    Timer2->setInterval(1000);
    connect(Timer2, &QTimer::timeout, this, &TMainForm::Timer2Timer);
    Timer3 = new QTimer(this);
    Timer3->setObjectName("Timer3");
    Timer3->setInterval(1000);
    connect(Timer3, &QTimer::timeout, this, &TMainForm::Timer3Timer);

    FRadioGroup = new QButtonGroup(this);
    QRadioButton *radios[] = {ui->RadioButton1, ui->RadioButton2, ui->RadioButton3,
                              ui->RadioButton4};
    for (int i = 0; i < 4; ++i)
        FRadioGroup->addButton(radios[i], i);
    connect(FRadioGroup, &QButtonGroup::idToggled, this, [this](int id, bool checked) {
        if (checked)
            Request(
                [id, param = ActiveParametr](TWindowCycle &c) { c.SetDisplayed(id + 1, param); });
    });

    connect(ui->ParametersTabSet, &TTabSet::currentChanged, this,
            &TMainForm::ParametersTabSetChange);
    connect(ui->CloseButton, &QPushButton::clicked, this, &TMainForm::CloseWhenIdle);
    auto *help = new QShortcut(QKeySequence(Qt::Key_F1), this);
    connect(help, &QShortcut::activated, this, &TMainForm::About);
    auto *trends = new QShortcut(QKeySequence(Qt::CTRL | Qt::Key_T), this);
    connect(trends, &QShortcut::activated, this, &TMainForm::ShowTrends);

    ConnectControls();
    ApplyFonts();
    FormCreate();
    Timer1->start();
    Timer2->start();
}

TMainForm::~TMainForm()
{
    FTrends.reset(); // its sampler uses the driver
    StopCycleThread();
}

void TMainForm::SetWindows(const TWindows &windows)
{
    FWindows = windows;
    // The dialogs' exchanges run where this window's cycle works with the driver.
    if (TPowerAdjustmentForm *power = FWindows.PowerAdjustment)
        power->SetRunner([this, power](TPowerAdjustmentForm::TWork work,
                                       std::function<void(TDeviceModelPtr)> then) {
            FCycle->RunWork(std::move(work), power,
                            [then = std::move(then)](const TCycleView &view) { then(view.Model); });
        });
    if (FWindows.Service)
        FWindows.Service->RunCycleOn(FCycle->thread());
}

void TMainForm::StopCycleThread()
{
    if (!FCycleThread || !FCycleThread->isRunning())
        return;
    // The cycle comes home first: it is destroyed on this thread, with the window.
    QThread *home = thread();
    FCycle->Call([this, home] { FCycle->moveToThread(home); });
    FCycleThread->quit();
    FCycleThread->wait();
}

void TMainForm::ApplyFonts()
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
    ui->CheckBox1->resize(qMax(ui->CheckBox1->width(), ui->CheckBox1->sizeHint().width()),
                          ui->CheckBox1->height());
}

void TMainForm::SetCaption(QLabel *label, const QString &text)
{
    label->setText(text);
    if (label->property("AutoSize").toBool())
        label->adjustSize();
}

void TMainForm::FollowDriver(bool follow)
{
    for (QMetaObject::Connection &c : FDriverConnections)
        disconnect(c);
    FDriverConnections.clear();
    if (!follow)
        return;
    // Each with the view as the news left it.
    TWindowCycle *cycle = FCycle.get();
    const auto then = [this](void (TMainForm::*handler)()) {
        return [this, handler](const TCycleView &view) {
            if (view.Lent)
                FView.Model = view.Model;
            else
                FView = view;
            (this->*handler)();
        };
    };
    FDriverConnections = {
        connect(cycle, &TWindowCycle::Identified, this, then(&TMainForm::SldDrvInitialize)),
        connect(cycle, &TWindowCycle::SwitchesRead, this, then(&TMainForm::SldDrvSwitch)),
        connect(cycle, &TWindowCycle::ModeChanged, this, then(&TMainForm::SldDrvModeChanged))};
}

void TMainForm::FormCreate()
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

    SLDsArrow = new TArrow(ui->RemotePanel);
    SLDsArrow->setObjectName("SLDsArrow");
    for (int n = 1; n <= 4; ++n) {
        LArrows[n] = new TArrow(ui->RemotePanel);
        LArrows[n]->setObjectName(QString("LArrows%1").arg(n));
        RArrows[n] = new TArrow(ui->RemotePanel);
        RArrows[n]->setObjectName(QString("RArrows%1").arg(n));
    }

    SLDbtns = {nullptr, ui->SLD1BitBtn, ui->SLD2BitBtn, ui->SLD3BitBtn, ui->SLD4BitBtn};
    SLDshapes = {nullptr, ui->Shape3, ui->Shape4, ui->Shape5, ui->Shape6};
    SLDlabels = {nullptr, ui->Label6, ui->Label7, ui->Label8, ui->Label9};
    QPixmap blank(32, 16);
    blank.fill(Qt::transparent);
    for (QPushButton *b : {ui->SLDsBitBtn, ui->SLD1BitBtn, ui->SLD2BitBtn, ui->SLD3BitBtn,
                           ui->SLD4BitBtn, ui->RemoteBitBtn})
        b->setIcon(QIcon(blank));

    ui->ServicePanel->hide();
    SetClientSize(ui->Panel4->width() + ui->Panel7->width() + ui->RemotePanel->width() +
                      ui->SwitchesPanel->width() + 10 - DesignFrameWidth,
                  ui->SwitchesPanel->height() + 4);
    Request([](TWindowCycle &c) { c.RestartRound(); });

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

QString TMainForm::PortName()
{
    if (FWindows.Settings)
        return FWindows.Settings->ComName();
    return TIniFile(SettingsFilePath()).ReadString("COMPORT", "NAME", QString());
}

void TMainForm::FormShow()
{
    // The port is opened here: the cycle rests until it is.
    FCycle->Call([this] { FCycle->RestNow(); });
    {
        const TIniFile ini(SettingsFilePath());
        ServiceView = ini.ReadBool("SERVICE", "SERVICEVIEW", false);
        FDrv.SetErrLogEnabled(ini.ReadBool("SERVICE", "ERRLOG", false));
        PowerOnDelay = ini.ReadInteger("SETTINGS", "POWERONDELAY", 3000);
        AccessCode = ini.ReadString("SERVICE", "ACCESSCODE", "~~~~");
        Request([rest = ServiceView](TWindowCycle &c) { c.SetRestOnServiceMode(rest); });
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
        QTimer::singleShot(0, this, &TMainForm::CloseWhenIdle);
        return;
    }
    // The first-start port dialog ran the polling timer in its own loop, which found no
    // connection and stopped it: the connection starts it again.
    Connect([name](TSLDriver &drv) { drv.Open(name); });

    LayOutView();
    for (int n = 1; n <= 4; ++n) {
        DrawButton(SLDbtns[n], palette().color(QPalette::Button));
        DrawArrow(SLDlabels[n], LArrows[n], true);
        DrawArrow(SLDlabels[n], RArrows[n], false);
    }
    DrawArrow(ui->Label5, SLDsArrow, false);
    ui->RemotePanel->hide();
    // The view's size was set while the window is being shown.
    KeepFramePosition(this);
}

void TMainForm::LayOutView()
{
    if (ServiceView) {
        ui->ServicePanel->show();
        SetClientSize(ui->Panel3->width() + ui->Panel2->width() + 10 - DesignFrameWidth,
                      ui->Panel3->height() + ui->UserPanel->height() + 10);
        Request([](TWindowCycle &c) { c.SetQueriesPerRound(3); });
    } else {
        ui->ServicePanel->hide();
        SetClientSize(ui->Panel4->width() + ui->Panel7->width() + ui->RemotePanel->width() +
                          ui->SwitchesPanel->width() + 15 - DesignFrameWidth,
                      ui->Panel4->height() + ui->Panel1->height() + 14);
        Request([](TWindowCycle &c) { c.SetQueriesPerRound(2); });
    }
}

// The status line lies under the design's client area.
void TMainForm::SetClientSize(int w, int h)
{
    setFixedSize(w, h + ui->StatusLine->height());
    AlignPanels();
}

// The status line keeps to the bottom edge and UserPanel to the status line; the service panel,
// while shown, fills the rest with Panel2 at its right edge. A hidden panel keeps its size, so
// the view formulas read design sizes.
void TMainForm::AlignPanels()
{
    const int sh = ui->StatusLine->height();
    ui->StatusLine->setGeometry(0, height() - sh, width(), sh);
    const int uh = ui->UserPanel->height();
    ui->UserPanel->setGeometry(0, height() - sh - uh, width(), uh);
    if (ui->ServicePanel->isHidden())
        return;
    const int ph = qMax(0, ui->UserPanel->y());
    ui->ServicePanel->setGeometry(0, 0, width(), ph);
    ui->Panel2->setGeometry(width() - ui->Panel2->width(), 0, ui->Panel2->width(), ph);
}

void TMainForm::resizeEvent(QResizeEvent *e)
{
    QWidget::resizeEvent(e);
    AlignPanels();
}

void TMainForm::showEvent(QShowEvent *e)
{
    QWidget::showEvent(e);
    if (FShown || e->spontaneous())
        return;
    FShown = true;
    FormShow();
}

void TMainForm::FormClose()
{
    // "ML" and the port's release are the cycle's last work.
    FCycle->Call([this] {
        FCycle->RestNow();
        FDrv.Close();
    });
    StopCycleThread();
    if (!FQuitAtStart)
        WriteFormSettings(this);
}

void TMainForm::closeEvent(QCloseEvent *e)
{
    // Closing sends "ML" and releases the port: a close that arrives through a query's event
    // pump (the title bar, the session's end) waits until that exchange has ended.
    const TLineLease lease = !FClosed ? FDrv.TryLease() : TLineLease();
    if (!FClosed && !lease) {
        e->ignore();
        QTimer::singleShot(20, this, &TMainForm::CloseWhenIdle);
        return;
    }
    if (!FClosed) {
        FClosed = true;
        if (FWindows.Settings)
            FWindows.Settings->StopAsking();
        Timer1->stop();
        Timer3->stop();
        FormClose();
    }
    e->accept();
    emit Closed();
}

void TMainForm::CloseWhenIdle()
{
    // RunSelfTest closes the window once the test has handed the instrument back.
    if (FWindows.SelfTest && FWindows.SelfTest->Running()) {
        FCloseAfterSelfTest = true;
        FWindows.SelfTest->RequestStop();
        return;
    }
    // Closing sends "ML": wait for an exchange in progress to end instead of cutting into it.
    if (FDrv.Busy()) {
        QTimer::singleShot(20, this, &TMainForm::CloseWhenIdle);
        return;
    }
    close();
}

void TMainForm::SystemClose()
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

int TMainForm::RadioGroup1ItemIndex() const
{
    return FRadioGroup->checkedId();
}

void TMainForm::About()
{
    Dialogs().Message(this,
                      QStringLiteral("Tervalonique\nVersion %1\n\nControl program for "
                                     "broadband light sources.\n\n%2")
                          .arg(QStringLiteral(TERVALONIQUE_VERSION), FileLocations().Describe()));
}

void TMainForm::contextMenuEvent(QContextMenuEvent *e)
{
    QMenu menu(this);
    menu.addAction("About", this, &TMainForm::About);
    menu.addAction("Trends", QKeySequence(Qt::CTRL | Qt::Key_T), this, &TMainForm::ShowTrends);
    menu.exec(e->globalPos());
}

void TMainForm::ShowTrends()
{
    if (!FTrends) {
        FTrends = std::make_unique<TTrendsForm>(FTrendRecorder, &FDrv, this);
        FTrends->SetSamplerRunner([this](std::function<void()> record) {
            Request([record = std::move(record)](TWindowCycle &c) { c.RunWhenFree(record); });
        });
    }
    FTrends->show();
    FTrends->raise();
    FTrends->activateWindow();
}

#ifdef Q_OS_WIN
bool TMainForm::nativeEvent(const QByteArray &eventType, void *message, qintptr *result)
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
