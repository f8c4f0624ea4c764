#pragma once
// A dialog seam that answers without blocking and remembers what was asked.

#include "Dialogs.h"

#include <QStringList>

class TTestSeam : public TDialogSeam
{
public:
    void Message(QWidget *, const QString &text) override { Messages << text; }
    bool Confirm(QWidget *, const QString &) override
    {
        ++Confirms;
        return true;
    }
    QString SaveFileName(QWidget *, const QString &, const QString &dir, const QString &filter,
                         const QString &defaultSuffix) override
    {
        ++SaveDialogs;
        Dir = dir;
        Filter = filter;
        Suffix = defaultSuffix;
        return SaveAnswer;
    }

    QStringList Messages;
    int Confirms = 0;
    int SaveDialogs = 0;
    QString Dir, Filter, Suffix;
    QString SaveAnswer; // the file the operator picks; empty cancels
};
