#include "device/LocalTime.h"

#include <vector>

namespace
{

bool Separator(QChar c, bool before)
{
    return c.isSpace() || c == u',' || (before ? c == u'(' || c == u'[' : c == u')' || c == u']');
}

} // namespace

QString TimeFormatWithoutZone(const QString &format)
{
    // Text between single quotes is literal: a 't' there is no zone field, and a blank there
    // stays. Each character of the result keeps its flag.
    QString out;
    std::vector<bool> literal;
    const auto push = [&](QChar c, bool lit) {
        out += c;
        literal.push_back(lit);
    };
    bool quoted = false;
    const int n = int(format.size());
    int i = 0;
    while (i < n) {
        const QChar c = format[i];
        if (c == u'\'') {
            quoted = !quoted;
            push(c, true);
            ++i;
            continue;
        }
        if (quoted || c != u't') {
            push(c, quoted);
            ++i;
            continue;
        }
        while (i < n && format[i] == u't')
            ++i;
        // Blanks, commas and brackets that only framed the zone go with it.
        while (!out.isEmpty() && !literal.back() && Separator(out.back(), true)) {
            out.chop(1);
            literal.pop_back();
        }
        while (i < n && Separator(format[i], false))
            ++i;
        if (!out.isEmpty() && i < n)
            push(u' ', false);
    }
    return out;
}

QString LongTimeText(const QTime &time, const QLocale &locale)
{
    return locale.toString(time, TimeFormatWithoutZone(locale.timeFormat(QLocale::LongFormat)));
}

QString DateTimeText(const QDateTime &when, const QLocale &locale)
{
    return locale.toString(when.date(), QLocale::ShortFormat) + u' ' +
           LongTimeText(when.time(), locale);
}
