#pragma once
// OpenSSL keeps the reasons of a failure in a per-thread error queue. This
// reads them out as one text and leaves the queue empty, so a later,
// unrelated failure is not blamed on an old entry. Callable from any thread.
#include <QString>

// The queued reasons, oldest first, joined by "; "; empty when none are queued.
QString drainOpenSslErrors();

// Why a TLS or DTLS call ended with this SSL_get_error result: the queued
// reasons as above, or, when OpenSSL queued none (a closed connection, a
// failed read or write below it), the result's own name. The result is no
// queue code: read as one, it would name an unrelated library and reason.
QString drainSslCallErrors(int sslError);
