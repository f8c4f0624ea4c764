#pragma once
// Routes SIGTERM and SIGINT into the event loop: the handler only writes a byte into a pipe, and
// the callback runs on the GUI thread when the loop reads it.

#include <functional>

class QObject;

// Installs the handlers once for the whole run; onSignal runs for each signal received.
// Returns false when the pipe or the handlers cannot be set up.
bool InstallSignalClose(QObject *context, std::function<void()> onSignal);
