// The service window's typed values: whole numbers, tenths in the user's notation, spin values and
// text that may go onto the line (the hex fields themselves: tst_commands).

#include "core/ServiceEncoding.h"

#include <QTest>

using namespace ServiceEncoding;

// Table-driven checks of the encoding functions alone; QTEST_APPLESS_MAIN below runs them without
// an application object, so nothing here may need widgets or an event loop.
class TstServiceEncoding : public QObject
{
    Q_OBJECT

private slots:
    // The digits column is a minimum width, not a limit: 300 is 0x12C, three digits even with two
    // asked for, so a value is never cut to fit.
    void integerHex_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<int>("digits");
        QTest::addColumn<QString>("field"); // empty: refused
        QTest::newRow("padded") << "100" << 2 << "64";
        QTest::newRow("more digits") << "300" << 2 << "12C";
        QTest::newRow("zero") << "0" << 4 << "0000";
        // Blanks around the text and a leading plus are accepted: 11000 is 0x2AF8.
        QTest::newRow("blanks and sign") << " +11000 " << 4 << "2AF8";
        // A negative whole number goes out as 32-bit two's complement, so -1 fills eight digits
        // whatever width was asked for.
        QTest::newRow("negative") << "-1" << 4 << "FFFFFFFF";
        QTest::newRow("largest int") << "2147483647" << 4 << "7FFFFFFF";
        // One past the largest int is refused, not wrapped to a negative field.
        QTest::newRow("past int") << "2147483648" << 4 << "";
        QTest::newRow("fraction") << "1.5" << 4 << "";
        QTest::newRow("hex notation") << "0x10" << 4 << "";
        QTest::newRow("empty") << "" << 4 << "";
    }
    void integerHex()
    {
        QFETCH(QString, text);
        QFETCH(int, digits);
        QFETCH(QString, field);
        const TEncoded e = IntegerHex(text, digits);
        QCOMPARE(e.Ok, !field.isEmpty());
        // A refused value carries the message shown to the operator, quoting the text exactly as
        // typed, blanks included.
        QCOMPARE(e.Text, e.Ok ? field : QString("'%1' is not a valid integer value").arg(text));
    }

    // Tenths are the value times ten, cut toward zero, in hex of at least four digits: 12.5 gives
    // 125, 007D.
    void tenths_data()
    {
        QTest::addColumn<QString>("locale");
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("field"); // empty: refused
        QTest::newRow("12.5") << "en_US"
                              << "12.5"
                              << "007D";
        // 4.1 has no exact binary form; the row checks that it still gives 41, 0029, and not 40.
        QTest::newRow("not exact in binary") << "en_US"
                                             << "4.1"
                                             << "0029";
        // 0.19 is 1.9 tenths, cut to 1.
        QTest::newRow("fraction cut") << "en_US"
                                      << "0.19"
                                      << "0001";
        QTest::newRow("whole") << "en_US"
                               << "200"
                               << "07D0";
        QTest::newRow("more digits") << "en_US"
                                     << "7000"
                                     << "11170";
        // Negative tenths use 64-bit two's complement, unlike the 32 bits of IntegerHex: -5 is
        // FFFFFFFFFFFFFFFB.
        QTest::newRow("negative, 64 bits") << "en_US"
                                           << "-0.5"
                                           << "FFFFFFFFFFFFFFFB";
        // -1.9 tenths cut toward zero is -1, not -2.
        QTest::newRow("cut toward zero") << "en_US"
                                         << "-0.19"
                                         << "FFFFFFFFFFFFFFFF";
        QTest::newRow("decimal comma") << "de_DE"
                                       << "12,5"
                                       << "007D";
        // Only the locale's own decimal separator is accepted, so a point is refused under de_DE.
        QTest::newRow("point in a comma locale") << "de_DE"
                                                 << "12.5"
                                                 << "";
        // Group separators are refused even where the locale uses them.
        QTest::newRow("group separator") << "en_US"
                                         << "1,000"
                                         << "";
        QTest::newRow("two points") << "en_US"
                                    << "1.2.3"
                                    << "";
        QTest::newRow("text") << "en_US"
                              << "abc"
                              << "";
        // 1e300 times ten does not fit 64 bits, so it is refused rather than clamped.
        QTest::newRow("past 64 bits") << "en_US"
                                      << "1e300"
                                      << "";
        QTest::newRow("infinite") << "en_US"
                                  << "inf"
                                  << "";
        QTest::newRow("empty") << "en_US"
                               << ""
                               << "";
    }
    void tenths()
    {
        QFETCH(QString, locale);
        QFETCH(QString, text);
        QFETCH(QString, field);
        const TEncoded e = TenthsHex(text, QLocale(locale));
        QCOMPARE(e.Ok, !field.isEmpty());
        QCOMPARE(e.Text,
                 e.Ok ? field : QString("'%1' is not a valid floating point value").arg(text));
    }

    // Which replies tell an OM row its value in force: those whose value the driver can take.
    void setValueReply_data()
    {
        // After its two letters a reply names channel and row: UP4305DC is channel 4, row 3, value
        // 05DC, and a trailing CR LF is allowed.
        QTest::addColumn<QString>("line");
        QTest::addColumn<int>("channel"); // 0: none
        QTest::addColumn<int>("param");
        QTest::newRow("read") << "UP4305DC\r\n" << 4 << 3;
        QTest::newRow("service set") << "SP23007D" << 2 << 3;
        // UJ and NP replies count as well as UP and SP; UF, a factory value, does not.
        QTest::newRow("operator's level") << "UJ140096" << 1 << 4;
        QTest::newRow("N for U") << "NP1112" << 1 << 1;
        // Row 0, the serial, takes text rather than hex.
        QTest::newRow("serial text") << "SP10AB1234" << 1 << 0;
        QTest::newRow("operating time") << "UP1900000E8D" << 1 << 9;
        QTest::newRow("factory value") << "UF1405DC" << 0 << 0;
        QTest::newRow("mode not a digit") << "UP11x" << 0 << 0;
        // Row 4 needs four hex digits; 012 has three.
        QTest::newRow("value short") << "UP14012" << 0 << 0;
        // Row 9, the operating time, needs eight hex digits; 0E8D has four.
        QTest::newRow("counter short") << "UP190E8D" << 0 << 0;
        // Only channels 1 to 4 name an OM row.
        QTest::newRow("channel 5") << "UP54012C" << 0 << 0;
        QTest::newRow("channel not a digit") << "SPx3" << 0 << 0;
        QTest::newRow("no value") << "SP10" << 0 << 0;
        // SA is a DAC reply, never an OM row.
        QTest::newRow("DAC value") << "SA3123" << 0 << 0;
    }
    void setValueReply()
    {
        QFETCH(QString, line);
        QFETCH(int, channel);
        QFETCH(int, param);
        const auto ref = SetValueReply(line);
        QCOMPARE(ref.has_value(), channel != 0);
        if (ref) {
            QCOMPARE(ref->Channel, channel);
            QCOMPARE(ref->Param, param);
        }
    }

    // The counter is unsigned on the wire; the model keeps it in a signed 32-bit field.
    void operatingTime_data()
    {
        QTest::addColumn<int>("raw");
        QTest::addColumn<QString>("text");
        QTest::newRow("zero") << 0 << "TIME = 0:0:0";
        // 3725 s is 1 h, 2 min and 5 s; the fields are not zero-padded.
        QTest::newRow("an hour, two minutes, five seconds") << 3725 << "TIME = 1:2:5";
        // 0xFFFFFFFF is -1 as an int; read unsigned it is 4294967295 s, which is 1193046 h, 28 min
        // and 15 s, so the function must not treat it as negative.
        QTest::newRow("largest") << int(0xFFFFFFFFu) << "TIME = 1193046:28:15";
    }
    void operatingTime()
    {
        QFETCH(int, raw);
        QFETCH(QString, text);
        QCOMPARE(OmOperatingTime(raw), text);
    }

    // A lone minus sign or empty text, as a spin box may hold while being typed into, gives 0.
    void spinValue()
    {
        QCOMPARE(SpinValue("1234"), 1234);
        QCOMPARE(SpinValue("-7"), -7);
        QCOMPARE(SpinValue("-"), 0);
        QCOMPARE(SpinValue(""), 0);
    }

    void lineText_data()
    {
        // Text may go onto the line when every character is printable and fits 8 bits: control
        // characters, DEL and anything above U+00FF are refused, empty text is allowed.
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("ok");
        QTest::newRow("serial") << "AB1234" << true;
        QTest::newRow("blank and Latin-1") << "A B\u00e9" << true;
        QTest::newRow("empty") << "" << true;
        QTest::newRow("CR") << "12\rSE" << false;
        QTest::newRow("LF") << "12\n" << false;
        QTest::newRow("tab") << "1\t2" << false;
        QTest::newRow("NUL") << QString(QChar(0)) << false;
        QTest::newRow("DEL") << "12\x7f" << false;
        QTest::newRow("outside 8 bits") << "12\u20ac" << false;
    }
    void lineText()
    {
        QFETCH(QString, text);
        QFETCH(bool, ok);
        const TEncoded e = LineText(text);
        QCOMPARE(e.Ok, ok);
        // Accepted text passes through unchanged; for a refusal only the common phrase of the
        // message is checked.
        if (ok)
            QCOMPARE(e.Text, text);
        else
            QVERIFY(e.Text.contains("cannot be sent"));
    }
};

QTEST_APPLESS_MAIN(TstServiceEncoding)
#include "tst_service_encoding.moc"
