#pragma once

#include <QProcess>
#include <QProcessEnvironment>
#include <QRect>
#include <QString>
#include <QStringList>

#include <memory>

/// A headless X display (Xvfb on a free display number), optionally with a real system tray
/// (trayer), for tests that drive the app as a user would, with xdotool.
class XvfbDesktop {
public:
    XvfbDesktop();
    ~XvfbDesktop();

    /// Starts the display and, when `withTray`, a tray along the `edge` ("top" or "bottom").
    /// False on failure, with the reason in error().
    bool start(bool withTray, const QString& edge = QStringLiteral("top"));
    QString error() const { return m_error; }

    /// ":N" for DISPLAY.
    QString display() const { return m_display; }
    /// The environment for programs on this display.
    QProcessEnvironment environment(QProcessEnvironment base) const;

    /// The visible top-level windows of WM_CLASS `windowClass` with their geometry.
    struct Window {
        QString id;
        QRect geometry;
    };
    QList<Window> visibleWindows(const QString& windowClass) const;

    /// Moves the pointer to `point` and clicks `button` (1 left, 2 middle, 3 right).
    void click(const QPoint& point, int button = 1) const;

    /// Asks the window `id` to close, as a window manager's close button does.
    bool closeWindow(const QString& id) const;

    /// Runs an X tool on the display; returns its standard output.
    QByteArray run(const QString& program, const QStringList& arguments) const;

private:
    bool startOnce(bool withTray, int display);

    QString m_edge;

    QProcess m_xvfb;
    QProcess m_tray;
    QString m_display;
    QString m_error;
};
