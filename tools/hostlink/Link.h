// The hostlink tool's link to the host processor: the physical layer chosen on the command
// line and a transport over it, started, plus the inbox in which received messages wait
// for the main thread.
#ifndef HOSTLINK_TOOL_LINK_H
#define HOSTLINK_TOOL_LINK_H

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "ByteArray.h"
#include "HostLinkMessage.h"
#include "HostLinkTransportLayer.h"
#include "LayerSetup.h"
#include "Options.h"
#include "Pcapng.h"

namespace hostlinktool {

// The message's name for the user ("SetStateMessage"), or "message".
std::string messageName(MessageId id);
// The printer's one-line text of a message.
std::string dump(const ByteArray& message);

// Messages from the receiving thread, handed to the main thread in arrival order.
class Inbox {
public:
    void push(ByteArray message);
    // False when nothing came before the deadline.
    bool pop(std::chrono::steady_clock::time_point deadline, ByteArray* message);

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::deque<ByteArray> m_messages;
};

// The physical layer and the transport over it, started; the observer gets every message
// received. The constructor fails with a usage error for missing layer options and with a
// failure when the device cannot be used.
class Link {
public:
    Link(const Options& options, std::function<void(ByteArray)> observer);
    // The transport goes first (members are destroyed in reverse), taking its observer off
    // the layer, which may still be receiving.
    ~Link();

    Link(const Link&) = delete;
    Link& operator=(const Link&) = delete;

    // Sends the message; on failure, says in words how it ended.
    void send(const ByteArray& message);

private:
    const Options& m_options;
    std::unique_ptr<hostlinkcapture::PcapngWriter> m_capture;  // outlives the layer it taps
    std::unique_ptr<HostLinkPhysicalLayer> m_layer;
    std::unique_ptr<HostLinkTransportLayer> m_transport;
};

}  // namespace hostlinktool

#endif
