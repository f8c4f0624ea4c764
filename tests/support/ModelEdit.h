#pragma once
// Sets up what the driver has read as if replies had brought it: a test's starting point.

#include "device/Driver.h"

template <typename Edit> void EditModel(TDriver &drv, Edit edit)
{
    TDeviceModel model = drv.Model();
    edit(model);
    drv.SetModel(model);
}
