#pragma once

#include <QByteArray>

/// Text that changes each time the machine starts, so that process ids recorded before a
/// restart are not mistaken for live ones.
QByteArray bootIdentity();
