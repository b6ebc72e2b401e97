#pragma once

class QWidget;

/// Return (and Enter) on a focused push or tool button of `window` presses it, as Space does;
/// a tool button with a menu opens its menu. Outside a dialog Qt presses a button only on
/// Space. Return elsewhere in the window is left to the window.
void activateButtonsOnReturn(QWidget& window);
