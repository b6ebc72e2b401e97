#include "tests/support/XvfbDesktop.h"

#include <QDeadlineTimer>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QThread>

#include <xcb/xcb.h>

#include <cstring>

namespace {
// Terminates first, which lets the X server remove its lock file and socket, and kills after three
// seconds. A process that is not running is left alone, so this may follow a failed start.
void stop(QProcess& process) {
    if (process.state() == QProcess::NotRunning)
        return;
    process.terminate();
    if (!process.waitForFinished(3000)) {
        process.kill();
        process.waitForFinished(3000);
    }
}
} // namespace

XvfbDesktop::XvfbDesktop() = default;

XvfbDesktop::~XvfbDesktop() {
    // The tray is a client of the display, so it ends before the server it is connected to.
    stop(m_tray);
    stop(m_xvfb);
}

bool XvfbDesktop::start(bool withTray, const QString& edge) {
    m_edge = edge;
    // Left to pick a number itself (-displayfd alone), the server takes the lowest free one and
    // no lock file, so tests on one machine keep landing on a number that another X server has
    // only just left, and its clients could not reach the display now and then. A number drawn
    // from a wide range rarely meets another server; one that is taken or unreachable is given
    // up for another.
    for (int attempt = 0; attempt < 5; ++attempt) {
        // bounded(5000) gives 0 to 4999, so the numbers run from 100 to 5099, well above those
        // that desktops use.
        if (startOnce(withTray, 100 + int(QRandomGenerator::global()->bounded(5000))))
            return true;
        stop(m_tray);
        stop(m_xvfb);
    }
    return false;
}

bool XvfbDesktop::startOnce(bool withTray, int display) {
    // The server writes the number to the given descriptor once it accepts clients; it ends at
    // once when the number is taken.
    m_xvfb.start(QStringLiteral("Xvfb"),
                 {u':' + QString::number(display), QStringLiteral("-displayfd"),
                  QStringLiteral("1"), QStringLiteral("-screen"), QStringLiteral("0"),
                  QStringLiteral("1280x800x24"), QStringLiteral("-nolisten"),
                  QStringLiteral("tcp")});
    // The number may arrive in pieces, and only the newline shows that it is complete. The loop
    // also ends when the server exits, so a taken number costs a moment and not the full ten
    // seconds.
    QByteArray number;
    QDeadlineTimer deadline(10000);
    while (!number.contains('\n') && !deadline.hasExpired() &&
           m_xvfb.state() != QProcess::NotRunning) {
        m_xvfb.waitForReadyRead(100);
        number += m_xvfb.readAllStandardOutput();
    }
    if (!number.contains('\n')) {
        m_error = QStringLiteral("Xvfb did not start: ") +
                  QString::fromLocal8Bit(m_xvfb.readAllStandardError());
        return false;
    }
    m_display = u':' + QString::fromLatin1(number.trimmed());
    if (!withTray)
        return true;

    // environment() reads m_display, so the tray can only be started after the number is known.
    m_tray.setProcessEnvironment(environment(QProcessEnvironment::systemEnvironment()));
    m_tray.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    m_tray.start(QStringLiteral("trayer"),
                 {QStringLiteral("--edge"), m_edge, QStringLiteral("--align"),
                  QStringLiteral("right"), QStringLiteral("--widthtype"), QStringLiteral("request"),
                  QStringLiteral("--height"), QStringLiteral("24"), QStringLiteral("--SetDockType"),
                  QStringLiteral("true")});
    // The tray is ready once its panel window exists.
    QDeadlineTimer trayDeadline(10000);
    while (!trayDeadline.hasExpired() && m_tray.state() != QProcess::NotRunning) {
        if (!visibleWindows(QStringLiteral("trayer")).isEmpty())
            return true;
        QThread::msleep(50);
    }
    m_error = QStringLiteral("trayer did not show its panel on %1").arg(m_display);
    return false;
}

QProcessEnvironment XvfbDesktop::environment(QProcessEnvironment base) const {
    base.insert(QStringLiteral("DISPLAY"), m_display);
    base.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
    // Without this, a toolkit that prefers Wayland could open its windows on the desktop of
    // whoever runs the tests.
    base.remove(QStringLiteral("WAYLAND_DISPLAY"));
    return base;
}

// The exit status is not looked at: a tool that fails to start gives an empty result, just like
// one that found nothing. A tool still running after ten seconds is killed when `tool` goes out of
// scope.
QByteArray XvfbDesktop::run(const QString& program, const QStringList& arguments) const {
    QProcess tool;
    tool.setProcessEnvironment(environment(QProcessEnvironment::systemEnvironment()));
    tool.start(program, arguments);
    tool.waitForFinished(10000);
    return tool.readAllStandardOutput();
}

QList<XvfbDesktop::Window> XvfbDesktop::visibleWindows(const QString& windowClass) const {
    QList<Window> windows;
    // The anchors keep "trayer" from matching a longer class name. The class is put into the
    // pattern unescaped, so regular expression characters in it keep their meaning.
    const QByteArray ids =
        run(QStringLiteral("xdotool"),
            {QStringLiteral("search"), QStringLiteral("--onlyvisible"), QStringLiteral("--class"),
             QStringLiteral("^%1$").arg(windowClass)});
    // For example, "Position: 1256,0" with "Geometry: 24x24" becomes QRect(1256, 0, 24, 24). A
    // position can be negative, for a window partly off the screen.
    static const QRegularExpression position(QStringLiteral("Position: (-?\\d+),(-?\\d+)"));
    static const QRegularExpression size(QStringLiteral("Geometry: (\\d+)x(\\d+)"));
    for (const QByteArray& id : ids.split('\n')) {
        if (id.trimmed().isEmpty())
            continue;
        const QString text = QString::fromLatin1(
            run(QStringLiteral("xdotool"),
                {QStringLiteral("getwindowgeometry"), QString::fromLatin1(id.trimmed())}));
        const auto at = position.match(text);
        const auto extent = size.match(text);
        // A window may vanish between the search and this query; it then has no geometry and is
        // left out.
        if (!at.hasMatch() || !extent.hasMatch())
            continue;
        windows.append({QString::fromLatin1(id.trimmed()),
                        QRect(at.captured(1).toInt(), at.captured(2).toInt(),
                              extent.captured(1).toInt(), extent.captured(2).toInt())});
    }
    return windows;
}

void XvfbDesktop::click(const QPoint& point, int button) const {
    run(QStringLiteral("xdotool"),
        {QStringLiteral("mousemove"), QString::number(point.x()), QString::number(point.y()),
         QStringLiteral("click"), QString::number(button)});
}

bool XvfbDesktop::closeWindow(const QString& id) const {
    bool numeric = false;
    const xcb_window_t window = id.toUInt(&numeric);
    xcb_connection_t* connection = xcb_connect(qPrintable(m_display), nullptr);
    if (!numeric || xcb_connection_has_error(connection)) {
        xcb_disconnect(connection);
        return false;
    }
    auto atom = [connection](const char* name) {
        xcb_intern_atom_reply_t* reply = xcb_intern_atom_reply(
            connection, xcb_intern_atom(connection, 0, uint16_t(std::strlen(name)), name), nullptr);
        const xcb_atom_t found = reply ? reply->atom : xcb_atom_t(XCB_ATOM_NONE);
        std::free(reply);
        return found;
    };
    xcb_client_message_event_t message = {};
    message.response_type = XCB_CLIENT_MESSAGE;
    message.format = 32;
    message.window = window;
    message.type = atom("WM_PROTOCOLS");
    message.data.data32[0] = atom("WM_DELETE_WINDOW");
    message.data.data32[1] = XCB_CURRENT_TIME;
    // Waits for the server's answer: a connection closed right after a flush can have its last
    // request dropped by the server, which sees the hang-up before it reads the request.
    xcb_generic_error_t* error = xcb_request_check(
        connection, xcb_send_event_checked(connection, 0, window, XCB_EVENT_MASK_NO_EVENT,
                                           reinterpret_cast<const char*>(&message)));
    const bool sent = !error && !xcb_connection_has_error(connection);
    std::free(error);
    xcb_disconnect(connection);
    return sent;
}
