#pragma once
// The key under which limits per client count a remote address: an IPv4
// address as it is, an IPv6 one by its /64, which one client is commonly
// given whole (counting its single addresses would let it step around a
// limit). Header-only, for the layers that talk to the network.
#include <QHostAddress>
#include <QString>

inline QString peerKey(const QHostAddress& address)
{
    bool v4 = false;
    const quint32 ipv4 = address.toIPv4Address(&v4);
    if (v4)
        return QHostAddress(ipv4).toString();
    Q_IPV6ADDR bytes = address.toIPv6Address();
    for (int i = 8; i < 16; ++i)
        bytes[i] = 0;
    return QHostAddress(bytes).toString() + QStringLiteral("/64");
}
