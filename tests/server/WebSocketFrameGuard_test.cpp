// The frame guard of a WebSocket connection on hand-written input: the
// upgrade head, then frames of every length form, given in pieces of any
// size.
#include "server/WebSocketFrameGuard.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

constexpr quint64 kCap = 1000;

// Builds a client frame head: the first byte, then the length in the 7-bit form, the 16-bit form
// (marker 126) or the 64-bit form (marker 127), big-endian, then a 4-byte mask key when masked.
// For example, length 300 gives 0xFE 0x01 0x2C plus the key, 8 bytes in all.
QByteArray head(quint8 first, quint64 length, bool masked = true)
{
    QByteArray out(1, char(first));
    const char mask = masked ? char(0x80) : char(0);
    if (length < 126) {
        out.append(char(mask | char(length)));
    } else if (length <= 0xffff) {
        out.append(char(mask | 126)).append(char(length >> 8)).append(char(length & 0xff));
    } else {
        out.append(char(mask | 127));
        for (int shift = 56; shift >= 0; shift -= 8)
            out.append(char((length >> shift) & 0xff));
    }
    return masked ? out.append("\x01\x02\x03\x04", 4) : out;
}

// The payload is filler; only the declared length has to match the bytes that follow.
QByteArray frame(quint8 first, quint64 length)
{
    return head(first, length).append(QByteArray(int(length), 'p'));
}

// The upgrade head and the frames after it, whole and in pieces of 1 and 7
// bytes: a head split over pieces is read the same.
const QByteArray kUpgrade = "GET / HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\n\r\n";
// 1 << 30 is larger than any input here, so the first size feeds everything in one take.
const int kPieces[] = { 1 << 30, 1, 7 };

// Feeds input in pieces of the given size; false once the guard refuses.
bool feed(WebSocketFrameGuard& guard, const QByteArray& input, int piece)
{
    bool taken = true;
    // Stops at the first refusal; qMin trims the last piece to what remains.
    for (int at = 0; at < input.size() && taken; at += piece)
        taken = guard.take(input.constData() + at, qMin(piece, input.size() - at));
    return taken;
}

TEST(WebSocketFrameGuard, RefusesFromTheHeadOfAFrameOrMessageOverTheCap)
{
    struct Case {
        const char* name;
        QByteArray frames; // after the upgrade head
        bool taken;
    };
    // The ping inside the fragments does not count toward the message: 600 + 400 reaches the cap
    // of 1000, while 600 + 401 passes it. Two finished 600-byte messages are each under the cap.
    // In the last case, the 10 declared payload bytes are the start of a huge head and must be
    // skipped, not parsed.
    const std::vector<Case> cases {
        { "small frames", frame(0x81, 5) + frame(0x82, 0) + frame(0x89, 125), true },
        { "16-bit length at the cap", frame(0x82, kCap), true },
        { "16-bit length over the cap, head only", head(0x82, kCap + 1), false },
        { "64-bit length, head only", head(0x82, 100000000), false },
        { "64-bit length with the top bit set", head(0x82, quint64(1) << 63), false },
        { "unmasked (the WebSocket layer judges it)", head(0x81, 3, false) + "abc", true },
        { "fragments up to the cap", frame(0x01, 600) + frame(0x89, 10) + frame(0x80, 400), true },
        { "fragments over the cap", frame(0x01, 600) + head(0x80, 401), false },
        { "a new message after a finished one", frame(0x81, 600) + frame(0x81, 600), true },
        { "payload bytes that look like a head are skipped",
            head(0x81, 10) + head(0x82, 100000000).left(10) + frame(0x81, 1), true },
    };
    for (const Case& c : cases) {
        for (const int piece : kPieces) {
            WebSocketFrameGuard guard(kCap);
            // Each case runs whole, then in 1-byte pieces, then in 7-byte pieces.
            EXPECT_EQ(feed(guard, kUpgrade + c.frames, piece), c.taken) << c.name << ", pieces of " << piece;
            if (!c.taken) {
                // Once a guard has refused, it refuses all further input.
                EXPECT_FALSE(guard.take("x", 1)) << c.name << ": refused stays refused";
            }
        }
    }
}

TEST(WebSocketFrameGuard, CountsTheBytesSinceTheLastWholeMessage)
{
    struct Case {
        const char* name;
        QByteArray frames; // after the upgrade head
        quint64 incomplete;
    };
    const QByteArray text = frame(0x81, 300);
    // Heads of payloads under 126 bytes take 6 bytes (2 plus the mask key), and text takes 308.
    // The unfinished message counts three heads and 10 + 5 + 10 payload bytes, which is 43.
    const std::vector<Case> cases {
        { "whole messages", text + frame(0x82, 0) + frame(0x89, 5), 0 },
        { "a head cut short", text + head(0x81, 300).left(3), 3 },
        { "a payload cut short", text + text.left(text.size() - 1), quint64(text.size() - 1) },
        { "a message without its last fragment, a ping inside", frame(0x01, 10) + frame(0x89, 5) + frame(0x00, 10),
            quint64(3 * 6 + 25) },
        { "its last fragment", frame(0x01, 10) + frame(0x89, 5) + frame(0x80, 10), 0 },
        { "an empty first fragment", frame(0x01, 0), 6 },
    };
    for (const Case& c : cases) {
        for (const int piece : kPieces) {
            WebSocketFrameGuard guard(kCap);
            ASSERT_TRUE(feed(guard, kUpgrade + c.frames, piece)) << c.name;
            EXPECT_EQ(guard.incompleteBytes(), c.incomplete) << c.name << ", pieces of " << piece;
        }
    }
    // One byte short of the upgrade head's end, the guard is still reading the head, so nothing is
    // counted as frame bytes.
    WebSocketFrameGuard guard(kCap);
    EXPECT_TRUE(guard.take(kUpgrade.constData(), kUpgrade.size() - 1));
    EXPECT_EQ(guard.incompleteBytes(), 0U) << "the upgrade head is the listener's to wait for";
}

TEST(WebSocketFrameGuard, TheUpgradeHeadIsNotReadAsFrames)
{
    // The head's bytes would declare a huge frame if read as one.
    WebSocketFrameGuard guard(kCap);
    // The head ends only at the blank line, which the next two takes complete one byte at a time.
    // So the guard has to find the terminator across separate takes.
    const QByteArray line = "GET /\x7f\x7f HTTP/1.1\r\n";
    EXPECT_TRUE(guard.take(line.constData(), line.size()));
    EXPECT_TRUE(guard.take("\r", 1));
    EXPECT_TRUE(guard.take("\n", 1));
    const QByteArray over = head(0x82, kCap + 1);
    EXPECT_FALSE(guard.take(over.constData(), over.size()));
    // The length declared by the refused frame, 1001 here.
    EXPECT_EQ(guard.refusedLength(), kCap + 1);
}

} // namespace
