#pragma once
// TMainWindow: the operator's main window. Shows the instrument's state (connection, local or
// remote control, interlock, SLD indicators, switches, temperature, output power) and, in the
// service view, one chosen channel parameter in large type.

#include "core/instrument/CycleView.h"

#include <QColor>
#include <QDateTime>
#include <QList>
#include <QString>
#include <QWidget>
#include <array>
#include <functional>
#include <memory>
#include <tuple>

class QLabel;
class QPushButton;
class QButtonGroup;
class QTimer;
class TArrow;
class TProgramSession;
class TShape;
class TServiceWindow;
class TPowerAdjustmentDialog;
class TSelfTestWindow;
class TPortDialog;
class TDriver;
class TTrendRecorder;
class TTrendsWindow;
namespace Ui
{
class TMainWindow;
}

// Maps the design font "Tahoma" to a metric-wise close face where it is not installed.
void InstallFontSubstitutes();
// Shows the driver's messages to the operator through the dialog seam, over the main window
// (while it exists); failures (a port that cannot be opened, no valid device) with the warning
// icon.
void RouteDriverMessages(TDriver &drv, QWidget *over);

class TMainWindow : public QWidget
{
    Q_OBJECT
public:
    // The outer widths of the layout were made for a fixed single-border window (two 3-pixel
    // borders). Qt sizes the client area and leaves the frame to the window manager.
    static constexpr int DesignFrameWidth = 6;

    // session: the instrument, for as long as the window lives.
    explicit TMainWindow(TProgramSession &session, QWidget *parent = nullptr);
    ~TMainWindow() override;

    // The windows this one opens. They are its children, so they are made after it and handed
    // over before it is shown; one left null is not opened (the port then comes from the
    // settings file).
    struct TWindows {
        TPortDialog *Settings = nullptr;
        TSelfTestWindow *SelfTest = nullptr;
        TServiceWindow *Service = nullptr;
        TPowerAdjustmentDialog *PowerAdjustment = nullptr;
    };
    void SetWindows(const TWindows &windows);

    void ShowState();
    void SwitchDraw();
    void DrawButton(QPushButton *bu, const QColor &co);
    void DrawArrow(QLabel *SLDLabel, TArrow *ar, bool l);
    // Reactions to the driver's Initialized, SwitchesRead and ModeChanged.
    void DriverInitialized();
    void DriverSwitchesRead();
    void DriverModeChanged();
    void ParametersTabSetChange();

    // Data logging (the polling ticks are the session's).
    void LogIntervalChange();
    void DataLogCheckBoxClick();

    // Operator controls.
    void SldButtonClick(int Tag);
    void BlinkTick();
    void RemoteButtonClick();
    void SwitchesCheckListBoxClickCheck(int item);
    void SwitchesButtonClick();
    void SerialButtonClick();
    void ServiceModeButtonClick();
    void SelfTestButtonClick();
    void ConnectionButtonClick();
    // Shows the program's name and version.
    void About();
    // Shows the trends window (made on first use; the recorder runs from the start).
    void ShowTrends();
    TTrendsWindow *TrendsWindow() const { return FTrends.get(); }
    TTrendRecorder *TrendRecorder() const { return FTrendRecorder; }
    // The model and the cycle's state as the cycle last told them.
    const TCycleView &View() const { return FView; }
    // Closes the window as its Close button does, once the line is free; a running self test
    // first stops at its next step and hands the instrument back.
    void CloseWhenIdle();
    // A close asked by the system (a signal, the end of the session): as CloseWhenIdle, and from
    // now on nothing waits for the operator's answer.
    void SystemClose();
    // True once the window has closed (driver closed, placement stored).
    bool WasClosed() const { return FClosed; }

    // Selected item of ChannelGroup, 0 to 3: the channel of the large display minus one.
    int ChannelGroupIndex() const;
    // Brings the status line and the caption's connection note up to date: connection and the
    // reason it failed, control mode, a pending power-on delay with the seconds left.
    void UpdateStatus();

    // Operator settings and the parameter on display.
    int ActiveParameter = 0;
    bool Blinking = false;
    bool ServiceView = false;
    QString AccessCode;
    // Colour last painted into each SLD button's picture, indexed by the button's Tag.
    std::array<QColor, 5> SldButtonColors;

    // Per-channel lookups, indexed 1 to 4 (0 unused).
    std::array<QPushButton *, 5> SldButtons{};
    std::array<TShape *, 5> SldLimitShapes{};
    std::array<QLabel *, 5> SldLabels{};
    TArrow *AllSldsArrow = nullptr;
    std::array<TArrow *, 5> LeftArrows{};
    std::array<TArrow *, 5> RightArrows{};

    // The logging interval in ms; 0 never fires (a Qt timer of 0 ms would fire continuously).
    int LogInterval = 1000;

    QTimer *BlinkTimer = nullptr;

signals:
    // The window has closed: the driver is closed and the placement stored.
    void Closed();

protected:
    void showEvent(QShowEvent *e) override;
    void closeEvent(QCloseEvent *e) override;
    void resizeEvent(QResizeEvent *e) override;
    void contextMenuEvent(QContextMenuEvent *e) override;
#ifdef Q_OS_WIN
    bool nativeEvent(const QByteArray &eventType, void *message, qintptr *result) override;
#endif

private:
    void FormCreate();
    void ConnectControls();
    void ConnectCycle();
    // What the window draws: the model as the cycle last told it.
    const TDeviceModel &Model() const
    {
        return *FView.Model;
    }
    // What the cycle handed the line over for: a question, the self test, a dialog.
    void DoWindowWork(TWindowWork work);
    void OpenServiceWindow();
    // Opens the port through the session; then polling runs again.
    void Connect(const QString &port);
    void AskOtherInstrument(const TCycleView &view);
    // The values shown while the cycle waits for a lost instrument: as last read, greyed.
    void ShowStale(bool stale);
    // Starts the self test on its own thread; false when it did not start (the operator
    // declined), true when SelfTestEnded follows.
    bool StartSelfTest();
    void SelfTestEnded();
    // BlinkTimer and the session's data logging rest while the self test or the service window
    // has the driver, and run again after as they ran before.
    void RestTimers();
    void ResumeTimers();
    // The cycle goes on after the window's work: the rest of the tick that handed it over.
    // poll: the polling timer runs again (it ran before the work).
    void EndWindowWork(TWindowWork work, bool poll = true);
    // Connects to the driver's news (identification, switches, mode), or cuts them.
    void FollowDriver(bool follow);
    void EnterSerialNumber();
    // Ends a pending power-on delay without switching anything.
    void CancelPowerOn();
    void PaintPendingSlds(const QColor &co);
    void FormShow();
    void FormClose();
    void ApplyFonts();
    void LayOutView();
    void AlignPanels();
    void SetClientSize(int w, int h);
    void SetCaption(QLabel *label, const QString &text);
    QString PortName();
    QString StatusText() const;

    TDriver &FDrv;
    TWindows FWindows;
    std::unique_ptr<Ui::TMainWindow> ui;
    QButtonGroup *FChannelButtons = nullptr;
    bool FShown = false;
    // The operator quit at first start instead of choosing a port: nothing is stored.
    bool FQuitAtStart = false;
    // The caption by the identification ("KTX" before the first one); while not connected the
    // window's title says so after it.
    QString FCaption;
    bool FClosed = false;
    bool FReconnectPending = false;
    TProgramSession &FSession;
    TCycleView FView;
    TDeviceModelPtr FLastConnected; // the model as last read while connected
    // Polling ran before the service window took the line.
    bool FPollAfterService = false;
    // How long the instrument is given to settle into service mode before its window opens.
    static constexpr int ServiceSettleMs = 200;
    TTrendRecorder *FTrendRecorder = nullptr; // a child of the driver
    // To the driver's Initialized, SwitchesRead and ModeChanged; cut while the self test runs.
    QList<QMetaObject::Connection> FDriverConnections;
    // Which of BlinkTimer and the data logging ran before they rested.
    std::tuple<bool, bool> FTimersAtRest;
    std::unique_ptr<TTrendsWindow> FTrends; // a child window, freed before the driver
    int FClientsShown = 0; // how many clients share the instrument, as the status line says
    bool FCloseAfterSelfTest = false;
};
