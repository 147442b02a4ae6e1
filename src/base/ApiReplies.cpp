/*
 * Walks a request object at any depth and returns the message key of the first text it refuses, or
 * an empty string when all pass. textRefusal checks each key, then hands its value to refusal
 * along with whether that key is a name key. refusal checks a string, passes the same flag to each
 * array element, and sends a nested object back to textRefusal, so that object's own keys decide
 * again.
 */
#include "ApiReplies.h"

#include <QJsonArray>

namespace apireply {

namespace {

// The request keys whose texts are names: those shown in lists, labels and
// pushes and stored with the program. A "group" holds a list of them.
bool isNameKey(const QString& key)
{
    static const char* const kKeys[]
        = { "name", "username", "alias", "disc_name", "pattern_name", "mix_type", "color", "group" };
    for (const char* name : kKeys) {
        if (key == QLatin1String(name))
            return true;
    }
    return false;
}

QString refusal(const QJsonValue& value, bool isName)
{
    if (value.isString()) {
        const QString text = value.toString();
        if (!textCarriedWhole(text))
            return textInvalidMsg();
        // Only a text under a name key is length-checked: a 300-character "alias" is refused with
        // nameTooLongMsg(), while the same text under another key passes.
        return isName && text.size() > kMaxNameLength ? nameTooLongMsg() : QString();
    }
    if (value.isArray()) {
        const QJsonArray elements = value.toArray();
        for (const auto& element : elements) {
            QString refused = refusal(element, isName);
            if (!refused.isEmpty())
                return refused;
        }
        return QString();
    }
    // Numbers, booleans and null are never refused.
    return value.isObject() ? textRefusal(value.toObject()) : QString();
}

} // namespace

bool textCarriedWhole(const QString& text)
{
    return text.isValidUtf16() && !text.contains(QChar(0));
}

QString textRefusal(const QJsonObject& request)
{
    for (auto it = request.begin(); it != request.end(); ++it) {
        if (!textCarriedWhole(it.key()))
            return textInvalidMsg();
        QString refused = refusal(it.value(), isNameKey(it.key()));
        if (!refused.isEmpty())
            return refused;
    }
    return QString();
}

} // namespace apireply
