#pragma once
// How the program model's log lines show texts it did not make: control
// panels and WebSocket clients reach the model without a login, and a line
// that printed what they sent, or what an older file holds, whole could
// carry a mebibyte each time it is written.
#include "base/ApiReplies.h"
#include "base/ZTLogger.h"

#include <QString>

namespace loggedtext {

// A text a caller without a login may have chosen and that names nothing
// the model knows (an unknown window id, a command name): its start.
inline QString stranger(const QString& text)
{
    return ZTLogger::clipped(text, ZTLogger::kStrangerTextBytes);
}

// A source name held on a position: requests can store no longer one, but
// an older file may hold one.
inline QString source(const QString& name)
{
    return ZTLogger::clipped(name, apireply::kMaxSourceNameBytes);
}

} // namespace loggedtext
