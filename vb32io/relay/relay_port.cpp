#include "vb32io/relay/relay_port.h"

#include "vb32io/relay/relay_faults.h"

#include <atomic>
#include <semaphore>
#include <system_error>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;

constexpr int NoValue = -1;

} // namespace

// What the port's thread works with; shared with the port, so that a
// thread still in a call when the port ends past its bound finds it all
// there.
struct RelayPort::Sender {
    Sender(std::shared_ptr<RelayDevices> devices, RelayBoard board, RootWay root)
        : devices(std::move(devices)), board(std::move(board)), root(root)
    {
    }

    void run()
    {
        if (prepare())
            for (;;) {
                wake.acquire();
                if (const int value = latest.exchange(NoValue); value != NoValue && !faulted.load())
                    send(static_cast<std::uint8_t>(value));
                if (ending.load() && latest.load() == NoValue)
                    break;
            }
        // Closed here rather than by the port: a serial port's close waits
        // for what the board has not taken, and a thread the end has left
        // is the one that waits.
        link.reset();
        done.release();
    }

    // Opens and readies the board, here rather than at the first write,
    // which waits for it only so long.
    bool prepare()
    {
        std::string fault;
        link = devices->open(board, fault);
        if (!link) {
            fail(fault);
        } else if (const RelayStart start = startRelayBoard(board, *link); start.fault) {
            failed(start.what, start.fault);
        } else {
            if (!start.note.empty())
                noteOnStderr(start.note);
            if (const std::string note = missingRelaysNote(board); !note.empty())
                noteOnStderr(note);
        }
        ready.release();
        return !faulted.load();
    }

    void send(std::uint8_t value)
    {
        const std::uint8_t wanted = value & relayMask(board.relays);
        const std::vector<RelayTransfer> transfers = relayTransfers(board, states, wanted);
        // At the end, a value the board cannot take within the end's bound
        // at its last pace is not begun: the relays keep the one before.
        const auto pace = lastTransfer * static_cast<Clock::rep>(transfers.size());
        if (ending.load() && Clock::now() + pace > Clock::time_point(Clock::duration(endBy.load())))
            return;
        for (const RelayTransfer &transfer : transfers) {
            // Once the end has stopped waiting, the board is left as it is.
            if (abandoned.load())
                return;
            const auto began = Clock::now();
            if (const RelayFault fault = sendRelayTransfer(board, *link, transfer)) {
                failed("switch the relays", fault);
                return;
            }
            lastTransfer = Clock::now() - began;
        }
        states = wanted;
    }

    // A call that failed: the board gone, or the board's or the library's
    // failure. A serial port hangs up as its device goes, which is then
    // the library's failure: a board's own doing needs no watch.
    void failed(const std::string &what, const RelayFault &fault)
    {
        if (fault.fromBoard ? !link->present() : goneSoon())
            fail(relayGoneMessage(board));
        else if (fault.fromBoard)
            fail(relayAnswerMessage(board, what, fault.reason));
        else
            fail(relayFailureMessage(board, what, fault.reason, root));
    }

    // Whether the board is gone, or goes within RelayGoneBound: a transfer
    // fails as the cable is pulled, a moment before usbcore takes the
    // board away.
    bool goneSoon()
    {
        const auto deadline = Clock::now() + RelayGoneBound;
        while (link->present()) {
            if (Clock::now() >= deadline)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return true;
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
    const std::shared_ptr<RelayDevices> devices;
    RelayBoard board; // its relays as the board tells them at the start
    // Found on the writing thread: the user database's first lookup is no
    // work for the moment of a fault.
    const RootWay root;
    std::unique_ptr<RelayBoardLink> link;
    std::optional<std::uint8_t> states; // the relays as last switched; null: not known
    Clock::duration lastTransfer{};     // how long the last command took

    // Shared with the writing thread, which never waits on them but at the
    // first write.
    std::atomic<int> latest{NoValue}; // the value handed over and not yet sent
    std::atomic<bool> ending{false};
    std::atomic<Clock::rep> endBy{0};   // the end's deadline, set before ending
    std::atomic<bool> abandoned{false}; // the end waited no longer
    std::counting_semaphore<> wake{0};
    std::binary_semaphore ready{0}; // the board open and readied, or failed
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
    const auto deadline = Clock::now() + RelayEndBound;
    m_sender->endBy.store(deadline.time_since_epoch().count());
    m_sender->ending.store(true);
    m_sender->wake.release();
    // A board that does not answer must not keep the program from ending:
    // past the bound the thread is left to the end of the process.
    if (m_sender->done.try_acquire_until(deadline)) {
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

// Reads the configuration, chooses the board and has the port's thread
// open it; on any failure seen by then m_fault says why and nothing is
// sent.
bool RelayPort::open()
{
    const auto deadline = Clock::now() + RelayFirstWriteBound;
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
    const bool modbus = wish && wish->modbus != 0;
    const RelayChoice choice
        = chooseRelayBoard(modbus ? m_devices->serialAdapters() : m_devices->boards(), wish, source);
    if (!choice.board) {
        m_fault.set(choice.error);
        return false;
    }
    if (!wish || (wish->serial.empty() && wish->path.empty()))
        noteOnStderr(onlyBoardNote(*choice.board, source));
    auto sender = std::make_shared<Sender>(m_devices, *choice.board, rootWay());
    try {
        sender->thread = std::thread([sender] { sender->run(); });
    } catch (const std::system_error &error) {
        m_fault.set(relayThreadFailureMessage(error.code().message()));
        return false;
    }
    m_sender = std::move(sender);
    (void)m_sender->ready.try_acquire_until(deadline);
    return true;
}
