#include "app/VekApplication.h"

#include <QtGlobal>

/// The entry point of the tray app's module, which the program loads when it starts the app.
extern "C" Q_DECL_EXPORT int tessikVekRunTrayApp(int argc, char** argv) {
    return runTrayApp(argc, argv);
}
