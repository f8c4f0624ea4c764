// The simulated instrument as a state machine: scripts of command -> reply lines, with run-time
// commands ("$ ...") in between, plus the line's timing model and the start options.
//
// Defaults: KTX-Q, four channels enabled; channels 1 and 3 in ACC mode (state 0x13 before
// settling, 0x17 after), 2 and 4 in APC mode (0x03, 0x07); settling 3 s; front-panel control.

#include "sim/SimControl.h"
#include "sim/SimInstrument.h"
#include "sim/SimWire.h"

#include <QTest>

// Qt Test runs every private slot as a test; a slot whose name ends in _data fills a table whose
// rows are each run through the slot of the same name without the suffix.
class TestSimInstrument : public QObject
{
    Q_OBJECT
private slots:
    void Script_data();
    void Script();
    void EmptyLineIsIgnored();
    void CoolerCurrentDecodesSigned_data();
    void CoolerCurrentDecodesSigned();
    void ControlErrors_data();
    void ControlErrors();
    void Startup_data();
    void Startup();
    void HelpNamesEveryOptionAndFault();
    void WireReceivesAtBaudRate();
    void WireSendsAtBaudRate();
    void InstantWire();
};

namespace
{

// Parses the arguments exactly as the program would, with "sldsim" as argv[0]. Any result other
// than Run stops the whole test binary with the parser's message. The instrument is then built
// from st.Instrument and given st.Faults, so a row's "--fault" options are already active before
// its first step.
TSimInstrument Make(const QStringList &args)
{
    TSimStartup st;
    QString message;
    const TSimParse r = ParseStartup(QStringList{"sldsim"} + args, st, message);
    if (r != TSimParse::Run)
        qFatal("bad arguments: %s", qPrintable(message));
    TSimInstrument inst(st.Instrument);
    inst.SetFaults(st.Faults);
    return inst;
}

// Each reply must end in CR LF: the last two bytes are cut off, and *terminated turns false if any
// reply lacks them. No replies give "" with *terminated still true, which is what a step such as
// "US1 ->" expects.
QString Joined(const std::vector<QByteArray> &replies, bool *terminated)
{
    QStringList got;
    *terminated = true;
    for (const QByteArray &r : replies) {
        *terminated = *terminated && r.endsWith("\r\n");
        // Latin-1 keeps every byte as one character, so the garbage fault's 0xFE byte compares
        // equal to U+00FE in the expected text.
        got << QString::fromLatin1(r.chopped(2));
    }
    return got.join(" | ");
}

// The program's decoding of a cooler-current field: values above 255 stand for 256 - value.
int DecodeCooler(const QByteArray &field)
{
    // The field is read as hex, so for example "0132" is 306, which becomes 256 - 306 = -50. A
    // field that is not hex reads as 0.
    const int v = field.toInt(nullptr, 16);
    return v > 255 ? 256 - v : v;
}

} // namespace

void TestSimInstrument::Script_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QStringList>("steps");
    // With a settling time of zero, channels count as settled at once and SLD switching works from
    // the first step.
    const QStringList settled{"--settle", "0"};

    QTest::newRow("identification")
        << QStringList{} << QStringList{"I -> I:KTX-Q:14:123456", "I1 -> !Unknown command"};
    QTest::newRow("identification options")
        << QStringList{"--type", "KTX-D", "--firmware", "21", "--serial", "A1B2C3"}
        << QStringList{"I -> I:KTX-D:21:A1B2C3", "UC? -> UC11303"};
    // The digit after UC is the interlock state, followed by two hex digits per channel. With
    // --channels 1 there is one channel, even though the type letter is not a known one.
    QTest::newRow("channels override the type letter")
        << QStringList{"--type", "ABCX", "--channels", "1"} << QStringList{"UC? -> UC113"};
    // No channels leaves UC? with just the interlock digit, and measurements read as zero.
    QTest::newRow("unknown type letter has no channels")
        << QStringList{"--type", "ABCX"} << QStringList{"UC? -> UC1", "UM11 -> UM110000"};

    // A wrong or missing access code answers with the mode left unchanged. MC returns to MU. The
    // default code is the one used by MS~~~~.
    QTest::newRow("modes and access code")
        << QStringList{}
        << QStringList{"M? -> ML",     "MU -> MU", "MS1234 -> MU",          "MS -> MU",
                       "MS~~~~ -> MS", "MU -> MU", "MS~~~~ -> MS",          "ML -> ML",
                       "MC -> MU",     "ML -> ML", "MX -> !Unknown command"};
    // Once a code is given, the default one answers with the current mode, ML.
    QTest::newRow("own access code")
        << QStringList{"--access-code", "AB12"} << QStringList{"MS~~~~ -> ML", "MSAB12 -> MS"};
    // --remote is the start-up mode, so a power cycle comes back in MU as well.
    QTest::newRow("start remote") << QStringList{"--remote"}
                                  << QStringList{"M? -> MU", "$ power-cycle", "M? -> MU"};

    // USn toggles bit n-1 of the switch byte: 1 gives 0x0F ^ 0x01 = 0x0E, 8 adds 0x80, and 5 adds
    // 0x10. USS stores the byte, and a power cycle restores the stored 0x8E rather than 0x9E.
    QTest::newRow("switch toggles, store, power cycle") << QStringList{}
                                                        << QStringList{"US? -> US0F",
                                                                       "US1 -> US0E",
                                                                       "US8 -> US8E",
                                                                       "USS -> US8E",
                                                                       "US5 -> US9E",
                                                                       "$ power-cycle",
                                                                       "US? -> US8E",
                                                                       "US9 -> !Unknown command",
                                                                       "US0 -> !Unknown command"};
    // 0xA5 has bits 0 and 2 set, so only channels 1 and 3 are enabled and channels 2 and 4 read
    // state 00.
    QTest::newRow("stored switches option")
        << QStringList{"--switches", "a5"} << QStringList{"US? -> USA5", "UC? -> UC113001300"};
    // Clearing a channel's switch bit turns 0x37 into 0x10, and UC1 no longer switches it.
    QTest::newRow("disabled channel loses TEC and SLD")
        << settled
        << QStringList{"UC1 -> UC137071707", "US1 -> US0E", "UC? -> UC110071707",
                       "UC1 -> UC110071707", "UM15 -> UM152710"};

    // Before the 3000 ms settling time has passed, UC1 is ignored. At exactly 3000 ms the first
    // UC1 works (0x17 | 0x20 = 0x37) and the next one switches back.
    QTest::newRow("SLD waits for settling")
        << QStringList{}
        << QStringList{"UC1 -> UC113031303", "$ advance 2999",     "UC1 -> UC113031303",
                       "$ advance 1",        "UC1 -> UC137071707", "UC1 -> UC117071707"};
    // 0.5 s is 500 ms: 499 ms is still not enough, and one more settles every channel.
    QTest::newRow("fractional settling")
        << QStringList{"--settle", "0.5"}
        << QStringList{"$ advance 499", "UC? -> UC113031303", "$ advance 1", "UC? -> UC117071707"};
    QTest::newRow("settling restarts after disabling")
        << settled << QStringList{"US2 -> US0D", "US2 -> US0F", "UC? -> UC117071707"};
    // After 5000 ms all channels are settled. Turning channel 2 off and on again puts it back to
    // 0x03 until another full second passes.
    QTest::newRow("settling restarts after disabling, timed")
        << QStringList{"--settle", "1"}
        << QStringList{"$ advance 5000",     "US2 -> US0D",    "US2 -> US0F",
                       "UC? -> UC117031707", "$ advance 1000", "UC? -> UC117071707"};

    // UC9 switches on every channel when none is on, and switches all of them off as soon as any
    // one is on.
    QTest::newRow("UC9 all on when none on, all off when any on")
        << settled
        << QStringList{"UC9 -> UC137273727", "UC2 -> UC137073727", "UC9 -> UC117071707",
                       "UC9 -> UC137273727", "UC9 -> UC117071707"};
    // The disabled channel 2 stays at 00, and the remaining channels are switched on.
    QTest::newRow("UC9 skips channels that may not switch on")
        << settled << QStringList{"US2 -> US0D", "UC9 -> UC137003727"};
    // KTX-D has two channels, so UC3 and UC0 only report the state. A non-digit or a two-digit
    // index is not accepted as a command.
    QTest::newRow("UC of a missing channel changes nothing")
        << QStringList{"--type", "KTX-D", "--settle", "0"}
        << QStringList{"UC3 -> UC11707", "UC0 -> UC11707", "UCX -> !Unknown command",
                       "UC12 -> !Unknown command"};

    // Interlock clears the leading digit, switches channel 1's SLD off (0x37 to 0x17), and blocks
    // UC1 and UC9 until it is off again.
    QTest::newRow("interlock") << settled
                               << QStringList{"UC1 -> UC137071707", "$ fault interlock on",
                                              "UC? -> UC017071707", "UC1 -> UC017071707",
                                              "UC9 -> UC017071707", "$ fault interlock off",
                                              "UC1 -> UC137071707"};

    // The set point 0x05DC equals the limit 0x05DC, so switching on adds bit 0x40 and UM16 reads
    // 10 x 1500 = 15000 (0x3A98). Raising the limit to 0x07D0 clears the bit. A set point of
    // 0x1000 above it sets the bit again, and UM16 reads 10 x 2000 = 20000 (0x4E20).
    QTest::newRow("LIMIT when the set point reaches the limit")
        << settled
        << QStringList{"MS~~~~ -> MS",       "SP1305DC -> SP1305DC", "UC? -> UC117071707",
                       "UC1 -> UC177071707", "UM16 -> UM163A98",     "SP1307D0 -> SP1307D0",
                       "UC? -> UC137071707", "UJ141000 -> UJ141000", "UC? -> UC177071707",
                       "UM16 -> UM164E20"};
    QTest::newRow("APC channel limited by its photodiode set point")
        << settled << QStringList{"UJ250190 -> UJ250190", "UC2 -> UC117671707", "UM26 -> UM264E20"};

    // UM16 and UM17 read zero while the SLD is off. After UJ1404B0, UM16 follows the set point: 10
    // x 0x04B0 (1200) = 12000 (0x2EE0).
    QTest::newRow("measured values follow set points and SLD")
        << settled << QStringList{"UM16 -> UM160000",     "UM17 -> UM170000", "UC1 -> UC137071707",
                                  "UM16 -> UM163A98",     "UM17 -> UM1705DC", "UM15 -> UM152EE0",
                                  "UM18 -> UM182EE0",     "UM12 -> UM124E20", "UM13 -> UM1305DC",
                                  "UM14 -> UM1401F4",     "UM11 -> UM110041", "UC2 -> UC137271707",
                                  "UM26 -> UM263A98",     "UM27 -> UM2705DC", "UM21 -> UM210041",
                                  "UJ1404B0 -> UJ1404B0", "UM16 -> UM162EE0"};
    // Both readings move linearly over the 3000 ms settling time: 200, 125, 50 and 10000, 11000,
    // 12000 at 0, 1500 and 3000 ms.
    QTest::newRow("temperature approaches its set point")
        << QStringList{} << QStringList{"UM11 -> UM1100C8", "UM15 -> UM152710", "$ advance 1500",
                                        "UM11 -> UM11007D", "UM15 -> UM152AF8", "$ advance 1500",
                                        "UM11 -> UM110032", "UM15 -> UM152EE0"};
    // A parameter or channel out of range reads zero. A missing or non-digit parameter is not
    // accepted as a command.
    QTest::newRow("measured parameter or channel out of range")
        << QStringList{"--type", "KTX-D"}
        << QStringList{"UM19 -> UM190000", "UM10 -> UM100000", "UM31 -> UM310000",
                       "UM1 -> !Unknown command", "UM1X -> !Unknown command"};

    // The reply width depends on the parameter: text for 0, one digit for 1, four hex digits for 2
    // to 8, and eight for 9.
    QTest::newRow("set parameter widths")
        << QStringList{}
        << QStringList{"UP10 -> UP10SLD001", "UP11 -> UP111",          "UP21 -> UP210",
                       "UP12 -> UP122EE0",   "UP13 -> UP1307D0",       "UP14 -> UP1405DC",
                       "UP15 -> UP150096",   "UP16 -> UP160032",       "UP17 -> UP17012C",
                       "UP18 -> UP180000",   "UP19 -> UP1900000E8D",   "UP29 -> UP2900001D1A",
                       "UF14 -> UF1405DC",   "UF19 -> UF1900000000",   "UF20 -> UF20SLD002",
                       "UF21 -> UF210",      "UP1 -> !Unknown command"};
    // UJ changes only parameter 4 and its UP value, not UF. A short argument is padded to four
    // digits. Another parameter answers its unchanged value. Non-hex or five-digit arguments are
    // refused with Bad argument.
    QTest::newRow("user set changes only the output level")
        << QStringList{} << QStringList{"UJ140800 -> UJ140800",      "UP14 -> UP140800",
                                        "UF14 -> UF1405DC",          "UJ25C8 -> UJ2500C8",
                                        "UJ121234 -> UJ122EE0",      "UJ14XYZ -> !Bad argument",
                                        "UJ1412345 -> !Bad argument"};
    // Outside service mode, SP answers the current value. Parameter 0 is padded or cut to six
    // characters. Parameter 1 accepts only 0 or 1, and 0 turns channel 1's state from 0x13 to
    // 0x03. Parameter 9 ignores the write and answers the counter.
    QTest::newRow("SP only in service mode") << QStringList{}
                                             << QStringList{"SP140800 -> SP1405DC",
                                                            "MS~~~~ -> MS",
                                                            "SP140800 -> SP140800",
                                                            "SP10AB12 -> SP1000AB12",
                                                            "SP10X1234567 -> SP10X12345",
                                                            "SP110 -> SP110",
                                                            "SP112 -> !Bad argument",
                                                            "SP14ZZ -> !Bad argument",
                                                            "UP11 -> UP110",
                                                            "UC? -> UC103031303",
                                                            "SP19FFFF -> SP1900000E8D"};

    // SP alone is lost at a power cycle, which also leaves service mode. SE keeps service values,
    // and UE keeps user values.
    QTest::newRow("stores survive a power cycle")
        << QStringList{}
        << QStringList{
               "MS~~~~ -> MS",  "SP140800 -> SP140800", "$ power-cycle",        "UP14 -> UP1405DC",
               "M? -> ML",      "MS~~~~ -> MS",         "SP140800 -> SP140800", "SE -> SE1",
               "$ power-cycle", "UP14 -> UP140800",     "UJ140900 -> UJ140900", "UE -> UE1",
               "$ power-cycle", "UP14 -> UP140900"};
    QTest::newRow("service store needs service mode") << QStringList{} << QStringList{"SE -> SE0"};
    // With storefail, both stores answer 0 and the power cycle restores the default 0x05DC.
    QTest::newRow("failing store")
        << QStringList{"--fault", "storefail"}
        << QStringList{"UJ140900 -> UJ140900", "UE -> UE0",       "MS~~~~ -> MS", "SE -> SE0",
                       "$ power-cycle",        "UP14 -> UP1405DC"};

    QTest::newRow("UT with power for firmware 1.x")
        << settled << QStringList{"UT -> UT19000",      "UC1 -> UC137071707", "UT -> UT1B096",
                                  "UC2 -> UC137271707", "UC3 -> UC137273707", "UC4 -> UC137273727",
                                  "UT -> UT21258",      "UA5 -> UA5",         "UT -> UT2112C"};
    // Firmware 21 answers UT with only the first two characters after UT.
    QTest::newRow("UT without power for firmware 2.x")
        << QStringList{"--settle", "0", "--firmware", "21"}
        << QStringList{"UT -> UT19", "UC1 -> UC137071707", "UT -> UT1B"};

    // UAn sets and UAS stores, so a power cycle brings back 3, not 7.
    QTest::newRow("attenuation set and stored") << QStringList{}
                                                << QStringList{"UA -> UA0",
                                                               "UA3 -> UA3",
                                                               "UAS -> UA3",
                                                               "UA7 -> UA7",
                                                               "$ power-cycle",
                                                               "UA -> UA3",
                                                               "UAX -> !Unknown command",
                                                               "UA12 -> !Unknown command"};
    // SL writes only in service mode; outside it, it answers the current limit. A value that is
    // missing or not a number is refused with Bad argument.
    QTest::newRow("power limits") << QStringList{} << QStringList{"UL -> UL32",
                                                                  "SL? -> SL32",
                                                                  "SL40 -> SL32",
                                                                  "MS~~~~ -> MS",
                                                                  "SL40 -> SL40",
                                                                  "UL -> UL40",
                                                                  "SLZZ -> !Bad argument",
                                                                  "SL -> !Bad argument"};
    // SA3 writes only in service mode. SM? reads 000 with no SLD on, and changes after UC1 and
    // again after SC. SC with a short argument and SA without an index are refused.
    QTest::newRow("attenuator DAC, calibration and monitor")
        << settled
        << QStringList{"SA3? -> SA34B0",         "SA3123 -> SA34B0",   "MS~~~~ -> MS",
                       "SA3123 -> SA3123",       "SA3? -> SA3123",     "SC? -> SC3E8200",
                       "SM? -> SM000",           "UC1 -> UC137071707", "SM? -> SM04C",
                       "SC064064 -> SC064064",   "SM? -> SM096",       "SC12 -> !Bad argument",
                       "SA? -> !Unknown command"};
    QTest::newRow("device serial, output, counters") << QStringList{}
                                                     << QStringList{"SN654321 -> SN654321",
                                                                    "I -> I:KTX-Q:14:654321",
                                                                    "SN42 -> SN000042",
                                                                    "SN -> SN000042",
                                                                    "UO -> UO",
                                                                    "S1# -> S1#",
                                                                    "UP19 -> UP1900000E8D",
                                                                    "MS~~~~ -> MS",
                                                                    "S1# -> S1#",
                                                                    "UP19 -> UP1900000000",
                                                                    "S5# -> !Unknown command",
                                                                    "S1 -> !Unknown command"};
    // Channel 1's counter goes from 0xE8D to 0xE8F after 2.5 s on and to 0xE90 after 3 s, so only
    // whole seconds count. Channel 2, which is off, stays at 0x1D1A.
    QTest::newRow("operating time counts while on")
        << settled
        << QStringList{"UC1 -> UC137071707", "$ advance 2500",       "UP19 -> UP1900000E8F",
                       "$ advance 500",      "UP19 -> UP1900000E90", "UP29 -> UP2900001D1A"};
    // Advancing by INT64_MAX twice must not overflow: the counter stops at 0xFFFFFFFF and channel
    // 1 stays on.
    QTest::newRow("clocks stop at the end of their range")
        << settled
        << QStringList{"UC1 -> UC137071707", "$ advance 9223372036854775807",
                       "$ advance 9223372036854775807", "UP19 -> UP19FFFFFFFF",
                       "UC? -> UC137071707"};
    // Commands are case-sensitive, trailing characters are not accepted, and M needs a suffix.
    QTest::newRow("unknown commands")
        << QStringList{}
        << QStringList{"XYZ -> !Unknown command", "i -> !Unknown command", "IX -> !Unknown command",
                       "M -> !Unknown command"};

    // With noreply on, commands still take effect (US1 turns 0x0F into 0x0E) but send nothing.
    // "unanswered" then lists them after "ok", one per tab.
    QTest::newRow("fault noreply: effect without reply")
        << QStringList{} << QStringList{"$ unanswered => ok",
                                        "$ fault noreply on",
                                        "US1 ->",
                                        "M? ->",
                                        "$ fault noreply off",
                                        "US? -> US0E",
                                        "M? -> ML",
                                        "$ unanswered => ok | US1 | M?"};
    QTest::newRow("fault garbage")
        << QStringList{"--fault", "garbage"} << QStringList{"UC? -> Z?\u00FE#@~%"};
    // "before" adds a device message ahead of the normal reply, and "instead" replaces the normal
    // reply with it.
    QTest::newRow("fault bang") << QStringList{}
                                << QStringList{"$ fault bang before",  "M? -> !Device message | ML",
                                               "$ fault bang instead", "M? -> !Device message",
                                               "$ fault bang off",     "M? -> ML"};
    QTest::newRow("fault nreply") << QStringList{"--fault", "nreply=on"}
                                  << QStringList{"US? -> NS0F", "UC? -> NC113031303", "M? -> ML",
                                                 "SL? -> SL32", "I -> I:KTX-Q:14:123456"};
    // In error mode, each mode command, even one with the right code, answers ME.
    QTest::newRow("fault errormode")
        << QStringList{}
        << QStringList{"$ fault errormode on",  "M? -> ME", "MU -> ME", "MS~~~~ -> ME",
                       "$ fault errormode off", "M? -> ML"};
    // The TEC fault turns channel 2's settled 0x07 into 0x09, blocks UC2, and reads cooler current
    // 0 with temperature 0x2710. Setting it again switches the SLD off.
    QTest::newRow("fault tecerror")
        << settled
        << QStringList{"$ fault tecerror 2", "UC? -> UC117091707", "UC2 -> UC117091707",
                       "UM21 -> UM210000",   "UM25 -> UM252710",   "$ fault tecerror off",
                       "UC2 -> UC117271707", "$ fault tecerror 2", "UC? -> UC117091707"};
    // --fault tecerror with no channel marks each channel.
    QTest::newRow("fault tecerror on every channel")
        << QStringList{"--fault", "tecerror"} << QStringList{"UC? -> UC119091909"};
    // The SLD fault turns 0x37 into 0x97, and UC3 does nothing. A later UC9 counts no channel as
    // on, so it switches on 1, 2 and 4 and skips 3.
    QTest::newRow("fault slderror")
        << settled
        << QStringList{"UC3 -> UC117073707", "$ fault slderror 3", "UC? -> UC117079707",
                       "UC3 -> UC117079707", "UC9 -> UC137279727"};
    // Channel 1 never settles: after 10 s its state is still 0x13, UC1 is ignored, its cooler
    // current stays at 200, and its temperature stays at 0x2AF8.
    QTest::newRow("fault nosettle")
        << QStringList{"--fault", "nosettle=1"}
        << QStringList{"$ advance 10000", "UC? -> UC113071707", "UC1 -> UC113071707",
                       "UM11 -> UM1100C8", "UM15 -> UM152AF8"};
    // "faults off" clears every fault at once, so channel 1 switches on again.
    QTest::newRow("clearing all faults") << settled
                                         << QStringList{"$ fault interlock on", "$ fault nreply on",
                                                        "$ faults off", "UC1 -> UC137071707"};
}

// Runs the row's steps in order against one instrument, so each step sees the state left by the
// ones before it.
void TestSimInstrument::Script()
{
    QFETCH(QStringList, args);
    QFETCH(QStringList, steps);
    TSimInstrument inst = Make(args);
    for (const QString &step : steps) {
        if (step.startsWith("$ ")) {
            // "$ command => answer" checks the whole answer, tabs written as " | ".
            const qsizetype check = step.indexOf(" => ");
            // For "$ unanswered => ok", check is 12, so mid(2, 10) gives "unanswered". Without "
            // => ", the whole rest of the line is used.
            const QString answer =
                SimControl::Execute(inst, step.mid(2, check < 0 ? -1 : check - 2));
            // Each control command in a script must succeed, whether or not its answer is
            // compared.
            QVERIFY2(answer.startsWith("ok"), qPrintable(step + ": " + answer));
            if (check >= 0)
                QCOMPARE(QString(answer).replace(u'\t', QStringLiteral(" | ")),
                         step.mid(check + 4));
            continue;
        }
        // The arrow is searched without its trailing space, so "US1 ->" with no expected reply
        // still parses. arrow > 0 rejects a step with an empty command.
        const qsizetype arrow = step.indexOf(" ->");
        QVERIFY2(arrow > 0, qPrintable("bad step " + step));
        bool terminated = false;
        const QString got = Joined(inst.Feed(step.left(arrow).toLatin1()), &terminated);
        QVERIFY2(terminated, qPrintable(step + ": reply without CR LF"));
        // Trimming makes an empty expectation equal to the empty string Joined returns for no
        // replies.
        const QString expected = step.mid(arrow + 3).trimmed();
        QVERIFY2(got == expected, qPrintable(step + ": got " + got));
    }
}

// Even an empty line gets no reply at all, not an Unknown command error.
void TestSimInstrument::EmptyLineIsIgnored()
{
    TSimInstrument inst;
    QVERIFY(inst.Feed("").empty());
}

// The sign travels as 256 + magnitude; whatever the instrument sends must come back as the
// signed current through the program's decoding rule.
void TestSimInstrument::CoolerCurrentDecodesSigned_data()
{
    // Steps without "$ " are sent as commands, and their replies are ignored.
    QTest::addColumn<QStringList>("steps");
    QTest::addColumn<int>("current");
    QTest::newRow("cooling, settled") << QStringList{"$ advance 3000"} << 50;
    QTest::newRow("cooling, driving") << QStringList{} << 200;
    // 0x1F40 is below the starting 0x2710, and the current comes out negative. The set point
    // 0x2710 in "at ambient" gives 0.
    QTest::newRow("heating, settled") << QStringList{"MS~~~~", "SP121F40", "$ advance 3000"} << -50;
    QTest::newRow("heating, driving") << QStringList{"MS~~~~", "SP121F40"} << -200;
    QTest::newRow("heating hard") << QStringList{"MS~~~~", "SP120001", "$ advance 3000"} << -250;
    QTest::newRow("at ambient") << QStringList{"MS~~~~", "SP122710", "$ advance 3000"} << 0;
}

void TestSimInstrument::CoolerCurrentDecodesSigned()
{
    QFETCH(QStringList, steps);
    QFETCH(int, current);
    TSimInstrument inst;
    for (const QString &s : steps) {
        if (s.startsWith("$ "))
            SimControl::Execute(inst, s.mid(2));
        else
            inst.Feed(s.toLatin1());
    }
    // The raw value kept by the instrument must already be signed, and the reply must encode the
    // same number.
    QCOMPARE(inst.MeasuredRaw(1, 1), current);
    const std::vector<QByteArray> r = inst.Feed("UM11");
    QCOMPARE(r.size(), size_t(1));
    // In "UM11xxxx" the field starts after the four command characters. For example, -50 comes
    // back as "0132".
    QCOMPARE(DecodeCooler(r[0].mid(4, 4)), current);
}

void TestSimInstrument::ControlErrors_data()
{
    QTest::addColumn<QString>("line");
    QTest::newRow("unknown fault") << "fault bogus on";
    QTest::newRow("bad milliseconds") << "fault late abc";
    QTest::newRow("negative milliseconds") << "fault late -5";
    // Channels are counted from 1 to 4 on the default instrument, so 5 is out of range.
    QTest::newRow("channel 5") << "fault nosettle 5";
    QTest::newRow("bad switch") << "fault noreply maybe";
    QTest::newRow("bad bang") << "fault bang after";
    QTest::newRow("negative advance") << "advance -1";
    QTest::newRow("unknown command") << "reboot";
}

// A rejected control line must answer "error: " and leave the faults exactly as they were, so a
// partly parsed line changes nothing.
void TestSimInstrument::ControlErrors()
{
    QFETCH(QString, line);
    TSimInstrument inst;
    const QString before = SimControl::FaultsText(inst.Faults());
    QVERIFY(SimControl::Execute(inst, line).startsWith("error: "));
    QCOMPARE(SimControl::FaultsText(inst.Faults()), before);
}

void TestSimInstrument::Startup_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<bool>("ok");
    QTest::newRow("defaults") << QStringList{} << true;
    // The "--type=KTX-T" form is also accepted. --channels 2 overrides the type's channel count,
    // and tecerror=24 sets bits 1 and 3, that is 0x2 | 0x8 = 0xA.
    QTest::newRow("everything") << QStringList{"--type=KTX-T", "--firmware", "21",
                                               "--serial",     "X1",         "--access-code",
                                               "abcd",         "--latency",  "5",
                                               "--baud",       "0",          "--settle",
                                               "0.25",         "--remote",   "--switches",
                                               "1f",           "--link",     "/tmp/x",
                                               "--fault",      "late=40",    "--fault",
                                               "tecerror=24",  "--channels", "2"}
                                << true;
    QTest::newRow("negative baud") << QStringList{"--baud", "-1"} << false;
    QTest::newRow("bad settle") << QStringList{"--settle", "soon"} << false;
    QTest::newRow("negative settle") << QStringList{"--settle", "-1"} << false;
    QTest::newRow("five channels") << QStringList{"--channels", "5"} << false;
    QTest::newRow("local and remote") << QStringList{"--local", "--remote"} << false;
    QTest::newRow("unknown fault") << QStringList{"--fault", "bogus"} << false;
    QTest::newRow("colon in type") << QStringList{"--type", "KTX:Q"} << false;
    QTest::newRow("empty serial") << QStringList{"--serial", ""} << false;
    // The switch byte is eight bits, so 0x1FF is too wide.
    QTest::newRow("switch byte too wide") << QStringList{"--switches", "1FF"} << false;
    QTest::newRow("positional") << QStringList{"extra"} << false;
    QTest::newRow("unknown option") << QStringList{"--speed", "9"} << false;
}

void TestSimInstrument::Startup()
{
    QFETCH(QStringList, args);
    QFETCH(bool, ok);
    TSimStartup st;
    QString message;
    const TSimParse r = ParseStartup(QStringList{"sldsim"} + args, st, message);
    QCOMPARE(r, ok ? TSimParse::Run : TSimParse::Error);
    // A message is produced exactly when parsing fails.
    QCOMPARE(message.isEmpty(), ok);
    // Only this row's fields are checked one by one; the others test only whether they are
    // accepted.
    if (QByteArray(QTest::currentDataTag()) == "everything") {
        QCOMPARE(st.Instrument.DeviceType, QByteArray("KTX-T"));
        QCOMPARE(st.Instrument.Channels, 2);
        QCOMPARE(st.Instrument.SettleSeconds, 0.25);
        QCOMPARE(st.Instrument.StoredSwitches, 0x1F);
        QVERIFY(st.Instrument.StartRemote);
        QCOMPARE(st.Baud, 0);
        QCOMPARE(st.LatencyMs, 5);
        QCOMPARE(st.Link, QString("/tmp/x"));
        QCOMPARE(st.Faults.LateMs, 40);
        QCOMPARE(st.Faults.TecError, 0xAu);
    }
}

void TestSimInstrument::HelpNamesEveryOptionAndFault()
{
    TSimStartup st;
    QString help;
    // --help returns Help rather than Run, with the text in the message argument. The list covers
    // the options, run-time commands and fault names.
    QCOMPARE(ParseStartup({"sldsim", "--help"}, st, help), TSimParse::Help);
    for (const char *word :
         {"--type",   "--firmware",  "--serial",  "--access-code", "--channels", "--latency",
          "--baud",   "--settle",    "--local",   "--remote",      "--switches", "--link",
          "--fault",  "power-cycle", "advance",   "state",         "noreply",    "late",
          "pieces",   "garbage",     "bang",      "nreply",        "nosettle",   "tecerror",
          "slderror", "interlock",   "storefail", "errormode",     "hangup"})
        QVERIFY2(help.contains(QLatin1String(word)), word);
}

void TestSimInstrument::WireReceivesAtBaudRate()
{
    TSimWire wire(57600);
    const qint64 byte = wire.ByteUs();
    // Ten bits per byte at 57600 baud take at least 173.6 us, so ByteUs must round up, never down.
    QVERIFY(byte * 57600 >= 10'000'000); // never faster than the line
    QByteArray line;
    qint64 arrived = 0;
    wire.Receive("UA3\r\nUAS\r\n", 1000);
    // "UA3\r" is four bytes, and the CR already ends the line, so the line is ready 4 byte times
    // after 1000. The LF is byte 5.
    QCOMPARE(wire.NextLineUs(), 1000 + 4 * byte);
    QVERIFY(!wire.TakeLine(1000 + 4 * byte - 1, line, arrived));
    QVERIFY(wire.TakeLine(1000 + 4 * byte, line, arrived));
    QCOMPARE(line, QByteArray("UA3"));
    QVERIFY(!wire.TakeLine(1000 + 9 * byte - 1, line, arrived));
    // The second line ends with byte 9. It is taken later, at byte 10, yet arrived still reports
    // when its CR came in.
    QVERIFY(wire.TakeLine(1000 + 10 * byte, line, arrived));
    QCOMPARE(line, QByteArray("UAS"));
    QCOMPARE(arrived, 1000 + 9 * byte);
    // Bytes read later still queue behind those on the line; LF alone and CR alone end lines.
    wire.Receive("M?\n", 1000);
    wire.Receive("UT\r", 1000);
    QVERIFY(wire.TakeLine(1000 + 16 * byte, line, arrived));
    QCOMPARE(line, QByteArray("M?"));
    QCOMPARE(arrived, 1000 + 13 * byte);
    QVERIFY(wire.TakeLine(1000 + 16 * byte, line, arrived));
    QCOMPARE(line, QByteArray("UT"));
    // -1 means no line is pending.
    QCOMPARE(wire.NextLineUs(), -1);
}

void TestSimInstrument::WireSendsAtBaudRate()
{
    TSimWire wire(57600);
    const qint64 byte = wire.ByteUs();
    wire.Send("UA3\r\n", 5000);
    // The second reply starts only after the first ends, at 5000 + 5 byte times, and ends at 10
    // byte times.
    wire.Send("UA3\r\n", 0); // a second reply cannot overtake the first
    // TakeSent returns only bytes that have fully left: one microsecond before byte 5, that is
    // "UA3\r".
    QCOMPARE(wire.TakeSent(5000 + 5 * byte - 1), QByteArray("UA3\r"));
    QCOMPARE(wire.NextSentUs(), 5000 + 5 * byte);
    QCOMPARE(wire.TakeSent(5000 + 10 * byte), QByteArray("\nUA3\r\n"));
    QCOMPARE(wire.NextSentUs(), -1);
    QCOMPARE(wire.SendEndUs(), 5000 + 10 * byte);
}

void TestSimInstrument::InstantWire()
{
    // A baud rate of 0 means no line delay: bytes arrive and leave in the same microsecond they
    // are handed over.
    TSimWire wire(0);
    QByteArray line;
    qint64 arrived = 0;
    wire.Receive("I\r\n", 7);
    QVERIFY(wire.TakeLine(7, line, arrived));
    wire.Send("ML\r\n", 7);
    QCOMPARE(wire.TakeSent(7), QByteArray("ML\r\n"));
}

// Builds main with a QCoreApplication only, since the simulator tests need no screens or widgets.
QTEST_GUILESS_MAIN(TestSimInstrument)
#include "tst_SimInstrument.moc"
