#include "LevelSpinBox.h"

#include <algorithm>

QValidator::State TLevelSpinBox::validate(QString &input, int &pos) const
{
    const QValidator::State state = QSpinBox::validate(input, pos);
    if (state != QValidator::Invalid)
        return state;
    // A whole number beyond the range is kept while typing; fixup brings it into range.
    bool ok = false;
    input.trimmed().toLongLong(&ok);
    return ok ? QValidator::Intermediate : QValidator::Invalid;
}

void TLevelSpinBox::fixup(QString &input) const
{
    bool ok = false;
    const qlonglong v = input.trimmed().toLongLong(&ok);
    if (ok)
        input = textFromValue(int(std::clamp<qlonglong>(v, minimum(), maximum())));
    else
        QSpinBox::fixup(input);
}
