/*
 * Keeps the run's one driver in a file-local owner and mirrors its address in the global SldDrv.
 */
#include "ui/common/AppGlobals.h"

#include "device/uSLDriverUnit.h"

#include <memory>

namespace
{
std::unique_ptr<TSLDriver> TheDriver;
} // namespace

TSLDriver *SldDrv = nullptr;

TSLDriver &MakeDriver()
{
    TheDriver = std::make_unique<TSLDriver>();
    SldDrv = TheDriver.get();
    return *TheDriver;
}

void FreeDriver()
{
    // Cleared before the reset, so SldDrv never points at a driver being destroyed.
    SldDrv = nullptr;
    TheDriver.reset();
}

TAppForms AppForms;
bool AppClosing = false;
