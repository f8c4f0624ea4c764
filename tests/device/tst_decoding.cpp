// Reply decoding, identification and number formatting, without a port.

#include "device/LocalTime.h"
#include "device/Protocol.h"
#include "tests/device/DriverProbe.h"
#include "tests/support/ModelEdit.h"

#include <QLocale>
#include <QTest>

namespace
{

// Renders one model field of the driver as text, so expectations read as "key=value".
QString Field(const TDriver &drv, const QString &key)
{
    // A key of the form chN.what reads channel N straight from Channels[N], so ch1 is index 1, and
    // N is a single digit.
    const TDeviceModel &d = drv.Model();
    const auto ch = [&](int c) -> const TSLDChannel & { return d.Channels[c]; };
    if (key.startsWith(u"ch")) {
        // For ch2.P4, mid(2, 1) gives 2 and mid(4) gives P4, and the number after the letter comes
        // from what.mid(1).
        const int c = key.mid(2, 1).toInt();
        const QString what = key.mid(4);
        if (what == u"state")
            return QString::asprintf("%02X", ChannelStateToByte(ch(c).State));
        // P reads measured values from Params. S and F read the set and factory values of
        // SetParams, and M reads the text mask that holds a module serial.
        const int p = what.mid(1).toInt();
        if (what.startsWith(u'P'))
            return QString::number(ch(c).Params[p].Value);
        if (what.startsWith(u'S'))
            return QString::number(ch(c).SetParams[p].Value);
        if (what.startsWith(u'F'))
            return QString::number(ch(c).SetParams[p].FactoryValue);
        if (what.startsWith(u'M'))
            return ch(c).SetParams[p].Mask;
    }
    if (key == u"DeviceType")
        return d.DeviceType;
    if (key == u"ChannelCount")
        return QString::number(d.ChannelCount);
    if (key == u"Version")
        return d.Version;
    if (key == u"Serial")
        return d.Serial;
    if (key == u"Connected")
        return QString::number(d.Connected);
    if (key == u"Remote")
        return QString::number(d.Remote);
    if (key == u"Service")
        return QString::number(d.ServiceMode);
    if (key == u"Error")
        return QString::number(d.ErrorMode);
    if (key == u"Interlock")
        return QString::number(d.DisabledByInterlock);
    // Byte-valued states print as two upper-case hex digits, so rows can write ch1.state=A5 or
    // Switches=81.
    if (key == u"Switches")
        return QString::asprintf("%02X", SwitchesStateToByte(d.SwitchesState));
    if (key == u"Temp")
        return QString::number(d.RadiatorTemperature);
    // Power prints with one decimal, so the rows compare 24.3 and 0.0.
    if (key == u"Power")
        return QString::number(d.OutputPower, 'f', 1);
    if (key == u"Limit")
        return QString::number(d.OutputPowerMonitorLimit);
    if (key == u"Att")
        return QString::number(d.Attenuation);
    if (key == u"Stored")
        return QString::number(d.EEPROMconfigurationStored);
    if (key.startsWith(u"DAC"))
        return QString::number(d.AttenuatorDACvalues[key.mid(3).toInt()]);
    if (key == u"Ref")
        return QString::number(d.OutputPowerMonitorRefValue);
    if (key == u"RawCal")
        return QString::number(d.OutputPowerMonitorRAW_CAL);
    if (key == u"Raw")
        return QString::number(d.OutputPowerMonitorRAW);
    // An unknown key comes back as ?key, which never equals a wanted value, so a mistyped key
    // fails instead of passing.
    return QStringLiteral("?") + key;
}

void CheckFields(const TDriver &d, const QString &expect)
{
    // The expectation is split on semicolons, and an empty one checks nothing.
    for (const QString &kv : expect.split(u';', Qt::SkipEmptyParts)) {
        const int eq = kv.indexOf(u'=');
        const QString key = kv.left(eq);
        // Comparing whole key=value strings makes a failure show the key next to both the actual
        // and the wanted value.
        QCOMPARE(key + u'=' + Field(d, key), kv);
    }
}

} // namespace

// Exercises TDriver::ParseString and Initialize through a TDriverProbe, checking model fields,
// signals, messages and the error log. It also tests the formatting and Protocol helpers that need
// no driver, and the driver's emulation mode.
class TstDecoding : public QObject
{
    Q_OBJECT
private slots:
    // A test that fails half-way leaves no other locale to the next one.
    void cleanup() { QLocale::setDefault(QLocale::c()); }
    void parseString_data();
    void parseString();
    void initialize_data();
    void initialize();
    void emulationParse();
    void formatParam_data();
    void formatParam();
    void formatFloat_data();
    void formatFloat();
    void queryDelay_data();
    void queryDelay();
    void maskSecret();
    void parseStringTaken_data();
    void parseStringTaken();
    void replyFit_data();
    void replyFit();
    void timeWithoutZone_data();
    void timeWithoutZone();
};

// Each row sets the channel count and version, decodes one reply, and lists the fields, the other
// signals, whether ReplyDecoded fired, any modal message and a piece of the log. UM1501F4 puts
// 0x01F4 = 500 into measured parameter 5 of channel 1, and UP191234ABCD puts 0x1234ABCD =
// 305441741 into set parameter 9.
void TstDecoding::parseString_data()
{
    QTest::addColumn<int>("channels");
    QTest::addColumn<QString>("version");
    QTest::addColumn<QString>("reply");
    QTest::addColumn<QString>("expect");  // key=value;...
    QTest::addColumn<QString>("events");  // signals other than ReplyDecoded, comma separated
    QTest::addColumn<bool>("parsed");     // ReplyDecoded fired
    QTest::addColumn<QString>("message"); // modal message, or empty
    QTest::addColumn<QString>("logged");  // error-log text, or empty

    auto row = [](const char *name, int ch, const char *ver, const char *reply, const char *expect,
                  const char *events, bool parsed, const char *msg = "", const char *log = "") {
        QTest::newRow(name) << ch << QString(ver) << QString(reply) << QString(expect)
                            << QString(events) << parsed << QString(msg) << QString(log);
    };
    // After UC comes the interlock digit, where 0 sets DisabledByInterlock and 1 clears it. Then
    // comes one two-digit state per channel, and a one-channel device ignores the rest.
    row("channel state two", 2, "1.4", "UC1A501\r\n", "Interlock=0;ch1.state=A5;ch2.state=01", "",
        true);
    row("channel state one ignores rest", 1, "1.4", "UC1A501", "ch1.state=A5;ch2.state=00", "",
        true);
    row("interlock open", 1, "1.4", "UC0A5", "Interlock=1;ch1.state=A5", "", true);
    row("N form channel state", 1, "1.4", "NC121", "Interlock=0;ch1.state=21", "", true);
    // A reply too short for the channel count still fills the channels it reaches, here ch1. It is
    // not counted as decoded and logs ParseString with the reply.
    row("channel state short", 2, "1.4", "UC1A5\r\n", "Interlock=0;ch1.state=A5;ch2.state=00", "",
        false, "", "ParseString UC1A5");
    row("channel state bad digit", 1, "1.4", "UCxA5", "Interlock=0", "", false, "",
        "ParseString UCxA5");
    row("switches", 4, "1.4", "US81\r\n", "Switches=81", "Switch", true);
    row("switches lower hex", 4, "1.4", "USa0", "Switches=A0", "Switch", true);
    row("switches short", 4, "1.4", "US8", "Switches=00", "", false, "", "ParseString US8");
    row("I_TEC negative", 4, "1.4", "UM110105\r\n", "ch1.P1=-5", "", true);
    row("I_TEC 255", 4, "1.4", "UM1100FF", "ch1.P1=255", "", true);
    row("T_REAL", 4, "1.4", "UM1501F4", "ch1.P5=500", "", true);
    row("measured N form", 4, "1.4", "NM4701F4", "ch4.P7=500", "", true);
    // A parameter field that is not hex leaves the value at 0 and logs ReadParametr, yet the reply
    // is still announced.
    row("measured bad hex", 4, "1.4", "UM15ZZ01", "ch1.P5=0", "", true, "",
        "ReadParametr UM15ZZ01");
    // Channel 5, and measured parameters 9 and 0, leave ch1.P1 at 0 with nothing logged.
    row("measured channel 5", 4, "1.4", "UM5101F4", "ch1.P1=0", "", true);
    row("measured param 9", 4, "1.4", "UM1901F4", "ch1.P1=0", "", true);
    row("measured param 0", 4, "1.4", "UM1001F4", "ch1.P1=0", "", true);
    row("OP_TIME 8 digits", 4, "1.4", "UP191234ABCD\r\n", "ch1.S9=305441741", "SetParam", true);
    row("set I_SET", 4, "1.4", "UP2403E8", "ch2.S4=1000", "SetParam", true);
    row("set ACC digit", 4, "1.4", "UP311", "ch3.S1=1", "SetParam", true);
    row("set N form", 4, "1.4", "NP24000A", "ch2.S4=10", "SetParam", true);
    row("UJ level", 4, "1.4", "UJ25012C", "ch2.S5=300", "SetParam", true);
    row("SP set", 4, "1.4", "SP23007D", "ch2.S3=125", "SetParam", true);
    // A factory reply fills FactoryValue and leaves the set value alone. A module serial under
    // parameter 0 is kept as text in the mask for both UP and UF.
    row("factory", 4, "1.4", "UF2403E8", "ch2.F4=1000;ch2.S4=0", "SetParam", true);
    row("module serial", 4, "1.4", "UP10A12B34\r\n", "ch1.M0=A12B34", "SetParam", true);
    row("factory serial", 4, "1.4", "UF10A12B34", "ch1.M0=A12B34", "SetParam", true);
    // Parameter 8 raises SetParam but stores no value. A short field or channel 0 raises no
    // SetParam, and the short field also logs ReadParametr.
    row("param 8 stores nothing", 4, "1.4", "UP18FFFF", "ch1.S8=0", "SetParam", true);
    row("set short field", 4, "1.4", "UP240\r\n", "ch2.S4=0", "", true, "", "ReadParametr UP240");
    row("set channel 0", 4, "1.4", "UP0403E8", "ch1.S4=0", "", true);
    // With version 1.4, power follows the temperature: in UT1E0F3, 1E is 30 and 0F3 is 243, read
    // as 24.3. Version 2.1 and an empty version leave power at 0.0.
    row("temperature v1", 4, "1.4", "UT1E0F3\r\n", "Temp=30;Power=24.3", "", true);
    row("temperature v2", 4, "2.1", "UT1E0F3\r\n", "Temp=30;Power=0.0", "", true);
    row("temperature empty version", 4, "", "UT1E0F3", "Temp=30;Power=0.0", "", true);
    // Temperatures from 0x80 up read negated: 80 gives -128 and 81 gives -129.
    row("no sensor", 4, "1.4", "UT80000", "Temp=-128", "", true);
    row("temperature 129", 4, "2.1", "UT81", "Temp=-129", "", true);
    // A version 1.4 reply missing its power digits keeps the temperature, but it is not counted as
    // decoded.
    row("temperature v1 short power", 4, "1.4", "UT1E\r\n", "Temp=30;Power=0.0", "", false, "",
        "ParseString UT1E");
    row("user limit", 4, "1.4", "UL32", "Limit=50", "", true);
    row("service limit", 4, "1.4", "SL32", "Limit=50", "PowerLimit", true);
    // UE0 brings the Saving error message and SE1 brings Saved, and each result is stored. A
    // non-digit result logs ParseString.
    row("store failed", 4, "1.4", "UE0\r\n", "Stored=0", "", true, "Saving error");
    row("store ok service", 4, "1.4", "SE1\r\n", "Stored=1", "", true, "Saved");
    row("store bad digit", 4, "1.4", "UEx", "Stored=0", "", false, "", "ParseString UEx");
    row("attenuation", 4, "1.4", "UA7\r\n", "Att=7", "", true);
    // UA with no value leaves Att at 0 and is still announced, with nothing logged.
    row("attenuation too short", 4, "1.4", "UA", "Att=0", "", true);
    row("DAC", 4, "1.4", "SA3123", "DAC3=291", "", true);
    row("calibration", 4, "1.4", "SC0640C8", "Ref=100;RawCal=200", "", true);
    // A bad reference field leaves Ref at 0, but the raw calibration after it is still read.
    row("calibration bad reference keeps raw", 4, "1.4", "SCZZZ0C8", "Ref=0;RawCal=200", "", false,
        "", "ParseString SCZZZ0C8");
    row("monitor raw", 4, "1.4", "SM1FF", "Raw=511", "", true);
    row("serial", 4, "1.4", "SNAB1234\r\n", "Serial=AB1234", "", true);
    row("serial short", 4, "1.4", "SNAB\r\n", "Serial=AB", "", true);
    // MU, MS and ME set Remote and emit ModeChanged; MS also sets ServiceMode and ME sets
    // ErrorMode. ML emits no Mode signal, and an unknown letter logs ReadRemote.
    row("mode remote", 4, "1.4", "MU\r\n", "Remote=1;Service=0", "Mode", true);
    row("mode service", 4, "1.4", "MS\r\n", "Remote=1;Service=1", "Mode", true);
    row("mode error", 4, "1.4", "ME\r\n", "Remote=1;Error=1", "Mode", true);
    row("mode local unchanged", 4, "1.4", "ML\r\n", "Remote=0", "", true);
    row("mode unknown letter", 4, "1.4", "MC\r\n", "Remote=0", "", true, "", "ReadRemote MC");
    // A line starting with ! goes to the error log and is announced, but changes no field. A
    // single character is logged as InintU and not announced, while unknown or binary replies are
    // announced to no effect.
    row("device message", 4, "1.4", "!Overheat\r\n", "", "", true, "", "!Overheat");
    row("one character", 4, "1.4", "U", "", "", false, "", "InintU");
    row("unknown first char", 4, "1.4", "XYZ", "", "", true);
    row("unknown U reply", 4, "1.4", "UQ12", "", "", true);
    row("binary junk", 4, "1.4", QByteArray("U\xff\x00\x01", 4).constData(), "", "", true);
}

// Only ChannelCount and Version are set before decoding, so every other field starts from the
// model's defaults.
void TstDecoding::parseString()
{
    QFETCH(int, channels);
    QFETCH(QString, version);
    QFETCH(QString, reply);
    QFETCH(QString, expect);
    QFETCH(QString, events);
    QFETCH(bool, parsed);
    QFETCH(QString, message);
    QFETCH(QString, logged);

    TDriverProbe p;
    p.Drv.SetErrLogEnabled(true);
    EditModel(p.Drv, [&](TDeviceModel &m) {
        m.ChannelCount = channels;
        m.Version = version;
    });
    p.Drv.ParseString(reply);

    CheckFields(p.Drv, expect);
    // With the Parse entries removed, only the other signals remain, and they must match in order
    // and number.
    QStringList others = p.Events;
    others.removeIf([](const QString &e) { return e.startsWith(u"Parse:"); });
    QCOMPARE(others.join(u','), events);
    QCOMPARE(p.Events.contains(QStringLiteral("Parse:") + reply), parsed);
    if (parsed)
        QCOMPARE(p.Events.last(), QStringLiteral("Parse:") + reply); // always the last step
    // Messages are joined with | so that an extra or a missing one changes the string.
    QCOMPARE(p.Messages.join(u'|'), message);
    // The log is matched by substring, because an entry holds more than the text named in the row.
    if (!logged.isEmpty())
        QVERIFY2(p.Log().contains(logged), qPrintable(p.Log()));
}

// The model starts as type OLD, connected and remote. An identification reply splits on colons
// into type, version and serial, and the version is its first two digits joined by a dot: 14 gives
// 1.4 and 105 gives 1.0.
void TstDecoding::initialize_data()
{
    QTest::addColumn<QString>("reply");
    QTest::addColumn<QString>("expect");
    QTest::addColumn<bool>("unsupported");
    QTest::addColumn<bool>("rejected");

    QTest::newRow("four channels") << "I:ABCQ:14:123456\r\n"
                                   << "DeviceType=ABCQ;ChannelCount=4;Version=1.4;Serial=123456;"
                                      "Connected=1"
                                   << false << false;
    QTest::newRow("two channels KTX") << "I:KTX-D:21:A1B2C3\r\nrest"
                                      << "DeviceType=KTX-D;ChannelCount=2;Version=2.1;"
                                         "Serial=A1B2C3;Connected=1"
                                      << false << false;
    // In these rows the type's last letter sets the channel count: Q gives 4, D gives 2, S and E
    // give 1, and T gives 3.
    QTest::newRow("single S") << "I:KTX-S:105:000001\r\n"
                              << "ChannelCount=1;Version=1.0;Connected=1" << false << false;
    QTest::newRow("single E") << "I:ABE:10:000001\r\n"
                              << "ChannelCount=1" << false << false;
    QTest::newRow("three") << "I:ABT:10:000001\r\n"
                           << "ChannelCount=3" << false << false;
    // Type X, a missing colon, no fields or an empty type give zero channels, leave the model
    // disconnected, and bring one Unsupported device message.
    QTest::newRow("type X unsupported")
        << "I:ABCX:14:123456\r\n"
        << "DeviceType=ABCX;ChannelCount=0;Connected=0" << true << false;
    QTest::newRow("rejected") << "XY0123456789\r\n"
                              << "DeviceType=OLD;Connected=0;Remote=0" << false << true;
    QTest::newRow("no colon short line") << "IXabcdefg\r\n"
                                         << "ChannelCount=0;Connected=0" << true << false;
    // Without a line feed the serial still runs to the end of the text, and a two-digit serial is
    // taken as it is.
    QTest::newRow("no line feed") << "I:ABCQ:14:123456"
                                  << "DeviceType=ABCQ;ChannelCount=4;Serial=123456;Connected=1"
                                  << false << false;
    QTest::newRow("short serial") << "I:ABCQ:14:12\r\n"
                                  << "Serial=12;Connected=1" << false << false;
    QTest::newRow("no fields") << "I:\r\n"
                               << "ChannelCount=0;Connected=0" << true << false;
    QTest::newRow("empty type") << "I::14:123456\r\n"
                                << "DeviceType=;ChannelCount=0;Connected=0" << true << false;
}

void TstDecoding::initialize()
{
    QFETCH(QString, reply);
    QFETCH(QString, expect);
    QFETCH(bool, unsupported);
    QFETCH(bool, rejected);

    TDriverProbe p;
    p.Drv.SetErrLogEnabled(true);
    EditModel(p.Drv, [&](TDeviceModel &m) {
        m.DeviceType = QStringLiteral("OLD");
        m.Connected = true;
        m.Remote = true;
    });
    p.Drv.Initialize(reply);

    CheckFields(p.Drv, expect);
    // Init is emitted exactly once, whatever the outcome, rejected and unsupported replies
    // included.
    QCOMPARE(p.Events, QStringList{QStringLiteral("Init")});
    QCOMPARE(p.Messages.size(), unsupported ? 1 : 0);
    if (unsupported)
        QVERIFY(p.Messages[0].startsWith(u"Unsupported device. Please download"));
    QCOMPARE(p.Log().contains(QStringLiteral("Inint") + reply), rejected);
}

void TstDecoding::emulationParse()
{
    TDriverProbe p;
    // Opening with this name turns on emulation with two connected channels. Whatever Open emitted
    // is cleared before the checks.
    p.Drv.Open(QStringLiteral("Tobrenka2"));
    QVERIFY(p.Drv.Model().Emul);
    QVERIFY(p.Drv.Model().Connected);
    QCOMPARE(p.Drv.Model().ChannelCount, 2);
    p.Events.clear();

    // Nothing is decoded, but every reply is announced, the empty one too.
    p.Drv.ParseString(QStringLiteral("US81"));
    p.Drv.ParseString(QString());
    QCOMPARE(p.Events, (QStringList{QStringLiteral("Parse:US81"), QStringLiteral("Parse:")}));
    // In emulation the switch reply leaves SwitchesState at its default, GetLine yields a lone LF,
    // and Query returns empty text.
    QCOMPARE(p.Drv.Model().SwitchesState, TSwitchesState{});
    QCOMPARE(p.Drv.GetLine(), QStringLiteral("\n"));
    QCOMPARE(p.Drv.Query(QStringLiteral("UC?")), QString());
    QVERIFY(p.Drv.Model().Connected); // no query clears it
    // A second character "0" is handed to the identification.
    p.Events.clear();
    p.Drv.ParseString(QStringLiteral("x0"));
    // Init comes before the announcement of the same reply.
    QCOMPARE(p.Events, (QStringList{QStringLiteral("Init"), QStringLiteral("Parse:x0")}));
}

// Each row stores a raw value in channel 3 as a measured, set or factory value and checks its text
// in a locale. Set currents are in tenths, so 1000 gives 100.0. I_TEC is in hundredths, so -5
// gives -0.05. IPD_REAL pads to 000.5, and a zero operating time prints as empty. de_DE swaps the
// point for a comma.
void TstDecoding::formatParam_data()
{
    QTest::addColumn<QString>("locale");
    QTest::addColumn<bool>("set");
    QTest::addColumn<bool>("factory");
    QTest::addColumn<int>("param");
    QTest::addColumn<int>("value");
    QTest::addColumn<QString>("expected");

    QTest::newRow("I_SET set") << "C" << true << false << 4 << 1000 << "100.0";
    QTest::newRow("I_SET factory") << "C" << false << true << 4 << 1000 << "100.0";
    QTest::newRow("I_TEC negative") << "C" << false << false << 1 << -5 << "-0.05";
    QTest::newRow("T_REAL") << "C" << false << false << 5 << 500 << "0500";
    QTest::newRow("IPD_REAL small") << "C" << false << false << 7 << 5 << "000.5";
    QTest::newRow("IPD_REAL") << "C" << false << false << 7 << 1234 << "123.4";
    QTest::newRow("I_REAL") << "C" << false << false << 6 << 12345 << "123.45";
    QTest::newRow("I_REAL zero") << "C" << false << false << 6 << 0 << "0.00";
    QTest::newRow("OP_TIME zero") << "C" << true << false << 9 << 0 << "";
    QTest::newRow("OP_TIME day") << "C" << true << false << 9 << 86400 << "86400";
    QTest::newRow("ACC") << "C" << true << false << 1 << 1 << "1";
    QTest::newRow("decimal comma") << "de_DE" << true << false << 3 << 1000 << "100,0";
    QTest::newRow("decimal comma measured") << "de_DE" << false << false << 1 << -5 << "-0,05";
    QTest::newRow("T_SET overflow digits") << "C" << true << false << 2 << 123456 << "123456";
}

void TstDecoding::formatParam()
{
    QFETCH(QString, locale);
    QFETCH(bool, set);
    QFETCH(bool, factory);
    QFETCH(int, param);
    QFETCH(int, value);
    QFETCH(QString, expected);

    // cleanup puts back the default locale changed here after each test.
    QLocale::setDefault(QLocale(locale));
    TDeviceModel d;
    TSLDChannel &c = d.Channels[3];
    // Set and factory values share one SetParams entry, as Value and FactoryValue, while measured
    // values live in Params.
    TChannelParameter &e = set || factory ? c.SetParams[param] : c.Params[param];
    (factory ? e.FactoryValue : e.Value) = value;
    QCOMPARE(d.FormatParamStr(3, param, set, factory), expected);
    if (factory) // the raw value as a factory default is not the set value
        QCOMPARE(d.FormatParamStr(3, param, true, false), QStringLiteral("0.0"));
}

// Masks of 0 and # digits round at the last place, so 1.006 gives 1.01 and 9.96 under #0.0 carries
// to 10.0. A negative value that rounds to zero prints without a minus, and optional # decimals
// drop trailing zeros.
void TstDecoding::formatFloat_data()
{
    QTest::addColumn<QString>("mask");
    QTest::addColumn<double>("value");
    QTest::addColumn<QString>("expected");

    QTest::newRow("serial copied") << "A12B34" << 0.0 << "A12B34";
    QTest::newRow("serial zeros") << "100200" << 0.0 << "100200";
    QTest::newRow("serial letter and zero") << "A10B34" << 0.0 << "A10B34";
    QTest::newRow("rounding up") << "0.00" << 1.006 << "1.01";
    QTest::newRow("rounding carries") << "#0.0" << 9.96 << "10.0";
    QTest::newRow("negative rounds to zero") << "0.00" << -0.001 << "0.00";
    QTest::newRow("optional decimals") << "0.##" << 1.5 << "1.5";
    QTest::newRow("optional decimals none") << "0.##" << 2.0 << "2";
    // Literal text around the digits is kept. ### on zero gives an empty string, and an empty mask
    // prints the plain number.
    QTest::newRow("prefix literal") << "x#0" << 1234.0 << "x1234";
    QTest::newRow("suffix literal") << "#0 s" << 7.0 << "7 s";
    QTest::newRow("all optional zero") << "###" << 0.0 << "";
    QTest::newRow("empty mask") << "" << 5.0 << "5";
}

void TstDecoding::formatFloat()
{
    QFETCH(QString, mask);
    QFETCH(double, value);
    QFETCH(QString, expected);
    QCOMPARE(FormatFloat(mask, value), expected);
}

// Identification, mode, channel state and temperature wait 50. UM and UP wait 200, and the store
// commands UE and SE wait 300.
void TstDecoding::queryDelay_data()
{
    QTest::addColumn<QString>("command");
    QTest::addColumn<int>("delay");
    QTest::newRow("identification") << "I" << 50;
    QTest::newRow("mode query") << "M?" << 50;
    QTest::newRow("measured") << "UM15" << 200;
    QTest::newRow("set param") << "UP14" << 200;
    QTest::newRow("store") << "UE" << 300;
    QTest::newRow("service store") << "SE" << 300;
    QTest::newRow("channel state") << "UC?" << 50;
    QTest::newRow("temperature") << "UT" << 50;
}

void TstDecoding::queryDelay()
{
    QFETCH(QString, command);
    QFETCH(int, delay);
    QCOMPARE(Protocol::QueryDelay(command), delay);
}

// Text after MS is replaced by four stars, and a line end is kept. A bare MS and other commands
// pass unchanged.
void TstDecoding::maskSecret()
{
    QCOMPARE(Protocol::MaskSecret(QStringLiteral("MS~~~~\r\n")), QStringLiteral("MS****\r\n"));
    QCOMPARE(Protocol::MaskSecret(QStringLiteral("ML\r\n")), QStringLiteral("ML\r\n"));
    QCOMPARE(Protocol::MaskSecret(QStringLiteral("MS")), QStringLiteral("MS"));
    // The mask does not tell the code's length.
    QCOMPARE(Protocol::MaskSecret(QStringLiteral("MSab\r\n")), QStringLiteral("MS****\r\n"));
    QCOMPARE(Protocol::MaskSecret(QStringLiteral("MS12345678")), QStringLiteral("MS****"));
}

// ParseString returns whether the reply was taken as a result. Decoded replies, a failed store and
// an accepted identification count.
void TstDecoding::parseStringTaken_data()
{
    QTest::addColumn<QString>("reply");
    QTest::addColumn<bool>("taken");
    QTest::newRow("channel state") << "UC1A501\r\n" << true;
    QTest::newRow("N form") << "NC12101" << true;
    QTest::newRow("measured") << "UM1501F4" << true;
    QTest::newRow("store failed is a result") << "UE0" << true;
    QTest::newRow("mode") << "MU\r\n" << true;
    QTest::newRow("identification") << "I:KTX-D:21:A1B2C3\r\n" << true;
    // Device messages, short or unconvertible fields, unknown mode letters, a rejected
    // identification, garbage, unknown U kinds and a channel beyond the count are not taken.
    QTest::newRow("device message") << "!Bad argument\r\n" << false;
    QTest::newRow("too short") << "U" << false;
    QTest::newRow("field does not convert") << "UC1A5\r\n" << false;
    QTest::newRow("parameter does not convert") << "UM15ZZ01" << false;
    QTest::newRow("mode letter unknown") << "MC\r\n" << false;
    QTest::newRow("identification rejected") << "XY0123456789\r\n" << false;
    QTest::newRow("garbage") << "Z?\xfe#@~%\r\n" << false;
    QTest::newRow("unknown U reply") << "UQ12" << false;
    QTest::newRow("measured channel 5") << "UM5101F4" << false;
}

void TstDecoding::parseStringTaken()
{
    QFETCH(QString, reply);
    TDriverProbe p;
    // With two channels, UM5 names a channel the device lacks.
    EditModel(p.Drv, [&](TDeviceModel &m) { m.ChannelCount = 2; });
    QTEST(p.Drv.ParseString(reply), "taken");
}

// Each row judges one line against the command last sent. Own is the reply that command draws,
// including the N form and the mode reply to an MS code. Other is a well-formed reply to a
// different command.
void TstDecoding::replyFit_data()
{
    using F = Protocol::TReplyFit;
    QTest::addColumn<QString>("command");
    QTest::addColumn<QString>("line");
    QTest::addColumn<int>("fit");
    QTest::newRow("mode for M?") << "M?"
                                 << "MU\r\n"
                                 << int(F::Own);
    QTest::newRow("identification for M?") << "M?"
                                           << "I:KTX-Q:14:123456\r\n"
                                           << int(F::Other);
    QTest::newRow("mode for MS code") << "MS~~~~"
                                      << "MS\r\n"
                                      << int(F::Own);
    QTest::newRow("identification for I") << "I"
                                          << "I:KTX-Q:14:123456\r\n"
                                          << int(F::Own);
    QTest::newRow("mode for I") << "I"
                                << "MU\r\n"
                                << int(F::Other);
    QTest::newRow("channels for UC?") << "UC?"
                                      << "UC1A501\r\n"
                                      << int(F::Own);
    QTest::newRow("N form for UC1") << "UC1"
                                    << "NC121\r\n"
                                    << int(F::Own);
    QTest::newRow("temperature for UC?") << "UC?"
                                         << "UT1E0F3\r\n"
                                         << int(F::Other);
    QTest::newRow("measured for UM15") << "UM15"
                                       << "UM1501F4\r\n"
                                       << int(F::Own);
    QTest::newRow("set for UM15") << "UM15"
                                  << "UP1501F4\r\n"
                                  << int(F::Other);
    QTest::newRow("store for UE") << "UE"
                                  << "UE1\r\n"
                                  << int(F::Own);
    QTest::newRow("service store for UE") << "UE"
                                          << "SE1\r\n"
                                          << int(F::Other);
    QTest::newRow("switches for USS") << "USS"
                                      << "US0F\r\n"
                                      << int(F::Own);
    QTest::newRow("serial for SN") << "SN123456"
                                   << "SN123456\r\n"
                                   << int(F::Own);
    QTest::newRow("calibration for SC?") << "SC?"
                                         << "SC0640C8\r\n"
                                         << int(F::Own);
    // NotReply covers a device message, garbage, an unknown U kind and an empty line.
    QTest::newRow("message before a reply") << "UE"
                                            << "!Device message\r\n"
                                            << int(F::NotReply);
    QTest::newRow("garbage") << "UT"
                             << "Z?#@~%\r\n"
                             << int(F::NotReply);
    QTest::newRow("unknown U kind") << "UT"
                                    << "UQ12\r\n"
                                    << int(F::NotReply);
    QTest::newRow("empty line") << "UT"
                                << "\r\n"
                                << int(F::NotReply);
    // For UO any line is Own, a device message included.
    QTest::newRow("output reply is not fixed") << "UO"
                                               << "UO\r\n"
                                               << int(F::Own);
    QTest::newRow("message for UO") << "UO"
                                    << "!Unknown command\r\n"
                                    << int(F::Own);
    QTest::newRow("counter reset") << "S1#"
                                   << "S1#\r\n"
                                   << int(F::Own);
}

void TstDecoding::replyFit()
{
    QFETCH(QString, command);
    QFETCH(QString, line);
    QTEST(int(Protocol::FitReply(command, line)), "fit");
}

// TimeFormatWithoutZone drops each run of t together with the space, comma or brackets around it.
// Quoted text stays, a quoted t included, and a narrow no-break space acts as a separator like a
// blank.
void TstDecoding::timeWithoutZone_data()
{
    QTest::addColumn<QString>("format");
    QTest::addColumn<QString>("expected");
    QTest::newRow("C") << "HH:mm:ss t"
                       << "HH:mm:ss";
    QTest::newRow("en_US") << "h:mm:ss AP t"
                           << "h:mm:ss AP";
    QTest::newRow("zone first") << "t HH:mm:ss"
                                << "HH:mm:ss";
    QTest::newRow("in brackets") << "H:mm:ss (t)"
                                 << "H:mm:ss";
    QTest::newRow("after a comma") << "h:mm:ss AP, t"
                                   << "h:mm:ss AP";
    QTest::newRow("quoted text stays") << "H:mm:ss 'ч'. t"
                                       << "H:mm:ss 'ч'.";
    QTest::newRow("quoted t stays") << "HH 'at' mm t"
                                    << "HH 'at' mm";
    QTest::newRow("long zone names") << "HH:mm:ss tttt"
                                     << "HH:mm:ss";
    QTest::newRow("zone in the middle") << "HH:mm t ss"
                                        << "HH:mm ss";
    QTest::newRow("no zone") << "HH:mm:ss"
                             << "HH:mm:ss";
    QTest::newRow("narrow no-break space")
        << QStringLiteral("h:mm:ss\u202fAP\u202ft") << QStringLiteral("h:mm:ss\u202fAP");
}

void TstDecoding::timeWithoutZone()
{
    QFETCH(QString, format);
    QTEST(TimeFormatWithoutZone(format), "expected");
    // Every locale's long time, written without its zone.
    const QTime t(13, 2, 3);
    // In every listed locale the long time text must be non-empty and free of the current zone's
    // abbreviation. It must also be part of what the locale's own long format gives.
    const QString zone = QDateTime::currentDateTime().timeZoneAbbreviation();
    for (const char *name : {"C", "en_US", "de_DE", "zh_CN", "es_ES", "sq_AL", "ja_JP"}) {
        const QLocale loc(QString::fromLatin1(name));
        const QString zoned = loc.toString(t, QLocale::LongFormat);
        const QString text = LongTimeText(t, loc);
        QVERIFY2(!text.isEmpty() && !text.contains(zone), qPrintable(text));
        QVERIFY2(zoned.contains(text), qPrintable(zoned + " / " + text));
    }
    // The C locale writes the day, the short month name, the year and a 24-hour time with seconds,
    // with the hour padded to two digits.
    QCOMPARE(DateTimeText(QDateTime(QDate(2024, 3, 9), QTime(1, 32, 52)), QLocale::c()),
             QStringLiteral("9 Mar 2024 01:32:52"));
}

QTEST_GUILESS_MAIN(TstDecoding)
#include "tst_decoding.moc"
