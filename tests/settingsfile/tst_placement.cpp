// Window placement across several screens: a stored position outside every screen (a monitor
// unplugged since) puts the window on the primary screen; any other is kept as stored.

#include "ui/common/Dialogs.h"
#include "ui/common/WindowPlacement.h"

#include <QApplication>
#include <QFile>
#include <QScreen>
#include <QTemporaryDir>
#include <QTest>
#include <climits>

namespace
{

// Three screens: the primary at the origin, one to its right and one above-left of it.
const char ScreensJson[] = R"({"screens": [
    {"name": "primary", "x": 0, "y": 0, "width": 800, "height": 600},
    {"name": "right", "x": 800, "y": 0, "width": 1024, "height": 768},
    {"name": "left", "x": -1280, "y": -400, "width": 1280, "height": 1024}]})";

void WriteAll(const QString &path, const QByteArray &data)
{
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(data);
}

QString ReadSetting(const char *key)
{
    return TIniFile(SettingsFilePath()).ReadString("Probe", key, "<absent>");
}

} // namespace

class TstPlacement : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase() { QCOMPARE(QGuiApplication::screens().size(), 3); }
    void cleanup() { QFile::remove(SettingsFilePath()); }

    void storedPosition_data()
    {
        QTest::addColumn<int>("left");
        QTest::addColumn<int>("top");
        QTest::addColumn<bool>("kept");
        QTest::newRow("on the primary screen") << 100 << 50 << true;
        QTest::newRow("on the right screen") << 1500 << 600 << true;
        QTest::newRow("on the left screen, negative") << -1000 << -300 << true;
        QTest::newRow("mostly off, one corner showing") << 799 - 300 + 1 << -100 + 1 << true;
        QTest::newRow("below the primary, beside the right screen") << 100 << 700 << false;
        QTest::newRow("beyond the right screen") << 1824 << 10 << false;
        QTest::newRow("far away") << 90000 << -4000 << false;
        QTest::newRow("largest integers") << INT_MAX << INT_MAX << false;
        QTest::newRow("smallest integers") << INT_MIN << INT_MIN << false;
    }
    void storedPosition()
    {
        QFETCH(int, left);
        QFETCH(int, top);
        QFETCH(bool, kept);
        WriteAll(SettingsFilePath(),
                 QStringLiteral("[Probe]\r\nTop=%1\r\nLeft=%2\r\n").arg(top).arg(left).toLatin1());
        QWidget form;
        form.setObjectName("Probe");
        form.resize(300, 100);
        ReadFormSettings(&form);
        form.show();
        QVERIFY(QTest::qWaitForWindowExposed(&form));
        const QRect primary = QGuiApplication::primaryScreen()->geometry();
        if (kept) {
            QCOMPARE(form.pos(), QPoint(left, top));
        } else {
            QVERIFY(primary.contains(form.frameGeometry()));
        }
        // Stored back where the window is, never a clamped stand-in for the stored value.
        const QPoint shown = form.pos();
        WriteFormSettings(&form);
        QCOMPARE(ReadSetting("Left"), QString::number(shown.x()));
        QCOMPARE(ReadSetting("Top"), QString::number(shown.y()));
        QVERIFY(qAbs(shown.x()) < 32767 && qAbs(shown.y()) < 32767);
    }

    // What is stored is the frame's corner of the normal state, whatever the client area's.
    void storedIsTheFrame_data()
    {
        QTest::addColumn<QRect>("frame");
        QTest::addColumn<QRect>("client");
        QTest::addColumn<QRect>("normalClient");
        QTest::addColumn<QPoint>("stored");
        // A title bar of 20 and borders of 1, as a window manager draws them.
        QTest::newRow("normal") << QRect(539, 243, 656, 256) << QRect(540, 263, 654, 235) << QRect()
                                << QPoint(539, 243);
        QTest::newRow("minimised") << QRect(0, 0, 1, 1) << QRect(1, 20, 1, 1)
                                   << QRect(540, 263, 654, 235) << QPoint(539, 243);
        QTest::newRow("no frame") << QRect(100, 50, 300, 100) << QRect(100, 50, 300, 100) << QRect()
                                  << QPoint(100, 50);
        QTest::newRow("negative") << QRect(-1001, -321, 302, 122) << QRect(-1000, -300, 300, 100)
                                  << QRect() << QPoint(-1001, -321);
    }
    void storedIsTheFrame()
    {
        QFETCH(QRect, frame);
        QFETCH(QRect, client);
        QFETCH(QRect, normalClient);
        QTEST(StoredPosition(frame, client, normalClient), "stored");
    }

    // A window whose size is set while it is being shown, as the main window's view is, started
    // and closed again and again: its frame stays where it was stored (the offscreen platform
    // draws frames of 2 pixels).
    void roundTripsKeepThePlace_data()
    {
        QTest::addColumn<QPoint>("at");
        QTest::newRow("primary screen") << QPoint(100, 50);
        QTest::newRow("right screen") << QPoint(1500, 600);
    }
    void roundTripsKeepThePlace()
    {
        QFETCH(QPoint, at);
        WriteAll(
            SettingsFilePath(),
            QStringLiteral("[Probe]\r\nTop=%1\r\nLeft=%2\r\n").arg(at.y()).arg(at.x()).toLatin1());
        struct TLaidOutOnShow : QWidget {
            void showEvent(QShowEvent *e) override
            {
                QWidget::showEvent(e);
                ReadFormSettings(this);
                setFixedSize(320, 90);
                KeepFramePosition(this);
            }
        };
        for (int run = 1; run <= 3; ++run) {
            TLaidOutOnShow form;
            form.setObjectName("Probe");
            form.resize(300, 100);
            form.show();
            QVERIFY(QTest::qWaitForWindowExposed(&form));
            QVERIFY(form.frameGeometry() != form.geometry());
            QCOMPARE(form.frameGeometry().topLeft(), at);
            WriteFormSettings(&form);
            QCOMPARE(ReadSetting("Left"), QString::number(at.x()));
            QCOMPARE(ReadSetting("Top"), QString::number(at.y()));
        }
    }
};

int main(int argc, char *argv[])
{
    QTemporaryDir dir;
    const QString config = dir.filePath("screens.json");
    {
        QFile f(config);
        if (!f.open(QIODevice::WriteOnly) || f.write(ScreensJson) < 0)
            return 2;
    }
    qputenv("QT_QPA_PLATFORM", "offscreen:configfile=" + QFile::encodeName(config));
    QApplication app(argc, argv);
    TstPlacement t;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&t, argc, argv);
}

#include "tst_placement.moc"
