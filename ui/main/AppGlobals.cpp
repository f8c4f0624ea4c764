/*
 * Defines the null driver pointer and the empty window table.
 */
#include "AppGlobals.h"

TSLDriver *SldDrv = nullptr;
TAppForms AppForms;
