#pragma once
// TLevelSpinBox: a whole-number field that accepts a typed value outside its range and brings it
// to the nearer end when the field is left, instead of refusing the keystroke.

#include <QSpinBox>

class TLevelSpinBox : public QSpinBox
{
public:
    using QSpinBox::QSpinBox;

protected:
    QValidator::State validate(QString &input, int &pos) const override;
    void fixup(QString &input) const override;
};
