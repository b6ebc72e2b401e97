/*
 * Draws the tray icon into images and judges it by its pixels, then checks the plain geometry that
 * places the panel beside the icon. The icon tests lay the picture over a light or a dark tray
 * colour and count the pixels with enough contrast, since the icon is drawn for a theme that the
 * tray may not follow. The placement tests need no window: they pass rectangles to panelPosition
 * and panelArea and compare the results with exact numbers.
 */
#include "app/PanelPlacement.h"
#include "app/PanelStyle.h"
#include "app/VekMenuBarIcon.h"
#include "app/VekSymbols.h"
#include "tests/support/DarkPalette.h"

#include <QFile>
#include <QPainter>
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
    void trayIconReadsOnLightAndDarkTrays_data();
    void trayIconReadsOnLightAndDarkTrays();
    void panelPlacement_data();
    void panelPlacement();
    void panelLeavesAnIconWithoutAStrutInSight_data();
    void panelLeavesAnIconWithoutAStrutInSight();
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
            // Soft edge pixels are left out: their colour is worked back from a premultiplied
            // value and can be off by rounding, which would count as a second colour.
            if (qAlpha(image.pixel(x, y)) == 255)
                colours.insert(image.pixel(x, y) & 0xffffff);
        }
    }
    // Exactly one, so a picture without a single opaque pixel fails as well.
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
        // Images of different formats compare as unequal whatever they show. One common format
        // makes the comparison of the masks below depend on their pixels.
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
        // Starting at i + 1 compares each pair once and no image with itself: four badges give six
        // pairs.
        for (int j = i + 1; j < masks.size(); ++j) {
            QVERIFY2(masks[i] != masks[j], qPrintable(u"badges %1 and %2"_qs.arg(i).arg(j)));
            QVERIFY(trayImages[i] != trayImages[j]);
        }
    }
}

namespace {
const QColor lightTray(0xf0, 0xf0, 0xf0);
const QColor darkTray(0x2b, 0x2b, 0x2e);

/// `icon` at `size` as a tray of `colour` shows it.
QImage onTray(const QIcon& icon, int size, const QColor& colour) {
    QImage tray(size, size, QImage::Format_RGB32);
    // Filled before the icon is drawn, so that half-transparent pixels blend with the tray's
    // colour and the contrast is measured on what is really seen.
    tray.fill(colour);
    QPainter painter(&tray);
    painter.drawPixmap(0, 0, icon.pixmap(size, size));
    return tray;
}

/// How many of `image`'s pixels stand out from `tray` by 3:1.
int standingOut(const QImage& image, const QColor& tray) {
    int count = 0;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            count += PanelStyle::contrastRatio(image.pixelColor(x, y), tray) >= 3.0 ? 1 : 0;
    return count;
}
} // namespace

void TestTrayIcon::trayIconReadsOnLightAndDarkTrays_data() {
    QTest::addColumn<int>("size");
    QTest::addColumn<bool>("darkTheme");
    for (const int size : {16, 22, 24}) {
        QTest::addRow("%d px, light", size) << size << false;
        QTest::addRow("%d px, dark", size) << size << true;
    }
}

void TestTrayIcon::trayIconReadsOnLightAndDarkTrays() {
    using StatusTexts::TrayBadge;
    QFETCH(int, size);
    QFETCH(bool, darkTheme);
    // The light palette is derived by Qt from a single white button colour.
    const QPalette palette = darkTheme ? darkPalette() : QPalette(Qt::white);
    const QColor themeTray = darkTheme ? darkTray : lightTray;
    const QColor otherTray = darkTheme ? lightTray : darkTray;
    const QIcon icon = VekMenuBarIcon::forTray(TrayBadge::None, palette);

    // The glyph's body, where the plain glyph is solid, stands out from a tray of the theme.
    const QImage glyph = VekMenuBarIcon::image().pixmap(size, size).toImage();
    const QImage shown = onTray(icon, size, themeTray);
    int body = 0, readable = 0;
    for (int y = 0; y < size; ++y) {
        for (int x = 0; x < size; ++x) {
            // Edge pixels blend into the tray and have little contrast by nature, so only the
            // solid ones count towards the body.
            if (qAlpha(glyph.pixel(x, y)) < 255)
                continue;
            ++body;
            readable += PanelStyle::contrastRatio(shown.pixelColor(x, y), themeTray) >= 3.0;
        }
    }
    // Without this check an empty glyph would pass the next one, as 0 >= 0 holds.
    QVERIFY(body > 0);
    // Nine tenths in whole numbers: of 100 body pixels 90 are enough (900 >= 900) and 89 are not
    // (890 < 900).
    QVERIFY2(readable * 10 >= body * 9, qPrintable(u"%1 of %2"_qs.arg(readable).arg(body)));
    // On a tray that does not follow the theme its rim draws the outline.
    QVERIFY2(standingOut(onTray(icon, size, otherTray), otherTray) >= body,
             qPrintable(QString::number(standingOut(onTray(icon, size, otherTray), otherTray))));

    // A failed build's badge is a red disc, not a hairline.
    const QImage failed =
        onTray(VekMenuBarIcon::forTray(TrayBadge::Failed, palette), size, themeTray);
    int red = 0;
    for (int y = 0; y < size; ++y) {
        for (int x = 0; x < size; ++x) {
            const QColor pixel = failed.pixelColor(x, y);
            // Hue is a circle of 360 degrees, so red lies at both of its ends. A grey pixel has
            // hue -1 and would pass the first test; the saturation limit keeps it out.
            const bool reddish = (pixel.hue() <= 12 || pixel.hue() >= 348) &&
                                 pixel.saturationF() > 0.5 && pixel.valueF() > 0.5;
            red += reddish && PanelStyle::contrastRatio(pixel, themeTray) >= 3.0 ? 1 : 0;
        }
    }
    // At least 8 % of the picture. At 16 px that is 21 of 256 pixels, at 24 px 47 of 576.
    QVERIFY2(red * 100 >= size * size * 8, qPrintable(u"%1 red pixels"_qs.arg(red)));
}

void TestTrayIcon::missingOrBrokenIconFallsBack() {
    QTemporaryDir dir;
    const QString broken = dir.filePath(QStringLiteral("Vek.svg"));
    QFile file(broken);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write("<svg this is not");
    // Closing writes out what QFile still buffers; otherwise load could find an empty file instead
    // of a broken one.
    file.close();
    for (const QString& path : {dir.filePath(QStringLiteral("absent.svg")), broken}) {
        const QIcon icon = VekMenuBarIcon::load(path);
        // An icon made from a bad path can be non-null and still draw nothing, so its pixmap is
        // checked too.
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
                // One nearly opaque pixel close to the colour asked for is enough. The limits
                // leave room for smoothing at the edges, and the loops stop at the first hit.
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
    // Centred under the icon the panel would start at x 1097 and run off the screen, so it is held
    // at 1280 - 340 = 940. The y of 27 is the icon's lower edge, 23, plus a gap of 4.
    QTest::addRow("top tray, right corner: below, kept on screen")
        << QRect(1257, 1, 22, 22) << QPoint() << QPoint(940, 27);
    // The middle of the icon is 611, as QRect::center rounds down, and 611 - 170 is 441.
    QTest::addRow("top tray, middle: centred under the icon")
        << QRect(600, 0, 24, 24) << QPoint() << QPoint(441, 28);
    // Below the icon there is no room, so y is 776 - 4 - 500 = 272.
    QTest::addRow("bottom tray: above the icon")
        << QRect(1200, 776, 24, 24) << QPoint() << QPoint(940, 272);
    // The icon's rectangle is taller than wide and touches the left edge, so the gap of 4 goes to
    // its right. From y 300 the 500 px panel just reaches the lower edge of the screen.
    QTest::addRow("left dock: beside the icon")
        << QRect(0, 300, 24, 100) << QPoint() << QPoint(28, 300);
    // An empty rectangle means that the icon's place is not known. Half the panel's width left of
    // the cursor is -70, which is held at 0.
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

void TestTrayIcon::panelLeavesAnIconWithoutAStrutInSight_data() {
    QTest::addColumn<QRect>("icon");
    QTest::addColumn<QRect>("room"); // where the panel may be
    // Trays that reserve no space: the work area is the whole screen, the icon inside it.
    QTest::addRow("top tray") << QRect(1250, 0, 24, 24) << QRect(0, 28, 1280, 772);
    QTest::addRow("bottom tray") << QRect(1250, 776, 24, 24) << QRect(0, 0, 1280, 772);
    QTest::addRow("right-hand tray") << QRect(1256, 300, 24, 100) << QRect(0, 0, 1252, 800);
}

void TestTrayIcon::panelLeavesAnIconWithoutAStrutInSight() {
    QFETCH(QRect, icon);
    QFETCH(QRect, room);
    const QRect available(0, 0, 1280, 800);
    // The room ends 4 px from the icon, on the side that faces the screen: below a top tray it
    // starts at 24 + 4 = 28 and is 800 - 28 = 772 high.
    QCOMPARE(panelArea(icon, QPoint(), available), room);
    // Held to that room (as the app holds it), or taller than it, it never covers the icon.
    for (const int height : {room.height(), room.height() - 16, 200, available.height()}) {
        const QSize panel(340, height);
        const QRect placed(panelPosition(icon, QPoint(), panel, available), panel);
        QVERIFY2(!placed.intersects(icon),
                 qPrintable(
                     u"height %1: placed at %2,%3"_qs.arg(height).arg(placed.x()).arg(placed.y())));
        // The full 800 px does not fit a room of 772, so in those rows only the icon has to stay
        // uncovered. Beside the right-hand tray the room is 800 high and all four heights must
        // fit.
        if (height <= room.height())
            QVERIFY(room.contains(placed));
    }
}

// QPixmap and QIcon need a GUI application, so the main without one would not do here.
QTEST_MAIN(TestTrayIcon)
#include "tst_trayicon.moc"
