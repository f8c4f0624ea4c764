#pragma once
// Files written whole or not at all. TRecordFile appends records (the data and error logs, the
// command line's CSV files): each record is written completely or cut back off. ReplaceFile
// puts a new file in place of an old one (settings, reports) only once it is completely
// written and flushed. Neither opens anything but a regular file, and neither blocks in open(2)
// on a FIFO. Errors are the system's text (strerror).

#include <QByteArray>
#include <QString>
#include <functional>
#include <sys/types.h>

// What a name that exists but is no regular file (or link to one) is refused with.
inline constexpr char NotRegularFileText[] = "Not a regular file";

// The system's text for an errno value.
QString SystemErrorText(int error);

// The system calls file writes go through. Tests put failing ones in place to act out a full or
// failing disk; an empty member stands for the system's own (write(2), fsync(2)).
struct TFileIo {
    std::function<ssize_t(int fd, const void *data, size_t size)> Write;
    std::function<int(int fd)> Sync;
};
void SetFileIo(TFileIo io);

// Writes all of data to fd: interrupted calls are repeated, short writes continued. Returns 0,
// or the errno of the failing call (ENOSPC for a write that took nothing).
int WriteAll(int fd, const QByteArray &data);

// Replaces the file at path (or the file a link there names) with content: a temporary file
// beside it, written, fsynced and renamed over it; on any failure the old file is untouched and
// no temporary file is left. An existing file keeps its permissions. Returns an empty string,
// or the reason it failed (a name that is no regular file: NotRegularFileText).
QString ReplaceFile(const QString &path, const QByteArray &content);

// A file that records are appended to, each whole or not at all. The file is opened for each
// record (non-blocking, then checked to be a regular file), so a log the user deletes, moves or
// rotates comes back at its name with the next record. With a size bound, a record that would
// take the file past it first moves path to path.1, path.1 to path.2 and so on, keeping Kept
// older files.
class TRecordFile
{
public:
    explicit TRecordFile(const QString &path = {}) : FPath(path) {}

    QString Path() const { return FPath; }
    void SetPath(const QString &path) { FPath = path; }
    // maxBytes 0: never rotated.
    void SetRotation(qint64 maxBytes, int kept)
    {
        FMaxBytes = maxBytes;
        FKept = kept;
    }

    // Creates the file when missing and checks it takes records; *size receives its length.
    bool Check(qint64 *size = nullptr);
    // Appends one record. On failure nothing of it stays in the file and Error() says why.
    bool Append(const QByteArray &record);
    // The system's reason of the last failure; empty after a success.
    QString Error() const { return FError; }

private:
    int OpenChecked(qint64 *size);
    bool Fail(const QString &reason);
    bool Rotate();

    QString FPath;
    qint64 FMaxBytes = 0;
    int FKept = 0;
    QString FError;
};
