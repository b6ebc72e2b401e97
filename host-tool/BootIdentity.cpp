/*
 * Gives the kernel's boot time as seconds and microseconds joined by a dot on macOS and FreeBSD,
 * and the boot id from /proc elsewhere; when the value cannot be read the result is empty.
 */
#include "host-tool/BootIdentity.h"

#include <QFile>

#if defined(Q_OS_DARWIN) || defined(Q_OS_FREEBSD)
#include <sys/sysctl.h>
#include <sys/time.h>
#endif

QByteArray bootIdentity() {
#if defined(Q_OS_DARWIN) || defined(Q_OS_FREEBSD)
    timeval boot{};
    size_t size = sizeof boot;
    int mib[2] = {CTL_KERN, KERN_BOOTTIME};
    if (::sysctl(mib, 2, &boot, &size, nullptr, 0) == 0)
        return QByteArray::number(qint64(boot.tv_sec)) + '.' + QByteArray::number(qint64(boot.tv_usec));
    return {};
#else
    QFile id(QStringLiteral("/proc/sys/kernel/random/boot_id"));
    if (id.open(QIODevice::ReadOnly))
        return id.readAll().trimmed();
    return {};
#endif
}
