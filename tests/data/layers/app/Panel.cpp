#include "app/Panel.h"

#include "cli/Command.h"
#include "session/High.h"

#include "Panel.moc"
