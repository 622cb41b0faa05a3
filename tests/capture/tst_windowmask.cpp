#include "capture/VanishedWindows.h"
#include "capture/WindowMask.h"

#include <QTest>

#include <cstring>
#include <vector>

using namespace kestrova;

namespace {

constexpr uchar paper = 0xee; // what an unmasked pixel shows

// A frame of `width` x `height` pixels with a padded stride, every byte
// `paper`, so each byte the mask wrote can be told apart.
struct Canvas {
    Canvas(int width, int height)
        : bytes(std::size_t(width * 4 + 16) * std::size_t(height), paper) {
        frame.width = width;
        frame.height = height;
        frame.strideBytes = width * 4 + 16;
        frame.pixels = bytes.data();
        frame.windowsKnown = true;
    }
    bool masked(int x, int y) const {
        const uchar *pixel = bytes.data() + std::size_t(y) * frame.strideBytes + x * 4;
        for (int i = 0; i < 4; ++i) {
            if (pixel[i] != WindowMask::maskByte)
                return false;
        }
        return true;
    }
    // How many pixels the mask painted.
    int maskedCount() const {
        int count = 0;
        for (int y = 0; y < frame.height; ++y)
            for (int x = 0; x < frame.width; ++x)
                count += masked(x, y) ? 1 : 0;
        return count;
    }
    bool paddingUntouched() const {
        for (int y = 0; y < frame.height; ++y) {
            const uchar *pad = bytes.data() + std::size_t(y) * frame.strideBytes + frame.width * 4;
            for (int i = 0; i < 16; ++i)
                if (pad[i] != paper)
                    return false;
        }
        return true;
    }
    std::vector<uchar> bytes;
    Frame frame;
};

VisibleWindow window(QRect rect, QString className, qint64 pid = 0, QString title = {},
                     bool focused = false) {
    VisibleWindow made;
    made.rect = rect;
    made.className = std::move(className);
    made.instanceName = made.className.toLower();
    made.pid = pid;
    made.title = std::move(title);
    made.focused = focused;
    return made;
}

MaskRules rules(QStringList excluded) {
    MaskRules made;
    made.excludedApplications = std::move(excluded);
    made.ownPid = 4242;
    made.ownClasses = {QStringLiteral("Kestrova")};
    return made;
}

// Program names of the made-up processes.
QString programOf(qint64 pid) {
    return pid == 77 ? QStringLiteral("keepassxc") : QString();
}

} // namespace

Q_DECLARE_METATYPE(std::vector<VisibleWindow>)
Q_DECLARE_METATYPE(QList<QRect>)

class TestWindowMask : public QObject {
    Q_OBJECT
private slots:
    // Exactly the visible parts of masked windows turn grey, in a 40x30
    // frame, windows listed top-most first.
    void masksWhatIsVisible_data() {
        QTest::addColumn<std::vector<VisibleWindow>>("windows");
        QTest::addColumn<QStringList>("excluded");
        QTest::addColumn<QList<QRect>>("expected"); // union of the masked areas

        const QRect vault(5, 5, 20, 10);
        QTest::newRow("excluded, unfocused, alone")
            << std::vector{window(vault, "Vault"), window({0, 0, 40, 30}, "Desktop")}
            << QStringList{"vault"} << QList<QRect>{vault};
        QTest::newRow("partly covered by a window above")
            << std::vector{window({15, 0, 25, 30}, "Editor", 0, {}, true), window(vault, "Vault")}
            << QStringList{"Vault"} << QList<QRect>{QRect(5, 5, 10, 10)};
        QTest::newRow("covered in the middle: the rest all around")
            << std::vector{window({10, 8, 5, 4}, "Editor"), window(vault, "Vault")}
            << QStringList{"Vault"}
            << QList<QRect>{QRect(5, 5, 20, 3), QRect(5, 12, 20, 3), QRect(5, 8, 5, 4),
                            QRect(15, 8, 10, 4)};
        QTest::newRow("wholly covered: nothing")
            << std::vector{window({0, 0, 40, 30}, "Editor"), window(vault, "Vault")}
            << QStringList{"Vault"} << QList<QRect>{};
        QTest::newRow("above others: all of it")
            << std::vector{window(vault, "Vault"), window({0, 0, 40, 30}, "Editor")}
            << QStringList{"Vault"} << QList<QRect>{vault};
        QTest::newRow("matched by its program, any class")
            << std::vector{window(vault, "Qt-app", 77)} << QStringList{"KeePassXC"}
            << QList<QRect>{vault};
        QTest::newRow("matched by its instance")
            << std::vector{window(vault, "Vault")} << QStringList{"VAULT"} << QList<QRect>{vault};
        QTest::newRow("not excluded: untouched")
            << std::vector{window(vault, "Vault")} << QStringList{"Other"} << QList<QRect>{};
        QTest::newRow("own window by process")
            << std::vector{window(vault, "Whatever", 4242)} << QStringList{} << QList<QRect>{vault};
        QTest::newRow("own window by class")
            << std::vector{window(vault, "Kestrova", 1)} << QStringList{} << QList<QRect>{vault};
        QTest::newRow("private browsing title")
            << std::vector{window(vault, "firefox", 0, "Bank — Mozilla Firefox Private Browsing")}
            << QStringList{} << QList<QRect>{vault};
        QTest::newRow("two masked, one between them")
            << std::vector{window({0, 0, 10, 10}, "Vault"), window({5, 5, 10, 10}, "Editor"),
                           window({5, 5, 20, 20}, "Kestrova")}
            << QStringList{"Vault"}
            << QList<QRect>{QRect(0, 0, 10, 10), QRect(15, 5, 10, 20), QRect(5, 15, 10, 10)};
        VisibleWindow gone = window(vault, "Vault");
        gone.vanishing = true;
        VisibleWindow goneEditor = window({0, 0, 40, 30}, "Editor");
        goneEditor.vanishing = true;
        QTest::newRow("just minimised: all of where it was, whatever lies above now")
            << std::vector{window({0, 0, 40, 30}, "Editor"), gone} << QStringList{"Vault"}
            << QList<QRect>{vault};
        QTest::newRow("a window just gone from above covers nothing")
            << std::vector{goneEditor, window(vault, "Vault")} << QStringList{"Vault"}
            << QList<QRect>{vault};
        QTest::newRow("just gone, not excluded: untouched")
            << std::vector{gone} << QStringList{"Other"} << QList<QRect>{};
        QTest::newRow("off the frame's edge: clipped")
            << std::vector{window({30, 20, 50, 50}, "Vault")} << QStringList{"Vault"}
            << QList<QRect>{QRect(30, 20, 10, 10)};
    }
    void masksWhatIsVisible() {
        QFETCH(std::vector<VisibleWindow>, windows);
        QFETCH(QStringList, excluded);
        QFETCH(QList<QRect>, expected);
        Canvas canvas(40, 30);
        canvas.frame.windows = windows;
        WindowMask(rules(excluded), &programOf).apply(canvas.frame);
        for (int y = 0; y < 30; ++y) {
            for (int x = 0; x < 40; ++x) {
                const bool wanted = std::any_of(expected.begin(), expected.end(),
                                                [&](const QRect &r) { return r.contains(x, y); });
                QVERIFY2(canvas.masked(x, y) == wanted,
                         qPrintable(QStringLiteral("pixel %1,%2 should%3 be masked")
                                        .arg(x)
                                        .arg(y)
                                        .arg(wanted ? "" : " not")));
            }
        }
        QVERIFY(canvas.paddingUntouched());
    }

    // The focus of the grab names the row's application, except an
    // excluded one; an excluded window filling the screen skips the capture.
    void focusOfTheGrab() {
        const QRect whole(0, 0, 40, 30);
        {
            Canvas canvas(40, 30);
            canvas.frame.windows = {window({0, 0, 20, 20}, "Editor", 0, {}, true),
                                    window(whole, "Vault")};
            const MaskOutcome outcome =
                WindowMask(rules({"Vault"}), &programOf).apply(canvas.frame);
            QVERIFY(!outcome.excludedFullScreen);
            QVERIFY(outcome.focused);
            QCOMPARE(outcome.focused->localizedName, QStringLiteral("Editor"));
            QCOMPARE(outcome.maskedWindows, 1);
        }
        {
            // Focused, excluded, not the whole screen: masked, and unnamed.
            Canvas canvas(40, 30);
            canvas.frame.windows = {window({0, 0, 20, 20}, "Qt", 77, {}, true),
                                    window(whole, "Editor")};
            const MaskOutcome outcome =
                WindowMask(rules({"keepassxc"}), &programOf).apply(canvas.frame);
            QVERIFY(!outcome.excludedFullScreen);
            QVERIFY(!outcome.focused);
            QCOMPARE(canvas.maskedCount(), 400);
        }
        {
            // Focused, excluded, maximised over the screen: skipped, and
            // nothing painted (the caller writes nothing).
            Canvas canvas(40, 30);
            canvas.frame.windows = {window({-2, -2, 44, 34}, "Qt", 77, {}, true)};
            const MaskOutcome outcome =
                WindowMask(rules({"keepassxc"}), &programOf).apply(canvas.frame);
            QCOMPARE(outcome.excludedFullScreen, std::optional<QString>("keepassxc"));
            QCOMPARE(canvas.maskedCount(), 0);
        }
        {
            // A frame whose windows are unknown is left alone.
            Canvas canvas(40, 30);
            canvas.frame.windowsKnown = false;
            canvas.frame.windows = {window(whole, "Vault", 0, {}, true)};
            const MaskOutcome outcome =
                WindowMask(rules({"Vault"}), &programOf).apply(canvas.frame);
            QVERIFY(!outcome.excludedFullScreen);
            QCOMPARE(canvas.maskedCount(), 0);
        }
    }

    // A window that left the list is listed again, vanishing, where it was
    // last seen, until the grace after its last listing ends; one still
    // listed (moved, or shown again) never is. Rectangles are the frame's,
    // whose corner lies at `origin` on the screen.
    void vanishedWindowsAreListedForAMoment() {
        using namespace std::chrono_literals;
        VanishedWindows vanished;
        const VanishedWindows::Clock::time_point start{};
        auto listed = [](std::initializer_list<std::pair<std::uint64_t, QRect>> windows) {
            std::vector<VisibleWindow> made;
            for (const auto &[id, rect] : windows) {
                VisibleWindow shown = window(rect, "Vault");
                shown.id = id;
                made.push_back(shown);
            }
            return made;
        };
        auto describe = [](const std::vector<VisibleWindow> &windows) {
            QStringList text;
            for (const VisibleWindow &shown : windows)
                text << QStringLiteral("%1%2@%3,%4")
                            .arg(shown.vanishing ? QStringLiteral("~") : QString())
                            .arg(shown.id)
                            .arg(shown.rect.x())
                            .arg(shown.rect.y());
            return text.join(QLatin1Char(' '));
        };

        std::vector<VisibleWindow> first = listed({{1, {0, 0, 10, 10}}, {2, {20, 0, 10, 10}}});
        vanished.note(first, QPoint(100, 0), start);
        QCOMPARE(describe(first), QStringLiteral("1@0,0 2@20,0"));

        // 2 minimised, 1 moved: 2 is kept where it was, 1 only where it is.
        std::vector<VisibleWindow> second = listed({{1, {5, 5, 10, 10}}});
        vanished.note(second, QPoint(100, 0), start + 1s);
        QCOMPARE(describe(second), QStringLiteral("1@5,5 ~2@20,0"));

        // Another part of the screen: the same place on the screen.
        std::vector<VisibleWindow> elsewhere = listed({{1, {105, 5, 10, 10}}});
        vanished.note(elsewhere, QPoint(0, 0), start + 2s);
        QCOMPARE(describe(elsewhere), QStringLiteral("1@105,5 ~2@120,0"));

        // Past the grace it is gone for good; shown again it is itself.
        std::vector<VisibleWindow> later = listed({{1, {5, 5, 10, 10}}});
        vanished.note(later, QPoint(100, 0), start + 1s + VanishedWindows::grace + 1ms);
        QCOMPARE(describe(later), QStringLiteral("1@5,5"));
        std::vector<VisibleWindow> back = listed({{1, {5, 5, 10, 10}}, {2, {20, 0, 10, 10}}});
        vanished.note(back, QPoint(100, 0), start + 10s);
        QCOMPARE(describe(back), QStringLiteral("1@5,5 2@20,0"));
    }

    void privateBrowsingTitles_data() {
        QTest::addColumn<QString>("title");
        QTest::addColumn<bool>("masked");
        QTest::newRow("Firefox") << "Bank — Mozilla Firefox Private Browsing" << true;
        QTest::newRow("Edge") << "Bank and 2 more pages - [InPrivate] - Microsoft Edge" << true;
        QTest::newRow("Chrome") << "Bank - Google Chrome (Incognito)" << true;
        QTest::newRow("Chromium") << "Incognito - Chromium" << true;
        QTest::newRow("ordinary window") << "Bank - Mozilla Firefox" << false;
        QTest::newRow("a page about privacy") << "private browsing tips - Mozilla Firefox" << false;
    }
    void privateBrowsingTitles() {
        QFETCH(QString, title);
        QFETCH(bool, masked);
        QCOMPARE(WindowMask::isPrivateBrowsingTitle(title), masked);
        MaskRules off = rules({});
        off.privateBrowsing = false;
        Canvas canvas(10, 10);
        canvas.frame.windows = {window({0, 0, 10, 10}, "firefox", 0, title)};
        WindowMask(off).apply(canvas.frame);
        QCOMPARE(canvas.maskedCount(), 0);
    }
};

QTEST_GUILESS_MAIN(TestWindowMask)
#include "tst_windowmask.moc"
