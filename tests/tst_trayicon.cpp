#include "app/PanelPlacement.h"
#include "app/VekMenuBarIcon.h"
#include "app/VekSymbols.h"

#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

/// The tray icon's picture and where the panel opens next to it.
class TestTrayIcon : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void bundledIconIsAMonochromeMask();
    void missingOrBrokenIconFallsBack();
    void badgeShowsStateInOneColour();
    void everyPanelSymbolIsBundled();
    void panelPlacement_data();
    void panelPlacement();
};

void TestTrayIcon::bundledIconIsAMonochromeMask() {
    const QIcon icon = VekMenuBarIcon::image();
    QVERIFY(!icon.isNull());
    QVERIFY(icon.isMask());
    const QImage image = icon.pixmap(18, 18).toImage();
    QVERIFY(!image.isNull());
    // Monochrome: every drawn pixel has the same colour, only its coverage differs.
    QSet<QRgb> colours;
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) {
            if (qAlpha(image.pixel(x, y)) == 255)
                colours.insert(image.pixel(x, y) & 0xffffff);
        }
    }
    QCOMPARE(colours.size(), 1);
}

void TestTrayIcon::badgeShowsStateInOneColour() {
    using StatusTexts::TrayBadge;
    QList<QImage> masks;
    QList<QImage> trayImages;
    for (const TrayBadge badge :
         {TrayBadge::None, TrayBadge::Working, TrayBadge::Ready, TrayBadge::Failed}) {
        const QIcon mask = VekMenuBarIcon::withBadge(badge);
        QVERIFY(mask.isMask());
        const QImage image = mask.pixmap(22, 22).toImage().convertToFormat(QImage::Format_ARGB32);
        QSet<QRgb> colours;
        for (int y = 0; y < image.height(); ++y)
            for (int x = 0; x < image.width(); ++x)
                if (qAlpha(image.pixel(x, y)) == 255)
                    colours.insert(image.pixel(x, y) & 0xffffff);
        QCOMPARE(colours.size(), 1);
        masks << image;
        trayImages << VekMenuBarIcon::forTray(badge).pixmap(22, 22).toImage();
    }
    // Each state looks different from every other, in the mask and in the tray's picture.
    for (int i = 0; i < masks.size(); ++i) {
        for (int j = i + 1; j < masks.size(); ++j) {
            QVERIFY2(masks[i] != masks[j], qPrintable(u"badges %1 and %2"_qs.arg(i).arg(j)));
            QVERIFY(trayImages[i] != trayImages[j]);
        }
    }
}

void TestTrayIcon::missingOrBrokenIconFallsBack() {
    QTemporaryDir dir;
    const QString broken = dir.filePath(QStringLiteral("Vek.svg"));
    QFile file(broken);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write("<svg this is not");
    file.close();
    for (const QString& path : {dir.filePath(QStringLiteral("absent.svg")), broken}) {
        const QIcon icon = VekMenuBarIcon::load(path);
        QVERIFY2(!icon.isNull() && !icon.pixmap(18, 18).isNull(), qPrintable(path));
    }
}

void TestTrayIcon::everyPanelSymbolIsBundled() {
    for (const char* name :
         {"circle.fill", "clock", "clock.fill", "hammer.fill", "exclamationmark.triangle.fill",
          "chevron.down", "checkmark", "scope"}) {
        const QString symbol = QString::fromLatin1(name);
        QVERIFY2(!VekSymbols::themeNames(symbol).isEmpty(), name);
        const QImage tinted = VekSymbols::pixmap(symbol, 14, QColor(0, 200, 0)).toImage();
        QVERIFY2(!tinted.isNull(), name);
        // Tinting draws the glyph in the colour asked for.
        bool green = false;
        for (int y = 0; y < tinted.height() && !green; ++y) {
            for (int x = 0; x < tinted.width() && !green; ++x) {
                const QColor pixel = tinted.pixelColor(x, y);
                green = pixel.alpha() > 200 && pixel.green() > 150 && pixel.red() < 60;
            }
        }
        QVERIFY2(green, name);
    }
}

void TestTrayIcon::panelPlacement_data() {
    QTest::addColumn<QRect>("icon");
    QTest::addColumn<QPoint>("cursor");
    QTest::addColumn<QPoint>("expected");
    QTest::addRow("top tray, right corner: below, kept on screen")
        << QRect(1257, 1, 22, 22) << QPoint() << QPoint(940, 27);
    QTest::addRow("top tray, middle: centred under the icon")
        << QRect(600, 0, 24, 24) << QPoint() << QPoint(441, 28);
    QTest::addRow("bottom tray: above the icon")
        << QRect(1200, 776, 24, 24) << QPoint() << QPoint(940, 272);
    QTest::addRow("left dock: beside the icon")
        << QRect(0, 300, 24, 100) << QPoint() << QPoint(28, 300);
    QTest::addRow("no geometry: at the cursor") << QRect() << QPoint(100, 10) << QPoint(0, 15);
    QTest::addRow("no geometry, cursor low: above it")
        << QRect() << QPoint(700, 790) << QPoint(530, 286);
}

void TestTrayIcon::panelPlacement() {
    QFETCH(QRect, icon);
    QFETCH(QPoint, cursor);
    QFETCH(QPoint, expected);
    const QSize panel(340, 500);
    const QRect available(0, 0, 1280, 800);
    const QPoint at = panelPosition(icon, cursor, panel, available);
    QCOMPARE(at, expected);
    QVERIFY(available.contains(QRect(at, panel)));
}

QTEST_MAIN(TestTrayIcon)
#include "tst_trayicon.moc"
