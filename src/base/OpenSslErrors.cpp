/*
 * Turns OpenSSL's per-thread error queue into readable text, emptying it as it goes.
 */
#include "OpenSslErrors.h"

#include <QStringList>

#include <openssl/err.h>
#include <openssl/ssl.h>

QString drainOpenSslErrors()
{
    QStringList reasons;
    // ERR_get_error removes each code as it returns it and gives 0 once the queue is empty, which
    // ends the loop. Each text is cut to the 256-byte buffer.
    while (const unsigned long code = ERR_get_error()) {
        char text[256];
        ERR_error_string_n(code, text, sizeof text);
        reasons << QString::fromLatin1(text);
    }
    return reasons.join(QLatin1String("; "));
}

QString drainSslCallErrors(int sslError)
{
    QString reasons = drainOpenSslErrors();
    // Queued reasons take precedence over the bare SSL_get_error result.
    if (!reasons.isEmpty())
        return reasons;
    // Callers look at the "want" results themselves: these end a call.
    switch (sslError) {
    case SSL_ERROR_SSL:
        return QStringLiteral("SSL_ERROR_SSL");
    case SSL_ERROR_SYSCALL:
        return QStringLiteral("SSL_ERROR_SYSCALL");
    case SSL_ERROR_ZERO_RETURN:
        return QStringLiteral("SSL_ERROR_ZERO_RETURN (closed by the peer)");
    default:
        return QStringLiteral("SSL_get_error result %1").arg(sslError);
    }
}
