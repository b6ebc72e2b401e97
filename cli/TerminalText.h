#pragma once

#include <QString>

/// `text` made safe to print on a terminal. Texts from the build host and the relay could
/// otherwise carry escape sequences (which set the window title or move the cursor) or line
/// breaks (which start a line that looks like output of its own) or bidirectional overrides
/// (which reorder a line): every control and format character becomes U+FFFD. With
/// `keepLineBreaks`, "\n" stays, for messages that may span lines.
QString terminalText(const QString& text, bool keepLineBreaks = false);
