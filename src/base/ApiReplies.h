#pragma once
// Reply envelopes of the control API and the WebSocket, and the input checks
// shared by the request handlers. Every {"result": ...} reply is made here.
#include "BusIds.h"

#include <QJsonObject>
#include <QJsonValue>
#include <QString>

namespace apireply {

inline QJsonObject ok()
{
    return QJsonObject { { "result", "ok" } };
}

// Success with what was asked for: {"result": "ok", "data": data}.
inline QJsonObject ok(const QJsonValue& data)
{
    return QJsonObject { { "result", "ok" }, { "data", data } };
}

// The same envelopes written into a reply that may carry other members already.
inline void addOk(QJsonObject& reply, const QJsonValue& data)
{
    reply.insert("result", "ok");
    reply.insert("data", data);
}

inline void addError(QJsonObject& reply)
{
    reply.insert("result", "error");
}

// A failure without a text: the caller or the program was not accepted.
inline QJsonObject error()
{
    return QJsonObject { { "result", "error" } };
}

// A failure of the operation itself, with its message key (maybe empty).
inline QJsonObject error(const QString& msg)
{
    return QJsonObject { { "result", "error" }, { "msg", msg } };
}

// The message of a valid request refused for load: the server has no room
// for it now, and asking again later may succeed.
inline QString busyMsg()
{
    return QStringLiteral("server.busy");
}

inline QJsonObject result(bool done, const QString& msg)
{
    return done ? ok() : error(msg);
}

// The message of a change that was made but whose file the disk did not
// take (full, read-only): it stays in memory and is written once the disk
// takes it, but a stop before then loses it.
inline QString storageFailedMsg()
{
    return QStringLiteral("storage.failed");
}

// The reply of a change whose files were not stored: an "ok" becomes that
// error, keeping the members that say what it answers (a message's type);
// a refusal stays as it was.
inline QJsonObject notStored(QJsonObject reply)
{
    if (reply.value(QLatin1String("result")).toString() != QLatin1String("ok"))
        return reply;
    reply.remove(QLatin1String("data"));
    reply.insert("result", "error");
    reply.insert("msg", storageFailedMsg());
    return reply;
}

// Canvas sizes and rates reach divisions, buffer sizes and the encoder:
// zero, negative or absurd values are refused before they are stored.
inline bool validCanvas(double width, double height, double frameRate)
{
    const auto side = [](double v) { return v >= 16.0 && v <= 8192.0; };
    return side(width) && side(height) && frameRate > 0.0 && frameRate <= 240.0;
}

// Window and preset ids end up in file names ("window_<id>.json"): the
// controller only makes decimal ids, besides the two bus windows. Empty
// stands for "none given".
inline bool validWindowId(const QString& id)
{
    if (BusId::isBus(id))
        return true;
    for (const QChar c : id) {
        if (c < QLatin1Char('0') || c > QLatin1Char('9'))
            return false;
    }
    return id.size() <= 18;
}

inline bool validPresetId(const QString& id)
{
    return !BusId::isBus(id) && validWindowId(id);
}

// Names ride on every list and push: a longer one is refused with this key.
constexpr int kMaxNameLength = 256;
inline QString nameTooLongMsg()
{
    return QStringLiteral("name.tooLong");
}

// A label names a source: one for a position that shows none, or that the
// window does not have, is refused with this key.
inline QString labelNoSourceMsg()
{
    return QStringLiteral("label.noSource");
}

// A caller's text is kept and handed on whole or refused with this key: a C
// string (a network-video name, a file name) ends at a NUL, and UTF-8 (the
// files, the user database, every reply) has no form for half of a
// surrogate pair, which each converter replaces, or joins with the next
// character, in its own way.
inline QString textInvalidMsg()
{
    return QStringLiteral("name.invalid");
}
bool textCarriedWhole(const QString& text);

// The one check of the texts a request carries, at any depth: each key and
// text is carried whole, and each name (of a program, window, preset,
// source group or user, an alias, a label, a mix type, a colour, a network
// group) is at most kMaxNameLength long. The key of the first refusal, or
// empty when the request passes.
QString textRefusal(const QJsonObject& request);

// A source's name (its network name, host and label) is stored on positions
// and in the registry, and printed by every line about the picture it
// shows. No source is named this long; a longer text is refused with
// nameTooLongMsg() rather than kept.
constexpr int kMaxSourceNameBytes = 512;
inline bool sourceNameTooLong(const QString& source)
{
    // Each UTF-16 unit is at least one byte of UTF-8: most texts are decided
    // without converting them.
    if (source.size() > kMaxSourceNameBytes)
        return true;
    return source.size() * 3 > kMaxSourceNameBytes && source.toUtf8().size() > kMaxSourceNameBytes;
}

// A request's flag: a JSON boolean, or the text "true"/"false" that the
// query form of a GET gives.
inline bool flagValue(const QJsonValue& value)
{
    if (value.isString())
        return value.toString().compare(QLatin1String("true"), Qt::CaseInsensitive) == 0;
    return value.toBool(false);
}

} // namespace apireply
