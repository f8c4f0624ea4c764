#include "AppGlobals.h"

TSLDriver *SldDrv = nullptr;
TAppForms AppForms;
bool AppClosing = false;
