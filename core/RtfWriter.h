#pragma once
// The self-test report as an RTF document: Courier New at 8 points, code page 1251, a default tab
// width of 2300 twips, one paragraph per report line with tabs kept as tabs.

#include <QByteArray>
#include <QString>
#include <QStringList>

namespace Rtf
{

// The report formatting, shared by the window's view and the saved document.
inline constexpr const char *ReportFontName = "Courier New";
inline constexpr int ReportFontPoints = 8;
inline constexpr int ReportTabTwips = 2300;
inline constexpr int TwipsPerInch = 1440;

// One line of text as RTF: tabs as \tab, \ { } escaped, code page 1251 characters as \'hh and
// every other character as \uN? (one UTF-16 unit each, N signed).
QByteArray EncodeText(const QString &text);

// The whole document for these lines.
QByteArray Document(const QStringList &lines);

// The self-test report as saved: the empty first line the report formatting leaves, then the
// procedure's lines. The window and the command line save through these, so both write the
// same bytes for the same report.
QStringList ReportLines(const QStringList &procedureLines);
bool SaveReport(const QString &path, const QStringList &procedureLines, QString *error);

// Writes the document atomically: an existing file is replaced only once the new one is
// complete. On failure returns false with a message in *error and leaves no partial file.
bool Save(const QString &path, const QStringList &lines, QString *error);

// The code page 1251 byte of a character, or 0 when the code page has none (or it is ASCII).
unsigned char Cp1251Byte(QChar c);

} // namespace Rtf
