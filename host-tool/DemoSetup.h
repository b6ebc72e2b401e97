#pragma once

#include <QStringList>

/// `init [--force]` writes a commented configuration for the owner to fill in;
/// `init --demo DIR` sets up a small web app repository with three branches and a working
/// configuration in DIR, so a build host can be tried out locally.
int initCommand(const QStringList& arguments);
