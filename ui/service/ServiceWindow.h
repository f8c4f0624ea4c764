#pragma once
// TServiceWindow: the service window. While shown, its cycle (TServiceCycle) has the serial line:
// the controls queue one command line, the window's timer ticks the cycle, and each reply the
// driver decodes brings the controls up to date.

#include "core/instrument/ServiceCycle.h"
#include "device/Driver.h"

#include <QDialog>
#include <QString>
#include <array>
#include <bitset>
#include <functional>
#include <memory>

class QKeyEvent;
class QWidget;
class TProgramSession;

namespace ServiceEncoding
{
struct TOmRow;
}

namespace Ui
{
class TServiceWindow;
}

class TServiceWindow : public QDialog
{
    Q_OBJECT
public:
    // session: the program's instrument, which the window talks to while shown; its cycle then
    // runs on the thread the session's cycle runs on, where the driver is worked with.
    explicit TServiceWindow(TProgramSession &session, QWidget *parent = nullptr);
    ~TServiceWindow() override;

    // Page indices of PageTabs; hidden tabs keep theirs.
    enum TPage {
        CommonPage = 0,
        FirstOmPage = 1,
        LastOmPage = 4,
        AttenuatorPage = 5,
        OpmCalPage = 6,
        ServicePage = 7,
        DataPage = 8,
        ResetCountersPage = 9
    };

    // One tick of the request engine now (it ticks every 100 ms by itself while shown).
    void PollTick();
    // Its ticks stop while the window stays shown: a test steps them with PollTick.
    void StopTicking();
    // Each reply the driver decoded while the window is shown: Model() holds it already.
    void OnReplyDecoded(const QString &line);
    // Refreshes every control of the active page from the model.
    void ShowState();

    // Engine state, for the main window and tests (on the window's thread).
    QString PendingLine() const { return FCycle->PendingLine(); }
    bool Awaiting() const { return FCycle->Awaiting(); }
    int TimeoutTicks() const { return FCycle->TimeoutTicks(); }
    QString LastSentLine() const { return FCycle->LastSentLine(); }
    int SentCount() const { return FCycle->SentCount(); }
    bool EngineRunning() const;

protected:
    void showEvent(QShowEvent *event) override;
    void hideEvent(QHideEvent *event) override;
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    TProgramSession &FSession;
    TDriver &FDrv;
    static constexpr int PowerMonitorSwitch = TServiceCycle::PowerMonitorSwitch;

    void FormShow();
    void ShowStarted();
    void FormClose();
    // The model as the cycle or the driver last told it.
    const TDeviceModel &Model() const { return *FModel; }
    void FormKeyDown(QKeyEvent *event);
    void PageTabsChange();
    void ReadButtonClick(QObject *Sender);
    void SetButtonClick(QObject *Sender);
    void SetSerialButtonClick();
    void StoreConfigurationButtonClick();
    void OPM_RAW_Data_Read_ButtonClick();
    void OPM_CAL_Read_ButtonClick();
    void OPM_CAL_Set_ButtonClick();
    void PowerLimitReadButtonClick();
    void PowerLimitSetButtonClick();
    void PowerMonitorCheckBoxClick();
    void ResetCounter1ButtonClick();
    void ResetCounter2ButtonClick();
    void ResetCounter3ButtonClick();
    void ResetCounter4ButtonClick();

    void ShowTemperature();
    // Queue a line; the engine sends only the last one queued. While the link is lost the line
    // waits, and the status line says so.
    void Queue(const QString &line);
    // Shows whether the link is up: a lost link blanks the values and says so.
    void ShowLink();
    // The status line (StatusLine): a lost link, a request not sent, the instrument's message.
    void SetStatus(const QString &text, bool alarm);
    // Shows a conversion error; true when the value could be read.
    bool Accept(bool ok, const QString &message);
    int Page() const;
    void ConnectHandlers();

    // Per-page refresh and reply handling.
    void ShowOmRow(int channel, int row);
    void ShowAttenuation();
    void ShowAttenuator();
    void ShowOpmCal();
    void ShowDataBytes();
    void OnCommonReply(const QString &line);
    void OnOmReply(const QString &line);
    void OnAttenuatorReply(const QString &line);
    void OnOpmCalReply(const QString &line);
    void OnDataReply(const QString &line);
    void SetOmRow(int channel, int row);
    // Whether the instrument has told the window this row's value (a read, or a set's reply).
    bool OmRowRead(int channel, int row) const;
    void NoteReadValue(const QString &line);
    // The row's control holds nothing to send: no text, no item chosen.
    bool OmRowEmpty(const ServiceEncoding::TOmRow &row) const;
    void SetAttenuatorRow(int tag);

    std::unique_ptr<Ui::TServiceWindow> ui;
    // The conversation with the instrument while the window is shown: the session's.
    const TServiceCycle *const FCycle;
    TDeviceModelPtr FModel = std::make_shared<const TDeviceModel>();
    // To the driver's ReplyDecodedWith while the window is shown.
    QMetaObject::Connection FReplyConnection;

    bool FShown = false; // between FormShow and FormClose
    bool FLinkLostShown = false;
    // [channel 1..4]: the OM rows whose value came from the instrument.
    std::array<std::bitset<10>, 5> FOmRead{};
};
