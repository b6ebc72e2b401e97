#pragma once

#include "core/VekSettings.h"

#include <QString>

/// What the user typed in the settings window, checked before any of it is stored. An empty
/// text field stands for the default: its setting is removed.
struct SettingsDraft : EditableSettings {
    /// Why each field cannot be stored, or an empty text where it can.
    struct Problems {
        QString host;
        QString teammate;
        QString localPort;
        QString appName;
        QString hostLabel;

        bool any() const;
        bool operator==(const Problems&) const = default;
    };

    /// The settings as stored now; fields without a setting are empty.
    static SettingsDraft stored(const VekSettings& settings);
    Problems problems() const;
    /// Writes every field, trimmed, to the settings; call only without problems().
    void store(VekSettings& settings) const;
};
