#include "vb32io/dmx/olad_rpc.h"

#include <cstring>
#include <optional>

namespace {

// The shortest RpcMessage: its type, a key and a value of one byte each.
constexpr std::size_t ShortestMessage = 2;

// protobuf's wire types.
enum WireType : std::uint64_t { Varint = 0, Fixed64 = 1, Bytes = 2, Fixed32 = 5 };

// Reads protobuf's wire format from a message known to be whole.
class WireReader {
public:
    explicit WireReader(std::string_view bytes) : m_bytes(bytes) {}

    bool atEnd() const { return m_at == m_bytes.size(); }

    std::optional<std::uint64_t> varint()
    {
        std::uint64_t value = 0;
        for (int shift = 0; shift < 64 && m_at < m_bytes.size(); shift += 7) {
            const auto byte = static_cast<std::uint8_t>(m_bytes[m_at++]);
            value |= std::uint64_t{byte & 0x7fu} << shift;
            if (!(byte & 0x80u))
                return value;
        }
        return std::nullopt;
    }

    bool skip(std::uint64_t count)
    {
        if (count > m_bytes.size() - m_at)
            return false;
        m_at += count;
        return true;
    }

private:
    std::string_view m_bytes;
    std::size_t m_at = 0;
};

// The RpcMessage's type and id, or nothing when the body is not one.
std::optional<RpcFrame> readRpcMessage(std::string_view body)
{
    WireReader reader(body);
    std::optional<std::uint64_t> type;
    std::uint64_t id = 0;
    while (!reader.atEnd()) {
        const std::optional<std::uint64_t> key = reader.varint();
        if (!key || (*key >> 3) == 0)
            return std::nullopt;
        const std::uint64_t field = *key >> 3, wire = *key & 7;
        if ((field == 1 || field == 2) && wire != Varint)
            return std::nullopt;
        if ((field == 3 || field == 4) && wire != Bytes)
            return std::nullopt;
        bool read = false;
        switch (wire) {
        case Varint:
            if (const std::optional<std::uint64_t> value = reader.varint()) {
                read = true;
                if (field == 1)
                    type = *value;
                else if (field == 2)
                    id = *value;
            }
            break;
        case Fixed64:
            read = reader.skip(8);
            break;
        case Fixed32:
            read = reader.skip(4);
            break;
        case Bytes:
            if (const std::optional<std::uint64_t> length = reader.varint())
                read = reader.skip(*length);
            break;
        default: // groups, long gone from protobuf, and no wire type at all
            break;
        }
        if (!read)
            return std::nullopt;
    }
    if (!type || *type > UINT32_MAX || id > UINT32_MAX)
        return std::nullopt;
    RpcFrame frame;
    frame.status = RpcFrame::Complete;
    frame.type = static_cast<std::uint32_t>(*type);
    frame.id = static_cast<std::uint32_t>(id);
    return frame;
}

RpcFrame nonsense(std::string what)
{
    RpcFrame frame;
    frame.status = RpcFrame::Nonsense;
    frame.nonsense = std::move(what);
    return frame;
}

void appendVarint(std::string &out, std::uint64_t value)
{
    for (; value >= 0x80; value >>= 7)
        out += static_cast<char>((value & 0x7f) | 0x80);
    out += static_cast<char>(value);
}

} // namespace

std::string rpcCancel(std::uint32_t id)
{
    std::string body;
    appendVarint(body, 1 << 3 | Varint);
    appendVarint(body, static_cast<std::uint32_t>(RpcType::ResponseCancel));
    appendVarint(body, 2 << 3 | Varint);
    appendVarint(body, id);
    const std::uint32_t header = OladRpcVersion << 28 | static_cast<std::uint32_t>(body.size());
    return std::string(reinterpret_cast<const char *>(&header), sizeof header) + body;
}

bool isRpcAnswer(std::uint32_t type)
{
    return type >= static_cast<std::uint32_t>(RpcType::Response)
           && type <= static_cast<std::uint32_t>(RpcType::ResponseNotImplemented);
}

RpcFrame readRpcFrame(std::string_view bytes)
{
    if (bytes.size() < OladRpcHeaderSize)
        return {};
    std::uint32_t header = 0;
    std::memcpy(&header, bytes.data(), sizeof header);
    const unsigned version = header >> 28;
    const std::size_t length = header & 0x0fffffffu;
    if (version != OladRpcVersion)
        return nonsense("not OLA's RPC: a header of version " + std::to_string(version));
    if (length < ShortestMessage || length > OladRpcLongestMessage)
        return nonsense("a message of " + std::to_string(length) + " bytes");
    if (bytes.size() - OladRpcHeaderSize < length)
        return {};
    std::optional<RpcFrame> frame = readRpcMessage(bytes.substr(OladRpcHeaderSize, length));
    if (!frame)
        return nonsense("not an RPC message");
    frame->size = OladRpcHeaderSize + length;
    return *frame;
}
