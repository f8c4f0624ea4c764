#pragma once
// Date and time as the program writes them into its files and reports: the user's locale, short
// date and long time, but never the time zone that Qt's long time format carries ("UTC").

#include <QDateTime>
#include <QLocale>
#include <QString>

// A time format with its zone fields and the separators around them taken out:
// "h:mm:ss AP t" gives "h:mm:ss AP", "t HH:mm:ss" and "H:mm:ss (t)" give the bare time.
QString TimeFormatWithoutZone(const QString &format);
// The locale's long time without the zone.
QString LongTimeText(const QTime &time, const QLocale &locale = QLocale());
// Short date, one blank, long time without the zone.
QString DateTimeText(const QDateTime &when, const QLocale &locale = QLocale());
