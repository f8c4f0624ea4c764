#pragma once
// TPowerAdjustmentDialog: the power adjustment dialog ("Spectral control"); reads each SLD's output
// level from the instrument, lets the operator move it, and sends and stores the levels.

#include "device/DeviceModel.h"

#include <QDialog>
#include <array>
#include <functional>
#include <memory>
#include <optional>

class QGroupBox;
class QLabel;
class QSlider;
class TLevelSpinBox;

namespace Ui
{
class TPowerAdjustmentDialog;
}

class TDriver;
class TProgramSession;

class TPowerAdjustmentDialog : public QDialog
{
    Q_OBJECT
public:
    // session: the program's instrument; the dialog's exchanges run on its cycle's thread while
    // the cycle rests, and the dialog is then told the model as they left it, on this thread.
    explicit TPowerAdjustmentDialog(TProgramSession &session, QWidget *parent = nullptr);
    ~TPowerAdjustmentDialog() override;

    using TWork = std::function<void(TDriver &)>;

    // Closing waits while the dialog's exchanges are on the line.
    void done(int r) override;

protected:
    void showEvent(QShowEvent *event) override;

private:
    TProgramSession &FSession;
    void FormCreate();
    void FormShow();
    void LevelSliderChange(int i);
    void LevelSpinBoxChange(int i);
    using TLevels = std::array<int, 5>; // [1..4], as PowerLevels has them
    void SaveButtonClick();
    void CancelButtonClick();
    void ResetButtonClick();

    // Sets channel i from the level the instrument holds; a new maximum below 0 is not taken.
    // A level outside 0..maximum stays what it is: the field shows it, the slider stops at its
    // end, a warning says so, and Save sends it unchanged unless the operator moves the level.
    void SetLevel(int i, std::optional<int> max, int level);
    // The level Save sends: the one read until the operator moves it, then the slider's.
    int Level(int i) const;
    // The operator's first change of channel i: from now on its level is the slider's.
    void TakeOver(int i);
    void ShowLevelNotes(int i);
    // The parameter channel i's level is, as the model says.
    int LevelParam(int i) const;
    int Channels() const;
    // Runs work as one uninterrupted run of exchanges, then `then` with the model it left, then
    // honours a close asked for meanwhile. False (nothing done) while the last one still runs.
    bool Exchange(TWork work, std::function<void()> then);
    void PlaceForChannels(int n);
    int OuterHeight() const;

    std::unique_ptr<Ui::TPowerAdjustmentDialog> ui;
    std::array<QGroupBox *, 5> LevelGroupBoxes{}; // [1..4]
    // [1..4]; a slider's value is the level itself, largest at the top of the vertical slider.
    std::array<QSlider *, 5> LevelSliders{};
    std::array<TLevelSpinBox *, 5> LevelSpinBoxes{}; // [1..4]
    std::array<QLabel *, 5> FUnitLabels{};           // [1..4] the level's unit beside its field
    std::array<QLabel *, 5> FWarnings{};             // [1..4] a level read outside 0..maximum
    std::array<int, 5> FRead{};                      // [1..4] the level the instrument holds
    std::array<bool, 5> FMoved{};                    // [1..4] the operator has changed the level
    TDeviceModelPtr FModel = std::make_shared<const TDeviceModel>(); // as the last work left it
    bool FBusy = false;               // the dialog's exchanges are on the line
    std::optional<int> FPendingClose; // a close asked for meanwhile
};
