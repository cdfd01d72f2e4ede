// OLA's RPC as olad's side writes it, for the DMX tests: protobuf's wire
// format as far as they need it, and the message's header (its version in
// the top four bits, the length below, in the machine's byte order).
// Written here by hand, not with the library's own reader, so that a fault
// there cannot hide in the tests.
#pragma once

#include <QByteArray>

inline QByteArray varint(quint64 value)
{
    QByteArray out;
    for (; value >= 0x80; value >>= 7)
        out += char(value & 0x7f | 0x80);
    return out + char(value);
}

inline QByteArray number(int field, quint64 value)
{
    return varint(quint64(field) << 3) + varint(value);
}

inline QByteArray bytes(int field, const QByteArray &value)
{
    return varint(quint64(field) << 3 | 2) + varint(value.size()) + value;
}

// A message's header (version, length), then body; length -1 is the body's.
inline QByteArray framed(const QByteArray &body, quint32 version = 1, qint64 length = -1)
{
    const quint32 header = version << 28 | quint32(length < 0 ? body.size() : length);
    return QByteArray(reinterpret_cast<const char *>(&header), sizeof header) + body;
}
