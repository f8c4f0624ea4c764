#pragma once
// Ctrl+C, SIGTERM and SIGHUP end a watch, a power-on delay or a self test cleanly: the first one
// only raises a flag that those loops poll (the instrument is then handed back and the port
// released); a second one ends the process at once. A closed stdout pipe is an error on write,
// not a signal.

#include <functional>

namespace CliSignals
{

void Install();
bool Interrupted();
// Waits up to ms; returns early (false) when a signal arrives. True when the time passed.
bool Wait(int ms);
// Readable once a signal has arrived (-1 before Install): for waits elsewhere to watch.
int WakeFd();
// Runs fn with the signals above blocked: threads it starts never take them, so the handler
// runs on the thread that waits for them (and they learn of it by WakeFd and Interrupted).
void WithoutSignals(const std::function<void()> &fn);

} // namespace CliSignals
