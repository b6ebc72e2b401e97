#pragma once

#include "core/VekSettings.h"

#include <QSettings>

#include <memory>

/// The app's settings file opened on its own, as another program of ours would open it, for a
/// test to prepare values before the product starts or to look at what it stored.
std::unique_ptr<QSettings> vekSettings();
