// The trends window against sldsim: opened from the main window, values appearing as polling
// replies come, nothing added to the wire while it only plots, the sampling option taking turns
// with polling, exports, pause, zoom, the cursor readout, the legend and disconnections.

#include "core/TrendSampler.h"
#include "tests/trends/TrendsRig.h"

#include <QCheckBox>
#include <QContextMenuEvent>
#include <QGraphicsTextItem>
#include <QImage>
#include <QLabel>
#include <QLineSeries>
#include <QMenu>
#include <QScrollArea>
#include <QScrollBar>
#include <QSpinBox>
#include <QTreeWidget>
#include <QValueAxis>
#include <cmath>

namespace
{

// Searches only the legend tree's top-level rows and matches column 0 exactly, returning the first
// hit or nullptr; child rows are never looked at, so a name that sits under another row is not
// found.
QTreeWidgetItem *LegendItem(TTrendsWindow *t, const QString &name)
{
    auto *tree = Child<QTreeWidget>(t, "LegendTree");
    for (int i = 0; i < tree->topLevelItemCount(); ++i)
        if (tree->topLevelItem(i)->text(0) == name)
            return tree->topLevelItem(i);
    return nullptr;
}

// Units come back in the order of the plot's panes, so the tests that compare them against a
// literal list also check the order of the panes from top to bottom.
QStringList Units(TTrendsWindow *t)
{
    QStringList u;
    for (TTrendPane *p : t->Plot()->Panes())
        u << p->Unit();
    return u;
}

// Returns a point at a fraction of the plot area's width, halfway down it. For example, with a
// plot area 100 wide starting at x 40, a share of 0.25 gives x 65, and a share of 1.0 gives its
// right edge. The cast truncates toward zero.
QPoint InPlot(TTrendPane *p, double share)
{
    const QRectF a = p->chart()->plotArea();
    return QPoint(int(a.left() + share * a.width()), int(a.center().y()));
}

// The mouse moving over a pane with no button held (QTest moves the platform's cursor for
// that, which the offscreen platform does not pass on).
void Hover(TTrendPane *p, QPoint at)
{
    // The event is sent straight to the viewport and never queued, so whatever the pane does with
    // a hover has already happened when this returns.
    QMouseEvent e(QEvent::MouseMove, at, p->viewport()->mapToGlobal(at), Qt::NoButton, Qt::NoButton,
                  {});
    QApplication::sendEvent(p->viewport(), &e);
}

// The colour of a legend entry's swatch.
QColor Swatch(TTrendsWindow *t, const QString &name)
{
    // Sampling the centre pixel of a 14 by 14 rendering reads the fill colour rather than any edge
    // or border pixel.
    const QImage img = LegendItem(t, name)->icon(0).pixmap(14, 14).toImage();
    return img.pixelColor(img.width() / 2, img.height() / 2);
}

// The texts the chart shows (axis labels and titles), with where they are drawn.
QList<QGraphicsTextItem *> Texts(TTrendPane *p)
{
    QList<QGraphicsTextItem *> out;
    // Scene items include hidden texts and empty placeholders, so only visible items with text are
    // kept.
    for (QGraphicsItem *i : p->scene()->items())
        if (auto *text = dynamic_cast<QGraphicsTextItem *>(i))
            if (text->isVisible() && !text->toPlainText().isEmpty())
                out << text;
    return out;
}

// The main window on a four-channel instrument with the trends window sampling every second,
// so that every pane shows: power, temperature, four SLD states, and per channel I_TEC, T_REAL,
// I_REAL and IPD_REAL.
TTrendsWindow *SampleEverything(TTrendsRig &r)
{
    // The interval is set before the box is ticked so that sampling starts at one second. The
    // helper then waits for one complete record, for up to 15 seconds. On a timeout it returns
    // nullptr, so that the caller's QVERIFY fails instead of dereferencing a window with no data.
    TTrendsWindow *t = r.Trends();
    Child<QSpinBox>(t, "SampleSpinBox")->setValue(1);
    Child<QCheckBox>(t, "SampleCheckBox")->click();
    r.PollUntil({"sld4"});
    if (!r.TickFor([t] { return t->Sampler()->Records() >= 1; }, 15000))
        return nullptr;
    // Refreshing here builds the panes from the data already stored, without waiting for the
    // window's own refresh timer.
    t->Refresh();
    return t;
}

} // namespace

// Each test builds its own TTrendsRig on the shared Seam. Seam collects save-dialog counts, the
// answers given to those dialogs and the messages shown, so the tests read it after clicking
// export buttons.
class TstTrends : public QObject
{
    Q_OBJECT
    TSeamDouble Seam;

private slots:
    // Qt Test calls init before every test function and every data row, so the dialog counts and
    // messages never carry over from one test to the next.
    void init() { Seam.Reset(); }

    // There are two views and two ways to open the window, which makes four rows. The ini text
    // chooses the view.
    void opensFromBothViews_data()
    {
        QTest::addColumn<QByteArray>("ini");
        QTest::addColumn<bool>("contextMenu");
        QTest::newRow("operator view, Ctrl+T") << QByteArray("SERVICEVIEW=0\n") << false;
        QTest::newRow("service view, Ctrl+T") << QByteArray("SERVICEVIEW=1\n") << false;
        QTest::newRow("operator view, context menu") << QByteArray("SERVICEVIEW=0\n") << true;
        QTest::newRow("service view, context menu") << QByteArray("SERVICEVIEW=1\n") << true;
    }
    void opensFromBothViews()
    {
        QFETCH(QByteArray, ini);
        QFETCH(bool, contextMenu);
        TTrendsRig r(Seam, {"--remote"}, ini);
        const QSize mainSize = r.Form->size();
        // Sending the context-menu event may not return while a popup runs, so the choice of the
        // Trends entry is queued on a zero-delay timer, to run once the event loop turns with the
        // menu up.
        if (contextMenu) {
            QTimer::singleShot(0, [] {
                auto *menu = qobject_cast<QMenu *>(QApplication::activePopupWidget());
                if (!menu)
                    return;
                for (QAction *a : menu->actions())
                    if (a->text() == "Trends")
                        menu->setActiveAction(a);
                // Return triggers whichever action is active. When no Trends entry was found,
                // nothing is active and the menu stays open, which the next line handles.
                QTest::keyClick(menu, Qt::Key_Return);
                if (menu->isVisible()) // no such entry: do not leave the test waiting
                    menu->close();
            });
            QContextMenuEvent e(QContextMenuEvent::Mouse, QPoint(20, 20),
                                r.Form->mapToGlobal(QPoint(20, 20)));
            QApplication::sendEvent(r.Form.get(), &e);
        } else {
            r.CtrlT();
        }
        TTrendsWindow *t = r.Form->TrendsWindow();
        QVERIFY(t);
        QVERIFY(t->isVisible());
        QCOMPARE(t->windowTitle(), QStringLiteral("Trends"));
        QCOMPARE(r.Form->size(), mainSize); // the main window's layout stays as it is
        // Once made, the same window comes back.
        t->close();
        // Ctrl+T is used to reopen even when the row opened the window from the menu. The pointer
        // comparison below shows that the window was reused rather than rebuilt.
        r.CtrlT();
        QCOMPARE(r.Form->TrendsWindow(), t);
        QVERIFY(t->isVisible());
    }

    void seriesColoursDistinctInEveryPane_data()
    {
        QTest::addColumn<bool>("allParameters");
        QTest::newRow("sampling: four parameters a channel") << false;
        // The service window reads all eight, so SLD1's and SLD3's series are 16 apart.
        QTest::newRow("service reads: eight parameters a channel") << true;
    }
    // In every pane, the distinct pen colours among the non-empty line series must equal the
    // number of series in that pane. This also requires every series to have drawn at least one
    // point, or the set would come out smaller.
    void seriesColoursDistinctInEveryPane()
    {
        QFETCH(bool, allParameters);
        TTrendsRig r(Seam, {"--remote", "--type", "KTX-Q"});
        QVERIFY(r.PollUntil({"temperature", "sld1", "sld4"}));
        // Each of the 32 transactions reads one parameter, p, of one channel, c, so that the store
        // holds all eight series per channel before the window opens.
        if (allParameters) {
            for (int c = 1; c <= 4; ++c)
                for (int p = 1; p <= 8; ++p)
                    r.Drv.Transact(QStringLiteral("UM%1%2").arg(c).arg(p));
        }
        TTrendsWindow *t = SampleEverything(r);
        QVERIFY(t);
        QTest::mouseClick(Child<QPushButton>(t, "AllButton"), Qt::LeftButton);
        // Seven panes, in this fixed order, once everything is sampled and the whole history is in
        // view.
        QCOMPARE(Units(t), (QStringList{"mW", "°C", "on/off", "A", "Ohm", "mA", "uA"}));
        for (TTrendPane *p : t->Plot()->Panes()) {
            QSet<QRgb> pens;
            for (QAbstractSeries *a : p->chart()->series())
                if (auto *line = qobject_cast<QLineSeries *>(a); line && line->count() > 0)
                    pens << line->pen().color().rgb();
            QCOMPARE(pens.size(), p->Series().size());
            // The legend shows the colours drawn.
            for (int id : p->Series())
                QVERIFY2(pens.contains(Swatch(t, r.Store().Info(id).Name).rgb()),
                         qPrintable(r.Store().Info(id).Name));
        }
        // A channel keeps its colour from pane to pane: one of its series there has it.
        for (TTrendPane *p : t->Plot()->Panes())
            for (int c = 1; c <= 4; ++c) {
                // A series belongs to a channel when the first word of its name is that channel's
                // SLD name. The bare "SLD1" entry's swatch is taken as the channel's colour.
                const QString sld = QStringLiteral("SLD%1").arg(c);
                QList<QColor> own;
                for (int id : p->Series())
                    if (r.Store().Info(id).Name.section(' ', 0, 0) == sld)
                        own << Swatch(t, r.Store().Info(id).Name);
                // A pane with no series for the channel passes, because own is then empty.
                QVERIFY2(own.isEmpty() || own.contains(Swatch(t, sld)),
                         qPrintable(p->Unit() + ' ' + sld));
            }
    }

    // This checks the window's frame, its minimum width and each of the named controls against the
    // available geometry of the screen the window is on.
    void windowFitsTheScreen()
    {
        TTrendsRig r(Seam, {"--remote", "--type", "KTX-Q"});
        QVERIFY(r.PollUntil({"temperature", "sld4"}));
        TTrendsWindow *t = r.Trends();
        QVERIFY(QTest::qWaitForWindowExposed(t));
        const QRect area = t->screen()->availableGeometry();
        QVERIFY2(area.contains(t->frameGeometry()), qPrintable(QString("%1x%2 on %3x%4")
                                                                   .arg(t->frameGeometry().width())
                                                                   .arg(t->frameGeometry().height())
                                                                   .arg(area.width())
                                                                   .arg(area.height())));
        // If the minimum size hint were wider than the screen, the layout could never fit,
        // whatever the window's current size.
        QVERIFY(t->minimumSizeHint().width() <= area.width());
        for (const char *name : {"AllButton", "ResetZoomButton", "ExportCsvButton",
                                 "ExportPngButton", "SampleSpinBox", "LegendTree"}) {
            auto *w = Child<QWidget>(t, name);
            QVERIFY2(w->isVisible(), name);
            QVERIFY2(area.contains(QRect(w->mapToGlobal(QPoint(0, 0)), w->size())), name);
        }
    }

    // Two days is 2 × 1440 minutes, long enough for the labels to carry dates. The low row makes
    // the panes overflow their scroll area.
    void labelsShowWhole_data()
    {
        QTest::addColumn<QSize>("size");
        QTest::addColumn<qint64>("zoom");   // the span zoomed to; 0 for the ten minutes
        QTest::addColumn<bool>("hideLast"); // the last pane's series hidden
        QTest::newRow("ten minutes") << QSize(780, 720) << qint64(0) << false;
        QTest::newRow("two days: dates in the labels")
            << QSize(780, 720) << 2 * 1440 * TTrendsWindow::Minute << false;
        QTest::newRow("a narrow window") << QSize(560, 720) << qint64(0) << false;
        QTest::newRow("a low window: the panes scroll") << QSize(780, 380) << qint64(0) << false;
        QTest::newRow("the last pane hidden: the one above takes the labels")
            << QSize(780, 720) << qint64(0) << true;
    }
    void labelsShowWhole()
    {
        QFETCH(QSize, size);
        QFETCH(qint64, zoom);
        QFETCH(bool, hideLast);
        TTrendsRig r(Seam, {"--remote", "--type", "KTX-Q"});
        QVERIFY(r.PollUntil({"temperature", "sld1", "sld4"}));
        TTrendsWindow *t = SampleEverything(r);
        QVERIFY(t);
        // The short wait lets the resize and the layout it starts be processed before the checks.
        t->resize(size);
        QTest::qWait(50);
        // Unchecking IPD_REAL on all four channels leaves the last pane, which holds only those
        // series, empty, so it disappears and the count below drops from seven to six.
        if (hideLast)
            for (int c = 1; c <= 4; ++c)
                LegendItem(t, QStringLiteral("SLD%1 IPD_REAL").arg(c))
                    ->setCheckState(0, Qt::Unchecked);
        // The zoom ends at the recorder's current time, so the view reaches back exactly zoom
        // milliseconds.
        if (zoom > 0) {
            const qint64 now = r.Form->TrendRecorder()->Now();
            t->ZoomTo(now - zoom, now);
        }
        QTest::qWait(50);
        t->Refresh();
        auto *scroll = Child<QScrollArea>(t, "PlotScrollArea");
        // Scrolling to the bottom brings into view the last pane, which carries the time labels.
        scroll->verticalScrollBar()->setValue(scroll->verticalScrollBar()->maximum());
        // The charts lay their axes out as they are drawn: as on the screen.
        t->grab();
        QCOMPARE(t->Plot()->Panes().size(), hideLast ? 6 : 7);
        for (TTrendPane *p : t->Plot()->Panes()) {
            // No pane squeezed below its room, none cut off by the panes' area.
            QVERIFY2(p->height() >= p->minimumHeight(), qPrintable(p->Unit()));
            QVERIFY2(t->Plot()->rect().contains(p->geometry()), qPrintable(p->Unit()));
            QStringList texts;
            for (QGraphicsTextItem *text : Texts(p)) {
                const QString s = text->toPlainText();
                texts << s;
                // Both three dots and the single ellipsis character count as an elided label.
                QVERIFY2(!s.contains("...") && !s.contains(u'…'), qPrintable(p->Unit() + ": " + s));
                const QRectF at = text->sceneBoundingRect();
                // Each text's scene bounding box must lie within the pane's own rectangle, so that
                // no label runs past the left or right edge.
                QVERIFY2(QRectF(p->rect()).contains(at),
                         qPrintable(QString("%1: %2 at %3..%4 of %5")
                                        .arg(p->Unit(), s)
                                        .arg(at.left())
                                        .arg(at.right())
                                        .arg(p->width())));
            }
            // The on/off pane labels its axis with the channel names, so all four of them must
            // appear whole among its texts.
            if (p->Unit() == "on/off")
                for (const char *sld : {"SLD1", "SLD2", "SLD3", "SLD4"})
                    QVERIFY2(texts.contains(sld), qPrintable(texts.join(' ')));
        }
        // The time labels are under the last pane, within the scrolled view.
        TTrendPane *last = t->Plot()->Panes().last();
        // The whole of the last pane's rectangle, mapped into the viewport, must be inside the
        // viewport's rectangle after the scroll to the bottom.
        QVERIFY(scroll->viewport()->rect().contains(
            QRect(last->mapTo(scroll->viewport(), QPoint(0, 0)), last->size())));
    }

    // The sequence is: sample until five records exist, stop, wait until the ch1.6 series has gone
    // unread for longer than the store's bound, sample again for two more records, then view
    // everything. The gap should split that series into two polylines.
    void pausedSamplingShowsAsGap()
    {
        TTrendsRig r(Seam, {"--remote", "--type", "KTX-S"});
        TTrendsWindow *t = r.Trends();
        Child<QSpinBox>(t, "SampleSpinBox")->setValue(1);
        auto *sample = Child<QCheckBox>(t, "SampleCheckBox");
        sample->click();
        QVERIFY(r.TickFor([t] { return t->Sampler()->Records() >= 5; }, 20000));
        // Nothing reads I_REAL until its last reading is older than the store's bound for a
        // missed one: its longest recent interval, three times (on a busy machine the
        // intervals, and so the pause, are longer).
        sample->click();
        const int id = r.Id("ch1.6");
        QVERIFY(id >= 0);
        // The bound is MissedFactor times the longest of the last CadenceIntervals gaps, with
        // MinMissedMs as the floor. For example, with gaps of 1000, 1020 and 990 ms, longest is
        // 1020. Starting at BeginIndex + 1 keeps i - 1 a valid index, and the five records taken
        // earlier make end - 1 valid.
        const auto missedSince = [&] {
            const TTrendStore &store = r.Store();
            const qint64 end = store.EndIndex(id);
            const qint64 last = store.At(id, end - 1).T;
            qint64 longest = 0;
            for (qint64 i = std::max(store.BeginIndex(id) + 1, end - TTrendStore::CadenceIntervals);
                 i < end; ++i)
                longest = std::max(longest, store.At(id, i).T - store.At(id, i - 1).T);
            const qint64 bound =
                std::max<qint64>(TTrendStore::MissedFactor * longest, TTrendStore::MinMissedMs);
            return r.Form->TrendRecorder()->Now() - last > bound;
        };
        // This waits up to 30 seconds, because the bound grows with the intervals a busy machine
        // produces.
        QTRY_VERIFY_WITH_TIMEOUT(missedSince(), 30000);
        sample->click();
        // Two further records after the restart give the series at least two points after the gap,
        // so that the second polyline exists.
        const int n = t->Sampler()->Records();
        QVERIFY(r.TickFor([&] { return t->Sampler()->Records() >= n + 2; }, 20000));
        QTest::mouseClick(Child<QPushButton>(t, "AllButton"), Qt::LeftButton);
        TTrendPane *p = t->Plot()->PaneOf(id);
        QVERIFY(p);
        // The series' position within the pane is found by indexOf, and PolylineCount is read at
        // that position.
        QCOMPARE(p->PolylineCount(int(p->Series().indexOf(id))), 2);
    }

    // The values are polled before the window exists, and the window shows them from the store's
    // history when it opens. The test then checks that new replies appear at later refreshes.
    void valuesAppearAfterPollingReplies()
    {
        // Service view: the large display's parameter is polled too.
        TTrendsRig r(Seam, {"--remote", "--type", "KTX-D"}, "SERVICEVIEW=1\n");
        QVERIFY(r.PollUntil({"temperature", "power", "sld1", "sld2", "ch1.1"}));
        // Read before the window existed: the history is there when it opens.
        TTrendsWindow *t = r.Trends();
        // This instrument type gives four panes: power, temperature, SLD states and the ch1.1
        // parameter's unit.
        QCOMPARE(Units(t), (QStringList{"mW", "°C", "on/off", "A"}));
        for (const char *key : {"temperature", "power", "sld1", "sld2", "ch1.1"}) {
            TTrendPane *p = t->Plot()->PaneOf(r.Id(key));
            QVERIFY2(p, key);
            const int i = int(p->Series().indexOf(r.Id(key)));
            QVERIFY2(p->PointCount(i) >= 1, key);
        }
        QTreeWidgetItem *temp = LegendItem(t, "Heat-sink temperature");
        QVERIFY(temp);
        // The legend's second column holds the latest value with its unit, and it must match the
        // simulator model's radiator temperature.
        QCOMPARE(temp->text(1), QString("%1 °C").arg(r.Drv.Model().RadiatorTemperature));
        QCOMPARE(LegendItem(t, "SLD1")->text(1), QStringLiteral("off"));

        // A new reply shows at the next refresh: replies further apart than a pixel column of
        // the minute in view each add a point.
        QTest::mouseClick(Child<QPushButton>(t, "OneMinuteButton"), Qt::LeftButton);
        // The temperature series' index within its pane is taken once and reused below.
        TTrendPane *pane = t->Plot()->PaneOf(r.Id("temperature"));
        const int i = int(pane->Series().indexOf(r.Id("temperature")));
        const int drawn = pane->PointCount(i);
        const qint64 before = r.Store().Count(r.Id("temperature"));
        // One pixel column of a minute, plus 1 ms. For example, if Minute were 60000 and the pane
        // had 600 columns, columnMs would be 101, so replies at least that far apart fall into
        // different columns and are not merged.
        const int columnMs = int(TTrendsWindow::Minute / pane->Columns()) + 1;
        QVERIFY(r.TickUntil([&] { return r.Store().Count(r.Id("temperature")) >= before + 2; }, 200,
                            columnMs));
        // The view redraws at least every MaxRefreshMs: wait well beyond that on a busy machine.
        QTRY_VERIFY_WITH_TIMEOUT(pane->PointCount(i) >= drawn + 2, 3 * TTrendsWindow::MaxRefreshMs);
    }

    // Opening the window, changing the span, pausing and following, resetting the zoom, setting
    // the interval and hovering must put no line on the wire. Pause is clicked twice, so the
    // window ends up following again.
    void noExtraLineWhilePlotting()
    {
        TTrendsRig r(Seam, {"--remote", "--type", "KTX-Q"});
        QVERIFY(r.PollUntil({"temperature", "sld1"}));
        const int before = r.Sent().size();
        TTrendsWindow *t = r.Trends();
        for (const char *b : {"OneMinuteButton", "AllButton", "PauseButton", "PauseButton",
                              "EightHoursButton", "ResetZoomButton"})
            QTest::mouseClick(Child<QPushButton>(t, b), Qt::LeftButton);
        Child<QSpinBox>(t, "SampleSpinBox")->setValue(1); // the interval alone starts nothing
        TTrendPane *p = t->Plot()->Panes().first();
        Hover(p, InPlot(p, 0.5));
        // Three refresh periods give the window's timers time to run before the wire is compared.
        QTest::qWait(3 * TTrendsWindow::RefreshMs);
        QCOMPARE(r.Sent().mid(before), QStringList{});
    }

    // Sampling, polling and data logging run together on a service-view instrument. The recorded
    // wire traffic is then replayed to check the rule of one line and then its reply.
    void samplingNeverInterleaves()
    {
        TTrendsRig r(Seam, {"--remote", "--type", "KTX-D"}, "SERVICEVIEW=1\n");
        // The wire log before this index comes from the rig's setup and is left out of the check.
        const int start = int(r.Wire().size());
        TTrendsWindow *t = r.Trends();
        Child<QSpinBox>(t, "SampleSpinBox")->setValue(1);
        Child<QCheckBox>(t, "SampleCheckBox")->click();
        QVERIFY(t->Sampler()->Enabled());
        // Polling, data logging and sampling all at once, on their own timers.
        r.Form.Session->StartPolling();
        Child<QCheckBox>(r.Form.get(), "DataLogCheckBox")->click();
        QTRY_VERIFY_WITH_TIMEOUT(t->Sampler()->Records() >= 3, 15000);
        Child<QCheckBox>(t, "SampleCheckBox")->click();
        Child<QCheckBox>(r.Form.get(), "DataLogCheckBox")->click();
        QVERIFY(!t->Sampler()->Enabled());
        r.Form.Session->StopPolling();
        QVERIFY(r.Drv.Model().Connected);

        // Every line gets its whole reply before the next one goes out, and replies answer
        // the line they follow.
        QString awaited, got;
        int exchanges = 0, records = 0;
        const QList<TWire::TEntry> wire = r.Wire().mid(start);
        for (const TWire::TEntry &e : wire) {
            if (e.Sent) {
                QVERIFY2(awaited.isEmpty(),
                         qPrintable(e.Text + " sent while " + awaited + " awaited its reply"));
                awaited = e.Text;
                // Lines equal to UM27 are counted as the sampler's records.
                records += awaited == "UM27";
                continue;
            }
            got += e.Text;
            int lf;
            // Every complete line found in the buffer is one reply. Text after the last line feed
            // stays in got until more arrives.
            while ((lf = got.indexOf('\n')) >= 0) {
                const QString reply = got.left(lf).trimmed();
                got = got.mid(lf + 1);
                QVERIFY2(!awaited.isEmpty(), qPrintable("unasked reply " + reply));
                // A UM line must be answered by a reply starting with the whole line. Any other
                // line must be answered by a reply starting with its first two characters. For
                // example, for a sent "UM27" the reply must begin "UM27", and for "MU" it must
                // begin "MU", unless the next rule applies.
                const QString expect = awaited.startsWith("UM") ? awaited : awaited.left(2);
                // As the second condition, any line starting with M is also answered by any reply
                // that starts with M.
                QVERIFY2(reply.startsWith(expect) || (awaited.startsWith('M') && reply[0] == 'M'),
                         qPrintable(reply + " answers " + awaited));
                awaited.clear();
                ++exchanges;
            }
        }
        QVERIFY(exchanges > 30);
        QVERIFY(records >= 3); // the sampler's records are among them
        // Each of these keys must have at least three stored values, showing that the sampled
        // parameters of both channels reached the store.
        for (const char *key : {"ch1.5", "ch1.6", "ch1.7", "ch2.1", "ch2.5", "ch2.6", "ch2.7"})
            QVERIFY2(r.Id(key) >= 0 && r.Store().Count(r.Id(key)) >= 3, key);
    }

    void pngExport()
    {
        TTrendsRig r(Seam, {"--remote"});
        QVERIFY(r.PollUntil({"temperature", "sld1"}));
        TTrendsWindow *t = r.Trends();
        t->resize(900, 600);
        QTest::qWait(50);

        QTest::mouseClick(Child<QPushButton>(t, "ExportPngButton"), Qt::LeftButton); // cancelled
        QCOMPARE(Seam.SaveDialogs, 1);

        // The file goes into the rig's directory, and the image read back from it is compared
        // below.
        Seam.SaveAnswer = r.Dir.filePath("plot.png");
        QTest::mouseClick(Child<QPushButton>(t, "ExportPngButton"), Qt::LeftButton);
        QImage img(Seam.SaveAnswer);
        QVERIFY(!img.isNull());
        // The image is the plot widget's size scaled by its device pixel ratio. For example, 800
        // by 500 at a ratio of 2 gives 1600 by 1000.
        QCOMPARE(img.size(), t->Plot()->size() * t->Plot()->devicePixelRatio());
        QVERIFY(Seam.Messages.isEmpty());

        // The missing directory makes the write fail. The test expects exactly one message and no
        // file left behind.
        Seam.SaveAnswer = r.Dir.filePath("missing/plot.png");
        QTest::mouseClick(Child<QPushButton>(t, "ExportPngButton"), Qt::LeftButton);
        QCOMPARE(Seam.Messages.size(), 1);
        QVERIFY(Seam.Messages[0].startsWith("Unable to write to"));
        QVERIFY(!QFile::exists(Seam.SaveAnswer));
    }

    // The CSV must hold columns only for the series shown, in legend order, and rows only for
    // times within the current view.
    void csvExportOfWhatIsShown()
    {
        TTrendsRig r(Seam, {"--remote", "--type", "KTX-D"});
        QVERIFY(r.PollUntil({"temperature", "sld1"}, 3));
        TTrendsWindow *t = r.Trends();
        // With SLD2 unchecked, its column is absent from the header below.
        LegendItem(t, "SLD2")->setCheckState(0, Qt::Unchecked);
        Seam.SaveAnswer = r.Dir.filePath("trends.csv");
        QTest::mouseClick(Child<QPushButton>(t, "ExportCsvButton"), Qt::LeftButton);
        QFile f(Seam.SaveAnswer);
        QVERIFY(f.open(QIODevice::ReadOnly));
        const QList<QByteArray> lines = f.readAll().split('\n');
        QCOMPARE(lines[0].trimmed(), "Time,Output power [mW],Heat-sink temperature [°C],SLD1 "
                                     "[on/off]");
        // Both ends of the view are inclusive bounds for every row's timestamp.
        const auto [t0, t1] = t->ViewRange();
        int rows = 0;
        for (const QByteArray &l : lines.mid(1)) {
            if (l.isEmpty())
                continue;
            // The first field of each row is an ISO timestamp with milliseconds. Empty lines, such
            // as the one after the final line feed, are skipped above.
            const QDateTime when =
                QDateTime::fromString(QString(l.split(',')[0]), Qt::ISODateWithMs);
            QVERIFY(when.isValid());
            QVERIFY(when.toMSecsSinceEpoch() >= t0 && when.toMSecsSinceEpoch() <= t1);
            ++rows;
        }
        QVERIFY(rows >= 6);
    }

    // While paused, the view range stays fixed even as values arrive. Once the window follows
    // again, the range moves forward and keeps the one-minute width.
    void pauseHoldsTheView()
    {
        TTrendsRig r(Seam, {"--remote"});
        TTrendsWindow *t = r.Trends();
        QTest::mouseClick(Child<QPushButton>(t, "OneMinuteButton"), Qt::LeftButton);
        auto *pause = Child<QPushButton>(t, "PauseButton");
        QTest::mouseClick(pause, Qt::LeftButton);
        QVERIFY(t->Paused());
        QCOMPARE(pause->text(), QStringLiteral("Follow"));
        const auto held = t->ViewRange();
        QCOMPARE(held.second - held.first, TTrendsWindow::Minute);
        // Two new temperature values confirm that data keeps arriving during the pause.
        QVERIFY(r.PollUntil({"temperature"}, 2)); // values keep coming
        QTest::qWait(2 * TTrendsWindow::RefreshMs);
        QCOMPARE(t->ViewRange(), held);

        QTest::mouseClick(pause, Qt::LeftButton); // follow again
        QVERIFY(!t->Paused());
        QCOMPARE(pause->text(), QStringLiteral("Pause"));
        // The end of the view moves past the held end once new time passes.
        QTRY_VERIFY(t->ViewRange().second > held.second);
        QCOMPARE(t->ViewRange().second - t->ViewRange().first, TTrendsWindow::Minute);
    }

    // A span of 0 marks the whole-history button, which is checked against the store's first
    // sample time.
    void spans_data()
    {
        QTest::addColumn<QString>("button");
        QTest::addColumn<qint64>("span");
        QTest::newRow("1 min") << "OneMinuteButton" << TTrendsWindow::Minute;
        QTest::newRow("10 min") << "TenMinutesButton" << 10 * TTrendsWindow::Minute;
        QTest::newRow("1 h") << "OneHourButton" << 60 * TTrendsWindow::Minute;
        QTest::newRow("8 h") << "EightHoursButton" << 480 * TTrendsWindow::Minute;
        QTest::newRow("all") << "AllButton" << qint64(0);
    }
    // The span buttons give fixed widths ending near now, while the whole-history button starts at
    // the first sample.
    void spans()
    {
        QFETCH(QString, button);
        QFETCH(qint64, span);
        TTrendsRig r(Seam, {"--remote"});
        QVERIFY(r.PollUntil({"temperature"}, 2));
        QTest::qWait(1100); // the whole history shows at least a second
        TTrendsWindow *t = r.Trends();
        QTest::mouseClick(Child<QPushButton>(t, qPrintable(button)), Qt::LeftButton);
        const auto [t0, t1] = t->ViewRange();
        if (span > 0)
            QCOMPARE(t1 - t0, span);
        else // the whole history, from the first sample on
            QCOMPARE(t0, r.Store().TimeSpan()->first);
        // Every span ends within 5 seconds of the recorder's current time.
        QVERIFY(std::abs(t1 - r.Form->TrendRecorder()->Now()) < 5000);
    }

    // Dragging from a quarter to three quarters of the plot zooms to that middle half and pauses
    // the view. The reset button undoes both.
    void dragZoomAndReset()
    {
        TTrendsRig r(Seam, {"--remote"});
        QVERIFY(r.PollUntil({"temperature"}));
        TTrendsWindow *t = r.Trends();
        t->resize(900, 600);
        QTest::qWait(50);
        TTrendPane *p = t->Plot()->Panes().first();
        const auto [t0, t1] = t->ViewRange();
        // The press is at 25 percent of the width, the move at 50 and the release at 75, so the
        // zoom should cover the middle half of the earlier range.
        QTest::mousePress(p->viewport(), Qt::LeftButton, {}, InPlot(p, 0.25));
        QTest::mouseMove(p->viewport(), InPlot(p, 0.5));
        QTest::mouseRelease(p->viewport(), Qt::LeftButton, {}, InPlot(p, 0.75));
        QVERIFY(t->Zoomed());
        QVERIFY(t->Paused());
        const auto [z0, z1] = t->ViewRange();
        const double span = double(t1 - t0);
        // The tolerance is 1 percent of the earlier span, which absorbs the truncation of pixel
        // positions.
        QVERIFY(std::abs((z0 - t0) / span - 0.25) < 0.01);
        QVERIFY(std::abs((z1 - t0) / span - 0.75) < 0.01);

        // A click is no drag.
        QTest::mouseClick(p->viewport(), Qt::LeftButton, {}, InPlot(p, 0.5));
        QCOMPARE(t->ViewRange(), std::make_pair(z0, z1));

        QTest::mouseClick(Child<QPushButton>(t, "ResetZoomButton"), Qt::LeftButton);
        QVERIFY(!t->Zoomed());
        QVERIFY(!t->Paused());
        QCOMPARE(t->ViewRange().second - t->ViewRange().first, t->Span());
    }

    // Pausing keeps the view from moving between reading its range and hovering. The cursor label
    // then shows the hovered time, and the legend shows the value at that time.
    void cursorReadout()
    {
        TTrendsRig r(Seam, {"--remote"});
        QVERIFY(r.PollUntil({"temperature"}, 2));
        TTrendsWindow *t = r.Trends();
        t->resize(900, 600);
        QTest::qWait(50);
        QTest::mouseClick(Child<QPushButton>(t, "PauseButton"), Qt::LeftButton);
        TTrendPane *p = t->Plot()->PaneOf(r.Id("temperature"));
        const auto [t0, t1] = t->ViewRange();
        Hover(p, InPlot(p, 1.0)); // the newest instant in view
        auto *label = Child<QLabel>(t, "CursorLabel");
        const QDateTime at = QDateTime::fromString(label->text(), "yyyy-MM-dd hh:mm:ss.zzz");
        QVERIFY2(at.isValid(), qPrintable(label->text()));
        // The allowed error is one five-hundredth of the span. For example, a ten-minute view of
        // 600000 ms allows 1200 ms.
        QVERIFY(std::abs(at.toMSecsSinceEpoch() - t1) < (t1 - t0) / 500);
        QCOMPARE(LegendItem(t, "Heat-sink temperature")->text(1),
                 QString("%1 °C").arg(r.Drv.Model().RadiatorTemperature));
        // Before the first sample there is no value.
        QTest::mouseClick(Child<QPushButton>(t, "OneHourButton"), Qt::LeftButton);
        QTest::mouseClick(Child<QPushButton>(t, "PauseButton"), Qt::LeftButton);
        Hover(p, InPlot(p, 0.01));
        QCOMPARE(LegendItem(t, "Heat-sink temperature")->text(1), QStringLiteral("–"));
        // A point at 2,2 in the viewport lies outside the plot area, so the label is emptied.
        Hover(p, QPoint(2, 2)); // off the plot area
        QVERIFY(label->text().isEmpty());
    }

    // Unchecking a series removes it from its pane. A pane left with nothing to show is removed,
    // while the other panes stay.
    void legendHidesAndShowsSeries()
    {
        TTrendsRig r(Seam, {"--remote"});
        QVERIFY(r.PollUntil({"temperature", "power"}));
        TTrendsWindow *t = r.Trends();
        QVERIFY(Units(t).contains("°C"));
        QTreeWidgetItem *temp = LegendItem(t, "Heat-sink temperature");
        temp->setCheckState(0, Qt::Unchecked);
        QVERIFY(!t->Plot()->PaneOf(r.Id("temperature")));
        QVERIFY(!Units(t).contains("°C")); // its pane had nothing else
        QVERIFY(t->Plot()->PaneOf(r.Id("power")));
        temp->setCheckState(0, Qt::Checked);
        QVERIFY(t->Plot()->PaneOf(r.Id("temperature")));
    }

    // A value that leaps (output power as the SLDs go on, 0 to 30 mW) or falls back rescales
    // the value axis without passing through a scale of thousands of ticks on the way: each is
    // a graphics item of its own, and building them held the window still for seconds.
    void valueLeapKeepsTicksFew_data()
    {
        QTest::addColumn<double>("before");
        QTest::addColumn<double>("after");
        QTest::newRow("SLDs on: 0.05 to 30 mW") << 0.05 << 30.0;
        QTest::newRow("SLDs off: 30 to 0.05 mW") << 30.0 << 0.05;
        QTest::newRow("far up: 1 to 10^6") << 1.0 << 1e6;
    }
    // A standalone pane is drawn once at the starting value. The largest tick count is then
    // recorded across every range or interval change that the second draw goes through.
    void valueLeapKeepsTicksFew()
    {
        QFETCH(double, before);
        QFETCH(double, after);
        TTrendPane pane(QStringLiteral("mW"), false);
        pane.resize(600, 160);
        // One series with id 0 is shown in red under the given name.
        pane.SetSeries({0}, {Qt::red}, {QStringLiteral("Output power")});
        pane.show();
        // One segment rising from 0 at time 0 to top at time 1000.
        const auto rising = [](double top) {
            return QList<TTrendSegments>{TTrendSegments{{QPointF(0, 0), QPointF(1000, top)}}};
        };
        pane.Draw(0, 1000, QStringLiteral("hh:mm:ss"), rising(before));
        auto *axis = qobject_cast<QValueAxis *>(pane.chart()->axes(Qt::Vertical).value(0));
        QVERIFY(axis);
        double most = 0;
        // The tick count is the range divided by the interval. For example, a range of 0 to 35
        // with an interval of 5 gives 7. A zero interval is skipped to avoid dividing by it.
        const auto count = [&] {
            if (axis->tickInterval() > 0)
                most = std::max(most, (axis->max() - axis->min()) / axis->tickInterval());
        };
        // The connections are made after the first draw, so only the transition to the new value
        // is measured.
        QObject::connect(axis, &QValueAxis::rangeChanged, count);
        QObject::connect(axis, &QValueAxis::tickIntervalChanged, count);
        pane.Draw(0, 1000, QStringLiteral("hh:mm:ss"), rising(after));
        QVERIFY2(most <= 8, qPrintable(QStringLiteral("%1 ticks on the way").arg(most)));
        // The final scale must reach the new value.
        QVERIFY(pane.ValueRange().second >= after);
    }

    // Silencing the simulator until the driver drops the connection, then reconnecting and polling
    // again, must leave a break in the temperature series, so that it draws as two polylines.
    void disconnectionShowsAsGap()
    {
        TTrendsRig r(Seam, {"--remote"});
        QVERIFY(r.PollUntil({"temperature"}, 2));
        // The simulator's command interface answers with a line starting "ok" on success.
        QVERIFY(r.Sim.Command("fault noreply on").startsWith("ok"));
        QVERIFY(r.TickUntil([&] { return !r.Drv.Model().Connected; }, 400));
        // The value is asked for at a time far beyond any sample. The test waits until the store
        // reports NaN there after the disconnection.
        QTRY_VERIFY(std::isnan(r.Store().ValueAt(r.Id("temperature"), 1LL << 60)));
        QVERIFY(r.Sim.Command("faults off").startsWith("ok"));
        r.Drv.Open(r.Drv.Model().CommPort); // as the port dialog reconnects
        QVERIFY(r.Drv.Model().Connected);
        // The MU transaction is sent after reopening, before polling resumes.
        r.Drv.Transact("MU"); // reopening hands the instrument back to local control
        const qint64 n = r.Store().Count(r.Id("temperature"));
        // The count taken before reconnecting plus two means that two values arrive after the gap.
        QVERIFY(r.PollUntil({"temperature"}, int(n) + 2));
        TTrendsWindow *t = r.Trends();
        QTest::mouseClick(Child<QPushButton>(t, "AllButton"), Qt::LeftButton);
        TTrendPane *p = t->Plot()->PaneOf(r.Id("temperature"));
        QCOMPARE(p->PolylineCount(int(p->Series().indexOf(r.Id("temperature")))), 2);
    }
};

// QTEST_MAIN supplies main and the application object. The moc include is needed because the
// Q_OBJECT class is declared in this source file.
QTEST_MAIN(TstTrends)
#include "tst_trends.moc"
