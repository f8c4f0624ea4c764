#pragma once
// Helpers shared by every window: the settings-file layer (IniFile.h) and window placement.

#include "core/IniFile.h"

#include <QPoint>
#include <QRect>

class QWidget;

// Has the window system put the frame, not the client area, at the window's position when the
// window comes on screen. Resizing a window that exists but is not on screen yet (as a layout
// made while it is being shown does) leaves the client area to go there, and a window whose
// placement is stored would creep by its title bar at every start.
void KeepFramePosition(QWidget *form);

// Top and Left as stored for a window: the top-left corner of its frame in the normal state.
// frame and client are where the window's frame and client area are now; normalClient is the
// client area of its normal state while it is minimised or maximised (invalid otherwise). The
// frame's margins are those of the present state.
QPoint StoredPosition(const QRect &frame, const QRect &client, const QRect &normalClient);

// Restores the placement (Top, Left) and the texts of the form's QLineEdit children from the
// section named after the form's objectName; edits use the key objectName + "_Text". A stored
// position that puts the window outside every screen places it on the primary screen instead.
// Top and Left are the frame's corner.
void ReadFormSettings(QWidget *form);
// Stores WindowState, the normal-state Top and Left, and the edit texts. Shows "Unable to write
// to %s" through the dialog seam when the file cannot be written.
void WriteFormSettings(QWidget *form);
