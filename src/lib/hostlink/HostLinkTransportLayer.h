// Whole messages over a physical layer: outgoing messages are cut into the packets of a
// message frame and sent one by one (refused packets are retried); incoming message
// packets are reassembled per frame id with a HostLinkFrameAssembler, within its bounds
// (16 unfinished frames, 40 MiB), and each complete message goes to the observers. Each
// frame the assembler drops is logged at ERROR level with its reason.
#ifndef TETHRA_HOSTLINKTRANSPORTLAYER_H
#define TETHRA_HOSTLINKTRANSPORTLAYER_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <mutex>

#include "ByteArray.h"
#include "HostLinkFrameAssembler.h"
#include "HostLinkPhysicalLayer.h"
#include "TethraExport.h"

// How sending a message ended.
struct HostLinkSendResult {
    enum Outcome {
        Acknowledged,  // every packet was acknowledged (an empty message sends none)
        Refused,       // the peer refused a packet: negatively acknowledged on every attempt,
                       // or at once with both acknowledgement bits set (answer tells which)
        NoAnswer,      // a packet got no usable answer: none in time, not a response frame,
                       // or a device that could not be used (the layer answered
                       // WriteDataFailed)
        NotFramed,     // nothing was sent: the message does not fit in the packets of a
                       // frame at the maximum packet size
    };

    Outcome outcome = Acknowledged;
    // Attempts made at the packet that ended the message: 4 when a packet was negatively
    // acknowledged every time; 0 when nothing was sent.
    int attempts = 0;
    // The layer's answer to the last attempt; WriteDataOk when nothing was sent.
    WriteDataResponse answer = WriteDataOk;

    bool ok() const { return outcome == Acknowledged; }
};

class TETHRA_EXPORT HostLinkTransportLayer {
public:
    // Registers with the layer for incoming packets, and removes itself again when
    // destroyed (waiting for a delivery in progress), so the layer, used and never owned,
    // may be destroyed before or after it.
    explicit HostLinkTransportLayer(HostLinkPhysicalLayer* layer);
    virtual ~HostLinkTransportLayer();

    HostLinkTransportLayer(const HostLinkTransportLayer&) = delete;
    HostLinkTransportLayer& operator=(const HostLinkTransportLayer&) = delete;

    // Starts the physical layer (and its receiving threads).
    virtual void initTransportLayer();
    virtual void shutdown();
    // Sends one message and says how that ended. maxPacketSize <= 0 uses the layer's
    // maximum. Blocks while the layer waits for each acknowledgement; a negatively
    // acknowledged packet is sent again after 10 ms, up to kMaxAttempts attempts in all.
    HostLinkSendResult sendMessage(const ByteArray& message, int maxPacketSize);
    // sendMessage(), answering only whether every packet was acknowledged.
    virtual bool writeMessage(const ByteArray& message, int maxPacketSize);
    static constexpr int kMaxAttempts = 4;

    // Observers get every complete incoming message, on the layer's receiving thread.
    // Register them before initTransportLayer(); they are never removed.  An observer must
    // not send through the same layer from inside the call.
    void addMessageReceivedObserver(std::function<void(ByteArray)> observer);

    static constexpr std::size_t kMaxUnfinishedFrames =
        HostLinkFrameAssembler::kMaxUnfinishedFrames;
    static constexpr std::size_t kMaxUnfinishedBytes = HostLinkFrameAssembler::kMaxUnfinishedBytes;
    // Storage held by the unfinished frames now.
    std::size_t unfinishedBytes() const;

private:
    // Each packet the layer received.
    void onLayerPacket(const ByteArray& packet);
    // Adds a message packet to its frame; true with the message when that completed it.
    bool takeMessage(int id, const ByteArray& packet, bool verbose, ByteArray* message);

    HostLinkPhysicalLayer* m_layer;
    HostLinkPhysicalLayer::ObserverHandle m_layerObserver;
    HostLinkFrameAssembler m_assembler;  // guarded by m_mutex
    std::list<std::function<void(ByteArray)>> m_observers;
    mutable std::mutex m_mutex;
};

#endif
