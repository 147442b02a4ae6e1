#pragma once
// How the program model's log lines show texts it did not make: control
// panels and WebSocket clients reach the model without a login, and a line
// that printed what they sent, or what an older file holds, whole could
// carry a mebibyte each time it is written.
#include "base/ApiReplies.h"
#include "base/ZTLogger.h"

#include <QString>

namespace loggedtext {

inline QString clipped(const QString& text, int limit)
{
    // A text of fewer UTF-16 units than a third of the limit is shorter in
    // UTF-8 too: the ids and names of every day are shown without a copy.
    if (text.size() * 3 <= limit)
        return text;
    return QString::fromUtf8(ZTLogger::clipped(text.toUtf8(), limit));
}

// A text a caller without a login may have chosen and that names nothing
// the model knows (an unknown window id, a command name): its start.
inline QString stranger(const QString& text)
{
    return clipped(text, ZTLogger::kStrangerTextBytes);
}

// A source name held on a position: requests can store no longer one, but
// an older file may hold one.
inline QString source(const QString& name)
{
    return clipped(name, apireply::kMaxSourceNameBytes);
}

} // namespace loggedtext
