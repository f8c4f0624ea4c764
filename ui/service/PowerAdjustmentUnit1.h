#pragma once
// TPowerAdjustmentForm: the power adjustment dialog ("Spectral control"); reads each SLD's output
// level from the instrument, lets the operator move it, and sends and stores the levels.

#include "LineLease.h"

#include <QDialog>
#include <array>
#include <functional>
#include <memory>
#include <optional>

class QGroupBox;
class QSlider;
class QSpinBox;

namespace Ui
{
class TPowerAdjustmentForm;
}

class TPowerAdjustmentForm : public QDialog
{
    Q_OBJECT
public:
    explicit TPowerAdjustmentForm(QWidget *parent = nullptr);
    ~TPowerAdjustmentForm() override;

    // Closing waits while one of the dialog's exchanges is on the line.
    void done(int r) override;

protected:
    void showEvent(QShowEvent *event) override;

private:
    void FormCreate();
    void FormShow();
    void TrackBarChange(int i);
    void SpinEditChange(int i);
    void ApplyLevels();
    void SaveButtonClick();
    void CancelButtonClick();
    void ResetButtonClick();

    // Sets channel i's slider (and its field) from the model; a new maximum below 0 is not taken.
    void SetLevel(int i, std::optional<int> max, int level);
    int Level(int i) const;
    // "4" (I_SET) for a channel in ACC mode, "5" (IPD_HP_SET) otherwise, as the model says now.
    static int LevelParam(int i);
    int Channels() const;
    // Sends "UE" and decodes its reply; false when no store result came back.
    bool StoreLevels();
    // Runs work as one uninterrupted run of exchanges holding the line, then honours a close
    // asked for meanwhile. False (nothing done) while someone else holds the line.
    bool Exchange(const std::function<void()> &work);
    void PlaceForChannels(int n);
    int OuterHeight() const;

    std::unique_ptr<Ui::TPowerAdjustmentForm> ui;
    std::array<QGroupBox *, 5> GroupBoxes{}; // [1..4]
    // [1..4]; a slider's value is the level itself, largest at the top of the vertical slider.
    std::array<QSlider *, 5> TrackBars{};
    std::array<QSpinBox *, 5> SpinEdits{}; // [1..4]
    TLineLease FLease;                     // held while the dialog's exchanges are on the line
    std::optional<int> fl_close;           // a close asked for meanwhile
};
