#pragma once
// The program's single driver and its six windows, created once at start (main.cpp) and reached
// from any window through these globals. The windows are owned by main.cpp; the driver here.

class TSLDriver;
class TMainForm;
class TSettingsForm;
class TSendReportForm;
class TSelfTestForm;
class TForm1;
class TPowerAdjustmentForm;

// The one driver for the whole run, made by MakeDriver before any window and freed by the main
// window's FormDestroy (FreeDriver). Tests may point SldDrv at a driver of their own.
extern TSLDriver *SldDrv;
TSLDriver &MakeDriver();
void FreeDriver();

// The windows in creation order. The main window is created first, so it must not expect the
// others while it is being constructed.
struct TAppForms {
    TMainForm *MainForm = nullptr;
    TSettingsForm *SettingsForm = nullptr;
    TSendReportForm *SendReportForm = nullptr;
    TSelfTestForm *SelfTestForm = nullptr;
    TForm1 *Form1 = nullptr;
    TPowerAdjustmentForm *PowerAdjustmentForm = nullptr;
};
extern TAppForms AppForms;

// Set once the main window has closed: loops that ask the operator (the first-start port
// dialog) stop asking, since every dialog returns at once while the program quits.
extern bool AppClosing;
