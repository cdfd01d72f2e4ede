// What the DMX port reads of olad's RPC protocol itself, before libola
// sees a byte of it: where one message ends, and whether it is an answer at
// all. libola's own reader takes whatever the socket holds on trust: a
// header of another protocol leaves it waiting on bytes that it never
// reads, which spins the thread that polls the socket, and an answer to a
// request never made is dropped without a word. Nothing here talks to olad,
// so every rule can be tested as a table.
//
// A message is a 32-bit header in the machine's byte order, the protocol's
// version in its top four bits and the length of what follows in the rest,
// then an RpcMessage in protobuf's wire format: type (1), id (2), the
// method's name (3) and the call's own message (4).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

inline constexpr unsigned OladRpcVersion = 1;
inline constexpr std::size_t OladRpcHeaderSize = 4;
// libola refuses a longer message itself; olad's longest answers, the
// device list of a machine full of interfaces, are a few kilobytes.
inline constexpr std::size_t OladRpcLongestMessage = 1 << 20;

// RpcMessage's types that the link sends or takes.
enum class RpcType : std::uint32_t {
    Request = 1,
    Response = 2,
    ResponseCancel = 3,
    ResponseFailed = 4,
    ResponseNotImplemented = 5,
};

// Whether a message of that type answers a request.
bool isRpcAnswer(std::uint32_t type);

struct RpcFrame {
    enum Status { Incomplete, Complete, Nonsense };
    Status status = Incomplete;
    std::size_t size = 0;    // Complete: the header and the message, in bytes
    std::uint32_t type = 0;  // Complete: the RpcMessage's type
    std::uint32_t id = 0;    // Complete: its id (0 when it has none)
    std::string nonsense;    // Nonsense: what is wrong, for the message
};

// The message that cancels the request id, as olad would send it: libola
// frees what it keeps for a request only once it is answered.
std::string rpcCancel(std::uint32_t id);

// The first message at the start of bytes: complete, not all there yet, or
// something that olad's RPC cannot be (another protocol's header, a
// length that no message has, a body that is not an RpcMessage).
RpcFrame readRpcFrame(std::string_view bytes);
