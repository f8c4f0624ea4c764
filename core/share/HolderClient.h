#pragma once
// A client of a holder's socket that waits for each answer: what sldctl, the tests and the
// benchmarks use. Events that come while a reply is awaited are kept for NextEvent.

#include <QByteArray>
#include <QJsonObject>
#include <QString>
#include <deque>
#include <functional>
#include <optional>

class THolderClient
{
public:
    THolderClient() = default;
    ~THolderClient();
    THolderClient(const THolderClient &) = delete;
    THolderClient &operator=(const THolderClient &) = delete;

    // Connects and reads the greeting; false (with Error) when nobody serves the socket or the
    // greeting is not of a protocol version this client speaks.
    bool Connect(const QString &socketPath, int timeoutMs = 5000);
    void Close();
    bool Connected() const { return FFd >= 0; }
    const QJsonObject &Greeting() const { return FGreeting; }
    const QString &Error() const { return FError; }

    // Sends request with the next id and waits for its reply; nothing when the holder went away
    // (Error says so) or timeoutMs (-1: no bound) passed.
    std::optional<QJsonObject> Call(QJsonObject request, int timeoutMs = -1);
    // The next event ({"event": ...}); nothing when none came within timeoutMs.
    std::optional<QJsonObject> NextEvent(int timeoutMs);
    // A reply that says the request was done.
    static bool Done(const std::optional<QJsonObject> &reply);
    // Writes bytes as they are (tests: malformed requests).
    bool SendRaw(const QByteArray &bytes);
    // The next line the holder sends, whatever it is.
    std::optional<QJsonObject> NextLine(int timeoutMs);
    int Fd() const { return FFd; }

private:
    // The next line wanted says is the one, events passed on the way kept; nothing when the
    // holder went away or the time is up.
    std::optional<QJsonObject> Await(const std::function<bool(const QJsonObject &)> &wanted,
                                     int timeoutMs);
    // Reads until a whole line is there or the time is up.
    std::optional<QByteArray> ReadLine(int timeoutMs);

    int FFd = -1;
    QByteArray FIn;
    QJsonObject FGreeting;
    QString FError;
    std::deque<QJsonObject> FEvents;
    qint64 FNextId = 1;
};
