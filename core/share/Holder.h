#pragma once
// THolder: the process that holds a port serves its instrument session to other processes of the
// same user on a Unix-domain socket (SocketPlace), one JSON object per line (ShareProtocol). One
// thread of its own accepts, reads and writes; the session's operations are answered as their
// futures become ready, snapshots are fanned out to subscribers as the session publishes them.
// A client never slows the session: one that does not read is dropped once its queue is full.

#include "core/instrument/InstrumentAccess.h"

#include <QString>
#include <atomic>
#include <memory>
#include <optional>
#include <sys/types.h>
#include <thread>

class THolder
{
public:
    struct TSettings {
        QString Port;               // as the session opened it; the socket's name comes from it
        QString SocketPath;         // empty: SocketPlace::SocketPath(Port)
        QString Program;            // the holder as clients are told ("sldctl", "tango", "window")
        std::optional<gid_t> Group; // also let in, besides the user and root
        int PowerOnDelayMs = 3000;  // for the status text of snapshots
        qsizetype MaxQueueBytes = 1 << 20; // a client's unread output before it is dropped
        int MaxClients = 128;
        // IdleReached once its last client has been gone for IdleMs (30 s when none came).
        int IdleMs = 0;
    };

    THolder(TInstrumentAccess &session, TSettings settings);
    ~THolder();
    THolder(const THolder &) = delete;
    THolder &operator=(const THolder &) = delete;

    // Makes the folder, replaces a stale socket, listens and starts serving. An error text when
    // it cannot (another holder answers on the socket, the folder is not the user's, ...).
    QString Start();
    // Closes every connection (their pending power-on delays are cancelled) and removes the
    // socket. Safe to call twice.
    void Stop();

    const QString &SocketPath() const { return FSettings.SocketPath; }
    int Clients() const { return FClients.load(); }
    // With IdleMs set: no client for IdleMs since the last one left (30 s when none came).
    bool IdleReached() const { return FIdle.load(); }

private:
    struct TImpl;
    TInstrumentAccess &FSession;
    TSettings FSettings;
    std::unique_ptr<TImpl> FImpl;
    std::atomic<int> FClients{0};
    std::atomic<bool> FIdle{false};
    std::thread FThread;
};
