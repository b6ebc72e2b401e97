#include "session/VekDeepLinkRouter.h"

VekDeepLinkRouter& VekDeepLinkRouter::shared() {
    // Never destroyed: links may still arrive while the process ends.
    static auto* router = new VekDeepLinkRouter;
    return *router;
}
