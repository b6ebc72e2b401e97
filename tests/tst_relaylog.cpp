#include "relay-service/RelayLog.h"

#include <QtTest>

#include <algorithm>
#include <cstdio>
#include <memory>

/// The relay's log stays readable, and bounded, under a flood of refused requests.
class TestRelayLog : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void refusalsPastTheMinutesShareAreCounted();
    void aDevicesLinesPastItsShareAreCounted();
};

namespace {
QStringList linesOf(std::FILE* file) {
    std::fflush(file);
    std::rewind(file);
    QStringList lines;
    char buffer[512];
    while (std::fgets(buffer, sizeof buffer, file))
        lines << QString::fromUtf8(buffer).trimmed();
    return lines;
}
} // namespace

void TestRelayLog::refusalsPastTheMinutesShareAreCounted() {
    const std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::tmpfile(), &std::fclose);
    QVERIFY(file);
    const int flood = 5000;
    {
        RelayLog log(file.get());
        log.line("listening");
        for (int i = 0; i < flood; ++i)
            log.refusal("redeem from 10.0.0." + std::to_string(i % 250) + ": refused 429");
        // A device's own lines are never held back, and the count goes before them.
        log.line("rpc device 7: status: ok (3 ms)");
        log.refusal("request from 10.0.0.1: refused 404 (/)");
    }
    const QStringList lines = linesOf(file.get());
    const auto count = [&](const QString& part) {
        return int(std::count_if(lines.begin(), lines.end(),
                                 [&](const QString& line) { return line.contains(part); }));
    };
    // A run that crosses into a new minute writes one more minute's share, never the flood.
    const int written = count(u": refused 429"_qs);
    QVERIFY2(written >= RelayLog::refusalsPerMinute && written <= 2 * RelayLog::refusalsPerMinute,
             qPrintable(QString::number(written)));
    const QRegularExpression counted(
        u"(\\d+) more refused requests without a device credential"_qs);
    const auto deviceLine = std::find_if(lines.begin(), lines.end(), [](const QString& line) {
        return line.contains(u"rpc device 7"_qs);
    });
    QVERIFY(deviceLine != lines.end());
    // What the flood left unwritten is counted, and the count goes before the device's line.
    int unlogged = 0;
    for (auto line = lines.begin(); line != deviceLine; ++line) {
        if (const auto match = counted.match(*line); match.hasMatch())
            unlogged += match.captured(1).toInt();
    }
    QCOMPARE(written + unlogged, flood);
    QVERIFY(counted.match(*(deviceLine - 1)).hasMatch());
    QVERIFY(lines.first().endsWith(u"Z listening"_qs));
    // The refusal after the device's line falls in the used-up minute: counted, and the count
    // written as the log closes.
    QVERIFY2(lines.last().contains(u"1 more refused requests"_qs), qPrintable(lines.last()));
}

void TestRelayLog::aDevicesLinesPastItsShareAreCounted() {
    const std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::tmpfile(), &std::fclose);
    QVERIFY(file);
    const int flood = 3000;
    {
        RelayLog log(file.get());
        for (int i = 0; i < flood; ++i)
            log.device(7, "rpc device 7: branches: ok (3 ms)");
        // Another device, and the service's own lines, are not held back by it.
        log.device(8, "rpc device 8: status: ok (2 ms)");
        log.line("listening");
    }
    const QStringList lines = linesOf(file.get());
    const int written = int(std::count_if(lines.begin(), lines.end(), [](const QString& line) {
        return line.contains(u"rpc device 7:"_qs);
    }));
    QVERIFY2(written >= RelayLog::deviceLinesPerMinute &&
                 written <= 2 * RelayLog::deviceLinesPerMinute,
             qPrintable(QString::number(written)));
    QVERIFY(lines.filter(u"rpc device 8: status"_qs).size() == 1);
    QVERIFY(lines.filter(u"Z listening"_qs).size() == 1);
    // What was held back is counted, in a line that names the device; the count is written
    // as the log closes when the minute is not over by then.
    const QRegularExpression counted(u"(\\d+) more lines of device 7 "_qs);
    int unlogged = 0;
    for (const QString& line : lines)
        if (const auto match = counted.match(line); match.hasMatch())
            unlogged += match.captured(1).toInt();
    QCOMPARE(written + unlogged, flood);
}

QTEST_GUILESS_MAIN(TestRelayLog)
#include "tst_relaylog.moc"
