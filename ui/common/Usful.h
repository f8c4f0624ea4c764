#pragma once
// Helpers shared by every window: the settings-file layer (IniFile.h) and window placement.

#include "IniFile.h"

class QWidget;

// Restores the placement (Top, Left) and the texts of the form's QLineEdit children from the
// section named after the form's objectName; edits use the key objectName + "_Text". A stored
// position that puts the window outside every screen places it on the primary screen instead.
void ReadFormSettings(QWidget *form);
// Stores WindowState, the normal-state Top and Left, and the edit texts. Shows "Unable to write
// to %s" through the dialog seam when the file cannot be written.
void WriteFormSettings(QWidget *form);
