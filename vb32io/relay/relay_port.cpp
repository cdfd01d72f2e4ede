#include "vb32io/relay/relay_port.h"

#include "vb32io/relay/relay_faults.h"

#include <atomic>
#include <semaphore>
#include <system_error>
#include <thread>

namespace {

constexpr int NoValue = -1;

} // namespace

// What the port's thread works with; shared with the port, so that a
// thread still in a transfer when the port ends past its bound finds it
// all there.
struct RelayPort::Sender {
    Sender(RelayBoard board, std::unique_ptr<RelayBoardLink> link, RootWay root)
        : board(std::move(board)), link(std::move(link)), root(root)
    {
    }

    void run()
    {
        start();
        for (;;) {
            wake.acquire();
            if (const int value = latest.exchange(NoValue); value != NoValue && !faulted.load())
                send(static_cast<std::uint8_t>(value));
            if (ending.load() && latest.load() == NoValue)
                break;
        }
        done.release();
    }

    // Here rather than at the first write, which so waits for no transfer.
    void start()
    {
        if (const std::string reason = startRelayBoard(board.kind, *link); !reason.empty()) {
            fail(goneSoon() ? relayGoneMessage(board)
                            : relayFailureMessage(board, "put the board in bit-bang mode", reason, root));
            return;
        }
        states = relayBoardStates(board.kind, *link);
    }

    void send(std::uint8_t value)
    {
        const std::uint8_t wanted = value & relayMask(board.relays);
        for (const RelayTransfer &transfer : relayTransfers(board.kind, board.relays, states, wanted)) {
            // Once the end has stopped waiting, the board is left as it is.
            if (abandoned.load())
                return;
            if (const std::string reason = sendRelayTransfer(board.kind, *link, transfer); !reason.empty()) {
                fail(goneSoon() ? relayGoneMessage(board)
                                : relayFailureMessage(board, "switch the relays", reason, root));
                return;
            }
            // Each command stands on its own: the state follows it.
            states = transferredState(transfer);
        }
        states = wanted;
    }

    // Whether the board is gone, or goes within RelayGoneBound: a transfer
    // fails as the cable is pulled, a moment before usbcore takes the
    // board away.
    bool goneSoon()
    {
        const auto deadline = std::chrono::steady_clock::now() + RelayGoneBound;
        while (link->present()) {
            if (std::chrono::steady_clock::now() >= deadline)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return true;
    }

    std::uint8_t transferredState(const RelayTransfer &transfer) const
    {
        std::uint8_t now = states.value_or(0);
        if (board.kind == RelayKind::Ftdi)
            return transfer.bytes[0];
        const std::uint8_t relay = transfer.bytes[1];
        const std::uint8_t bit = relay >= 1 && relay <= DataBitCount ? 1u << (relay - 1) : 0;
        switch (transfer.bytes[0]) {
        case HidRelayOn:
            return now | bit;
        case HidRelayOff:
            return now & ~bit;
        case HidAllOn:
            return relayMask(board.relays);
        default:
            return 0;
        }
    }

    void fail(const std::string &message)
    {
        if (faulted.load())
            return;
        error = message;
        faulted.store(true, std::memory_order_release);
    }

    void handOver(short value)
    {
        latest.store(static_cast<std::uint8_t>(value));
        wake.release();
    }

    const char *fault() const { return faulted.load(std::memory_order_acquire) ? error.c_str() : nullptr; }

    // The thread's own.
    const RelayBoard board;
    const std::unique_ptr<RelayBoardLink> link;
    // Found on the writing thread: the user database's first lookup is no
    // work for the moment of a fault.
    const RootWay root;
    std::optional<std::uint8_t> states; // the relays as last switched; null: not known

    // Shared with the writing thread, which never waits on them.
    std::atomic<int> latest{NoValue}; // the value handed over and not yet sent
    std::atomic<bool> ending{false};
    std::atomic<bool> abandoned{false}; // the end waited no longer
    std::counting_semaphore<> wake{0};
    std::binary_semaphore done{0};
    std::atomic<bool> faulted{false};
    std::string error; // set before faulted, and never again
    std::thread thread;
};

RelayPort::RelayPort(std::unique_ptr<RelayDevices> devices, RelayEnvironment environment)
    : m_devices(std::move(devices)), m_environment(environment)
{
}

RelayPort::~RelayPort()
{
    if (!m_sender || !m_sender->thread.joinable())
        return;
    m_sender->ending.store(true);
    m_sender->wake.release();
    // A board that does not answer must not keep the program from ending:
    // past the bound the thread is left to the end of the process.
    if (m_sender->done.try_acquire_for(RelayEndBound)) {
        m_sender->thread.join();
    } else {
        m_sender->abandoned.store(true);
        m_sender->thread.detach();
    }
}

void RelayPort::write(short address, short value)
{
    if (!m_fault.forLamps(static_cast<unsigned short>(address), "relay"))
        return;
    if (!m_sender && !open())
        return;
    if (const char *fault = m_sender->fault()) {
        m_fault.set(fault);
        return;
    }
    m_sender->handOver(value);
}

// Reads the configuration, chooses the board and opens it; on any failure
// m_fault says why and nothing is sent.
bool RelayPort::open()
{
    const ConfigSource source
        = relayConfigSource(m_environment.config, m_environment.xdgConfigHome, m_environment.home);
    const ConfigText read = readConfigText(source, m_environment.config);
    std::optional<RelayWish> wish;
    if (!read.absent) {
        if (!read.text) {
            m_fault.set(read.error + ". " + relayConfigHowTo());
            return false;
        }
        const RelayConfigReading reading = readRelayConfig(*read.text, source);
        if (!reading.error.empty()) {
            m_fault.set(reading.error);
            return false;
        }
        wish = reading.wish;
    }
    const RelayChoice choice = chooseRelayBoard(m_devices->boards(), wish, source);
    if (!choice.board) {
        m_fault.set(choice.error);
        return false;
    }
    const RelayBoard &board = *choice.board;
    std::string fault;
    std::unique_ptr<RelayBoardLink> link = m_devices->open(board, fault);
    if (!link) {
        m_fault.set(fault);
        return false;
    }
    if (!wish)
        noteOnStderr(onlyBoardNote(board, source));
    if (const std::string note = missingRelaysNote(board); !note.empty())
        noteOnStderr(note);
    auto sender = std::make_shared<Sender>(board, std::move(link), rootWay());
    try {
        sender->thread = std::thread([sender] { sender->run(); });
    } catch (const std::system_error &error) {
        m_fault.set(relayThreadFailureMessage(error.code().message()));
        return false;
    }
    m_sender = std::move(sender);
    return true;
}
