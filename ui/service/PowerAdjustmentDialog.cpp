#include "ui/service/PowerAdjustmentDialog.h"
#include "ui_PowerAdjustmentDialog.h"

#include "core/ProgramSession.h"
#include "core/instrument/PowerLevels.h"
#include "device/Driver.h"
#include "ui/common/Dialogs.h"
#include "ui/service/LevelSpinBox.h"

#include <QApplication>
#include <QLabel>
#include <QShowEvent>
#include <QTimer>
#include <QWindow>
#include <algorithm>
#include <cmath>

namespace
{

// The form is laid out for this outer height; the width formula scales with the real one.
constexpr int DesignOuterHeight = 360;
constexpr int DesignClientHeight = 331;
constexpr int GroupPitch = 119;   // group box left edges are this far apart
constexpr int ResetLeftBase = 35; // Reset and its label start this far right of the last box
constexpr int WidthBase = 137;    // the dialog reaches this far right of the last box
// Decimals that show a raw value scaled by kt without loss: 1 for tenths, 0 for units.
int DecimalsOf(double kt)
{
    int d = 0;
    while (d < 6 && kt > 0 && std::fabs(kt - std::round(kt)) > 1e-9) {
        kt *= 10;
        ++d;
    }
    return d;
}

} // namespace

TPowerAdjustmentDialog::TPowerAdjustmentDialog(TProgramSession &session, QWidget *parent)
    : QDialog(parent), FSession(session), ui(std::make_unique<Ui::TPowerAdjustmentDialog>())
{
    ui->setupUi(this);
    setWindowFlags(Qt::Dialog | Qt::MSWindowsFixedSizeDialogHint | Qt::WindowTitleHint |
                   Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint);
    FormCreate();
}

TPowerAdjustmentDialog::~TPowerAdjustmentDialog() {}

void TPowerAdjustmentDialog::FormCreate()
{
    LevelGroupBoxes = {nullptr, ui->LevelGroupBox1, ui->LevelGroupBox2, ui->LevelGroupBox3,
                       ui->LevelGroupBox4};
    LevelSliders = {nullptr, ui->LevelSlider1, ui->LevelSlider2, ui->LevelSlider3,
                    ui->LevelSlider4};
    LevelSpinBoxes = {nullptr, ui->LevelSpinBox1, ui->LevelSpinBox2, ui->LevelSpinBox3,
                      ui->LevelSpinBox4};
    for (int i = 1; i <= 4; ++i) {
        const QRect field = LevelSpinBoxes[i]->geometry();
        FUnitLabels[i] = new QLabel(LevelGroupBoxes[i]);
        FUnitLabels[i]->setObjectName(QStringLiteral("LevelUnitLabel"));
        FUnitLabels[i]->setGeometry(field.right() + 5, field.y(),
                                    LevelGroupBoxes[i]->width() - field.right() - 8,
                                    field.height());
        FWarnings[i] = new QLabel(LevelGroupBoxes[i]);
        FWarnings[i]->setObjectName(QStringLiteral("LevelWarningLabel"));
        FWarnings[i]->setWordWrap(true);
        FWarnings[i]->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
        FWarnings[i]->setStyleSheet(QStringLiteral("color: #c00000"));
        // Three lines of a smaller font fit under the field; the box keeps its designed size.
        QFont small = FWarnings[i]->font();
        small.setPixelSize(10);
        FWarnings[i]->setFont(small);
        FWarnings[i]->setGeometry(2, field.bottom() + 2, LevelGroupBoxes[i]->width() - 4,
                                  LevelGroupBoxes[i]->height() - field.bottom() - 4);
        FWarnings[i]->hide();
        connect(LevelSliders[i], &QSlider::valueChanged, this, [this, i] { LevelSliderChange(i); });
        // A key or click at the slider's end changes no value, yet the operator chose that end.
        connect(LevelSliders[i], &QSlider::actionTriggered, this, [this, i] {
            TakeOver(i);
            LevelSpinBoxes[i]->setValue(LevelSliders[i]->sliderPosition());
        });
        connect(LevelSpinBoxes[i], &QSpinBox::valueChanged, this,
                [this, i] { LevelSpinBoxChange(i); });
    }
    connect(ui->SaveButton, &QPushButton::clicked, this, [this] { SaveButtonClick(); });
    connect(ui->CancelButton, &QPushButton::clicked, this, [this] { CancelButtonClick(); });
    connect(ui->ResetButton, &QPushButton::clicked, this, [this] { ResetButtonClick(); });
}

void TPowerAdjustmentDialog::showEvent(QShowEvent *event)
{
    QDialog::showEvent(event);
    if (!event->spontaneous())
        FormShow();
}

int TPowerAdjustmentDialog::Channels() const
{
    return qBound(0, FModel->ChannelCount, 4);
}

int TPowerAdjustmentDialog::LevelParam(int i) const
{
    return PowerLevels::LevelParam(*FModel, i);
}

bool TPowerAdjustmentDialog::Exchange(TWork work, std::function<void()> then)
{
    if (FBusy)
        return false;
    FBusy = true;
    QApplication::setOverrideCursor(Qt::WaitCursor);
    const auto done = [this, then = std::move(then)](TDeviceModelPtr model) {
        FModel = std::move(model);
        QApplication::restoreOverrideCursor();
        FBusy = false;
        if (then)
            then();
        if (FPendingClose) {
            // Queued: a close inside showEvent would leave exec() waiting on a hidden dialog.
            const int r = *FPendingClose;
            FPendingClose.reset();
            QTimer::singleShot(0, this, [this, r] {
                if (isVisible())
                    QDialog::done(r);
            });
        }
    };
    FSession.RunWork(std::move(work), this, [done](const TCycleView &view) { done(view.Model); });
    return true;
}

void TPowerAdjustmentDialog::done(int r)
{
    if (FBusy) {
        FPendingClose = r;
        return;
    }
    QDialog::done(r);
}

void TPowerAdjustmentDialog::FormShow()
{
    Exchange([](TDriver &drv) { PowerLevels::Read(drv); },
             [this] {
                 const int n = Channels();
                 for (int i = 1; i <= n; ++i) {
                     const TSLDChannel &ch = FModel->Channels[i];
                     SetLevel(i, ch.SetParams[PowerLevels::MaxLevelParam].Value,
                              ch.SetParams[LevelParam(i)].Value);
                 }
                 for (int i = 1; i <= 4; ++i)
                     LevelGroupBoxes[i]->setVisible(n >= i);
                 PlaceForChannels(n);
             });
}

int TPowerAdjustmentDialog::OuterHeight() const
{
    const QWindow *w = windowHandle();
    const QMargins m = w ? w->frameMargins() : QMargins();
    // The frame counts as at least the one the form was designed with: it is unknown until the
    // window manager has framed the window, and a thinner one (frameless platforms, slim title
    // bars) would pull Reset into the last group box.
    return height() + std::max(m.top() + m.bottom(), DesignOuterHeight - DesignClientHeight);
}

void TPowerAdjustmentDialog::PlaceForChannels(int n)
{
    const double h = OuterHeight();
    const int left = int((n * GroupPitch + ResetLeftBase) * h / DesignOuterHeight);
    const int outerWidth = int((n * GroupPitch + WidthBase) * h / DesignOuterHeight);
    const QWindow *w = windowHandle();
    const QMargins m = w ? w->frameMargins() : QMargins();
    ui->ResetButton->move(left, ui->ResetButton->y());
    ui->ResetLabel->move(left, ui->ResetLabel->y());
    setFixedWidth(std::max(1, outerWidth - m.left() - m.right()));
}

void TPowerAdjustmentDialog::SetLevel(int i, std::optional<int> max, int level)
{
    QSlider *t = LevelSliders[i];
    TLevelSpinBox *s = LevelSpinBoxes[i];
    // Both controls are set here; their change handlers must not feed half-set ranges back.
    const QSignalBlocker blockTrack(t), blockSpin(s);
    if (max && *max >= t->minimum())
        t->setMaximum(*max);
    t->setValue(level); // the slider stops at its nearer end
    FRead[i] = level;
    FMoved[i] = false;
    const TChannelParameter &param = FModel->Channels[i].SetParams[LevelParam(i)];
    s->SetDecimals(DecimalsOf(param.Factor));
    s->setRange(std::min(t->minimum(), level), std::max(t->maximum(), level));
    s->setValue(level);
    FUnitLabels[i]->setText(param.Unit);
    ShowLevelNotes(i);
}

void TPowerAdjustmentDialog::TakeOver(int i)
{
    if (FMoved[i])
        return;
    FMoved[i] = true;
    // The field now keeps to the slider's range, bringing a level from outside to its end.
    const QSignalBlocker blockSpin(LevelSpinBoxes[i]);
    LevelSpinBoxes[i]->setRange(LevelSliders[i]->minimum(), LevelSliders[i]->maximum());
    ShowLevelNotes(i);
}

void TPowerAdjustmentDialog::ShowLevelNotes(int i)
{
    const QSlider *t = LevelSliders[i];
    const int level = FRead[i];
    const bool above = level > t->maximum(), below = level < t->minimum();
    const QString unit = FUnitLabels[i]->text();
    const auto quantity = [&](int v) {
        return LevelSpinBoxes[i]->LevelText(v) + (unit.isEmpty() ? QString() : u' ' + unit);
    };
    if (FMoved[i] || !(above || below)) {
        FWarnings[i]->hide();
        return;
    }
    FWarnings[i]->setText(above ? QStringLiteral("Present level %1 is above the maximum %2")
                                      .arg(quantity(level), quantity(t->maximum()))
                                : QStringLiteral("Present level %1 is below the minimum %2")
                                      .arg(quantity(level), quantity(t->minimum())));
    FWarnings[i]->show();
}

int TPowerAdjustmentDialog::Level(int i) const
{
    return FMoved[i] ? LevelSliders[i]->value() : FRead[i];
}

void TPowerAdjustmentDialog::LevelSliderChange(int i)
{
    TakeOver(i);
    // Setting the same value again would rewrite a field being typed in ("1" as "1.0").
    if (LevelSpinBoxes[i]->value() != LevelSliders[i]->value())
        LevelSpinBoxes[i]->setValue(LevelSliders[i]->value());
}

void TPowerAdjustmentDialog::LevelSpinBoxChange(int i)
{
    TakeOver(i);
    LevelSliders[i]->setValue(LevelSpinBoxes[i]->value());
}

void TPowerAdjustmentDialog::SaveButtonClick()
{
    if (FBusy)
        return;
    // A value still being typed counts, brought into range, before the levels go out.
    for (int i = 1; i <= 4; ++i)
        LevelSpinBoxes[i]->interpretText();
    TLevels levels{};
    for (int i = 1; i <= 4; ++i)
        levels[i] = Level(i);
    auto stored = std::make_shared<bool>(false);
    Exchange([levels, stored](TDriver &drv) { *stored = PowerLevels::Store(drv, levels); },
             [this, stored] {
                 if (!*stored) {
                     // The levels were not confirmed as stored: keep them on screen so they are not
                     // lost.
                     Dialogs().Message(this, PowerLevels::StoreFailedText());
                     return;
                 }
                 accept();
             });
}

void TPowerAdjustmentDialog::CancelButtonClick()
{
    reject();
}

void TPowerAdjustmentDialog::ResetButtonClick()
{
    auto stored = std::make_shared<bool>(false);
    auto factory = std::make_shared<TLevels>();
    Exchange([stored, factory](TDriver &drv) { *stored = PowerLevels::Reset(drv, *factory); },
             [this, stored, factory] {
                 for (int i = 1, n = Channels(); i <= n; ++i)
                     SetLevel(i, std::nullopt, (*factory)[i]);
                 if (!*stored)
                     Dialogs().Message(this, PowerLevels::StoreFailedText());
             });
}
