// The command builders: every line the program sends, its value fields, operator text that may
// go onto the line, and how a reply is judged complete for its command.

#include "device/Commands.h"
#include "device/Protocol.h"

#include <QTest>
#include <functional>

using namespace Commands;

// Checks the Commands builders against exact line texts, Hex and TenthsField against their digit
// strings, Sendable against operator text, and Protocol::Answers against sample replies. The rows
// sit in the _data methods.
class TstCommands : public QObject
{
    Q_OBJECT
private slots:
    void builders_data();
    void builders();
    void hex_data();
    void hex();
    void tenths_data();
    void tenths();
    void sendable_data();
    void sendable();
    void answers_data();
    void answers();
};

// Numbers go out in upper-case hex padded to a fixed width. SetLevel(2, 5, 300) puts 300 = 0x12C
// as 012C after the channel and level digits. SetCalibration(1000, 600) gives 3E8 and 258.
// SetDacValue(9, 291) gives 123, and 5000 widens to 1388 rather than being cut.
void TstCommands::builders_data()
{
    QTest::addColumn<QString>("line");
    QTest::addColumn<QString>("want");
    const auto row = [](const char *name, const QString &line, const char *want) {
        QTest::newRow(name) << line << QString::fromLatin1(want);
    };
    row("identify", Identify(), "I");
    row("mode query", ModeQuery(), "M?");
    row("local", ToLocal(), "ML");
    row("remote", ToRemote("KTX-Q"), "MU");
    // ToRemote chooses MC only when the type's fourth character is D. A D elsewhere, or a type
    // shorter than four characters, gives MU.
    row("remote, fourth character D", ToRemote("KTXD-2"), "MC");
    row("remote, D elsewhere", ToRemote("KTX-D"), "MU");
    row("remote, short type", ToRemote("KTX"), "MU");
    row("usb control, D type too", ToUsbControl(), "MU");
    row("service", ToService("~~~~"), "MS~~~~");
    row("service without code", ToService({}), "MS");
    row("channel state", ChannelState(), "UC?");
    row("one SLD", ToggleSld(3), "UC3");
    // AllSlds goes out as the channel digit 9.
    row("all SLDs", ToggleSld(AllSlds), "UC9");
    row("switch state", SwitchState(), "US?");
    row("toggle switch", ToggleSwitch(8), "US8");
    row("store switches", StoreSwitches(), "USS");
    row("switch request, number", SwitchRequest("5"), "US5");
    // SwitchRequest with the store or state suffix builds the same lines as StoreSwitches and
    // SwitchState.
    row("switch request, store", SwitchRequest(QString(QChar(StoreSwitchesSuffix))), "USS");
    row("switch request, state", SwitchRequest(QString(QChar(SwitchStateSuffix))), "US?");
    row("temperature", Temperature(), "UT");
    row("user power limit", UserPowerLimit(), "UL");
    row("UO", UoQuery(), "UO");
    row("measured", Measured(2, 7), "UM27");
    row("set parameter", SetParam(1, 9), "UP19");
    row("factory", FactoryParam(4, 0), "UF40");
    row("level", SetLevel(2, 5, 300), "UJ25012C");
    row("level 0", SetLevel(1, 4, 0), "UJ140000");
    row("store levels", StoreLevels(), "UE");
    row("write parameter", WriteParam(2, 3, Hex(125, 4)), "SP23007D");
    row("write serial parameter", WriteParam(1, 0, "AB12"), "SP10AB12");
    row("write mode", WriteParam(1, 1, Decimal(0)), "SP110");
    row("serial", SetSerial("654321"), "SN654321");
    row("store configuration", StoreConfiguration(), "SE");
    row("reset counter", ResetCounter(4), "S4#");
    row("attenuation", Attenuation(), "UA");
    // SetAttenuation puts two commands on one line: the value line and UAS, joined by CR LF.
    row("set attenuation", SetAttenuation("7"), "UA7\r\nUAS");
    row("DAC value", DacValue(0), "SA0?");
    row("set DAC value", SetDacValue(9, 291), "SA9123");
    row("set DAC value, wide", SetDacValue(2, 5000), "SA21388");
    row("calibration", Calibration(), "SC?");
    row("set calibration", SetCalibration(1000, 600), "SC3E8258");
    row("monitor raw", MonitorRaw(), "SM?");
    row("power limit", PowerLimit(), "SL?");
    row("set power limit", SetPowerLimit(Hex(100, 2)), "SL64");
}

void TstCommands::builders()
{
    QFETCH(QString, line);
    QTEST(line, "want");
}

// Hex pads to at least the given number of digits and never truncates. 1234 with 3 digits is 4D2,
// and 5000 is 1388.
void TstCommands::hex_data()
{
    QTest::addColumn<qint64>("value");
    QTest::addColumn<bool>("wide"); // the 64-bit overload
    QTest::addColumn<int>("digits");
    QTest::addColumn<QString>("want");
    QTest::newRow("padded") << qint64(1234) << false << 3 << "4D2";
    QTest::newRow("more digits") << qint64(5000) << false << 3 << "1388";
    QTest::newRow("zero") << qint64(0) << false << 4 << "0000";
    QTest::newRow("upper case") << qint64(0xabc) << false << 2 << "ABC";
    // A negative int is written as its 32-bit two's complement, so -7 is FFFFFFF9. The qint64
    // overload writes all 64 bits, so -1 is sixteen F's.
    QTest::newRow("negative int") << qint64(-7) << false << 3 << "FFFFFFF9";
    QTest::newRow("negative 64-bit") << qint64(-1) << true << 4 << "FFFFFFFFFFFFFFFF";
    QTest::newRow("64-bit") << qint64(0x11170) << true << 4 << "11170";
}

void TstCommands::hex()
{
    QFETCH(qint64, value);
    QFETCH(bool, wide);
    QFETCH(int, digits);
    // wide picks the qint64 overload; otherwise the value is narrowed to int first.
    QTEST(wide ? Hex(value, digits) : Hex(int(value), digits), "want");
}

// TenthsField turns milliamperes into tenths, cuts toward zero, and writes hex of at least four
// digits. 12.5 gives 125 = 007D, 4.1 gives 41 = 0029, 0.19 gives 1, and 7000 gives 70000 = 11170.
void TstCommands::tenths_data()
{
    QTest::addColumn<double>("mA");
    QTest::addColumn<QString>("want"); // empty: not encodable
    QTest::newRow("12.5") << 12.5 << "007D";
    QTest::newRow("not exact in binary") << 4.1 << "0029";
    QTest::newRow("fraction cut") << 0.19 << "0001";
    QTest::newRow("more digits") << 7000.0 << "11170";
    // Negative values use 64-bit two's complement: -0.5 becomes -5, and -0.19 cuts to -1, which is
    // all F's.
    QTest::newRow("negative, 64 bits") << -0.5 << "FFFFFFFFFFFFFFFB";
    QTest::newRow("cut toward zero") << -0.19 << "FFFFFFFFFFFFFFFF";
    // A value outside the 64-bit range, infinity and NaN give an empty string, the mark of a field
    // that cannot be encoded.
    QTest::newRow("past 64 bits") << 1e300 << "";
    QTest::newRow("infinite") << qInf() << "";
    QTest::newRow("not a number") << qQNaN() << "";
}

void TstCommands::tenths()
{
    QFETCH(double, mA);
    QTEST(TenthsField(mA), "want");
}

void TstCommands::sendable_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("ok");
    QTest::newRow("serial") << "AB1234" << true;
    QTest::newRow("blank and Latin-1") << "A B\u00e9\u00ff" << true;
    QTest::newRow("empty") << "" << true;
    // CR, LF, tab, NUL and DEL are refused, so typed text can neither end the line nor start a
    // second command. Characters above 8 bits, such as the euro sign, are refused as well.
    QTest::newRow("CR") << "12\rSE" << false;
    QTest::newRow("LF") << "12\n" << false;
    QTest::newRow("CR LF and a second command") << "12\r\nUC9" << false;
    QTest::newRow("tab") << "1\t2" << false;
    QTest::newRow("NUL") << QString(QChar(0)) << false;
    QTest::newRow("DEL") << "12\x7f" << false;
    QTest::newRow("euro, outside 8 bits") << "12\u20ac" << false;
}

void TstCommands::sendable()
{
    QFETCH(QString, text);
    QTEST(Sendable(text), "ok");
    // One message wherever operator text is refused, naming what was typed.
    const QString m = NotSendableMessage("The serial number");
    QVERIFY(m.startsWith("The serial number contains a character that cannot be sent"));
    QVERIFY(m.contains("control characters are refused"));
    QVERIFY(m.contains("8-bit"));
}

// Each row asks whether a reply completes the given command.
void TstCommands::answers_data()
{
    QTest::addColumn<QString>("command");
    QTest::addColumn<QString>("reply");
    QTest::addColumn<bool>("answers");
    QTest::newRow("identification") << Identify() << "I:KTX-D:21:654321\r\n" << true;
    QTest::newRow("mode") << ToRemote("KTX-Q") << "MU\r\n" << true;
    QTest::newRow("mode letter unknown") << ModeQuery() << "MX\r\n" << false;
    // A reply without its line end never completes its command, nor does a mode reply with an
    // unknown letter.
    QTest::newRow("no line end") << ModeQuery() << "MU" << false;
    // A channel-state reply must carry one two-digit state per channel: UC11515 holds two and
    // counts, while UC115 holds one and does not.
    QTest::newRow("channel state, two channels") << ChannelState() << "UC11515\r\n" << true;
    QTest::newRow("channel state, a channel short") << ChannelState() << "UC115\r\n" << false;
    // N in place of the leading U still answers, and a measured reply must name the channel that
    // was asked for.
    QTest::newRow("N for U") << SwitchState() << "NS0F\r\n" << true;
    QTest::newRow("temperature") << Temperature() << "UT19\r\n" << true;
    QTest::newRow("measured") << Measured(1, 5) << "UM1501F4\r\n" << true;
    QTest::newRow("measured, other channel") << Measured(1, 5) << "UM2501F4\r\n" << false;
    QTest::newRow("ACC digit") << SetParam(2, 1) << "UP211\r\n" << true;
    QTest::newRow("module serial, text") << SetParam(2, 0) << "UP20SLD002\r\n" << true;
    // An operating-time reply needs eight hex digits; four are not enough.
    QTest::newRow("operating time") << SetParam(2, 9) << "UP29000012AB\r\n" << true;
    QTest::newRow("operating time short") << SetParam(2, 9) << "UP2912AB\r\n" << false;
    QTest::newRow("another reply") << Temperature() << "US0F\r\n" << false;
    QTest::newRow("store result") << StoreLevels() << "UE1\r\n" << true;
}

void TstCommands::answers()
{
    QFETCH(QString, command);
    QFETCH(QString, reply);
    // The 2 passed last is what makes UC11515 complete and UC115 short in the channel-state rows.
    QTEST(Protocol::Answers(command, reply, 2), "answers");
}

QTEST_APPLESS_MAIN(TstCommands)
#include "tst_commands.moc"
