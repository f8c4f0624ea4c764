#pragma once
// What the desktop's cycle tells the windows: the view they draw, and the work that needs a
// window and the line to itself.

#include "device/DeviceModel.h"

#include <QDateTime>
#include <QMetaType>
#include <QString>
#include <memory>

// What a window draws of the cycle: the model as the cycle last left it, and the cycle's own
// state. A copy: the window never reads the driver while the cycle may be working with it.
struct TCycleView {
    TDeviceModelPtr Model = std::make_shared<const TDeviceModel>();
    int PendingSld = 0;
    QDateTime SldDue;
    bool Awaiting = false;
    bool LogPending = false;
    bool Resting = false;
    bool LineFree = false;
    // Told by whoever had the driver while the cycle rested: only Model is news.
    bool Lent = false;
    // The line was lost and the cycle tries the port again by itself; Model still holds the
    // values as last read, at LastRead.
    bool Waiting = false;
    QString WaitingText;  // "waiting for the instrument on ttyUSB0"
    QString WaitReason;   // why the line went, or why the latest try failed
    QDateTime LastRead;   // the last reply decoded before the loss
    int CancelledSld = 0; // the pending switch-on the loss cancelled (its tag), 0 none
    // After a loss another instrument answered (this text says which): it is not taken.
    QString OtherInstrument;
};
Q_DECLARE_METATYPE(TCycleView)

// Work that needs a window and the line to itself: the cycle rests from the tick it is due until
// it is told to go on.
enum class TWindowWork {
    None,
    SelfTest,
    SerialNumber,
    PowerAdjustment,
    ServiceWindow, // the instrument entered service mode with the service view on
    Window,        // the window asked for the line at once (a rest asked for now)
};
Q_DECLARE_METATYPE(TWindowWork)
