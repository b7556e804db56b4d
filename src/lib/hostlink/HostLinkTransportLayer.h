// Whole messages over a physical layer: outgoing messages are cut into the packets of a
// message frame and sent one by one (refused packets are retried); incoming message
// packets are reassembled per frame id and each complete message goes to the observers.
//
// Unfinished incoming frames are bounded, so a peer that opens frames and never finishes
// them cannot make the transport hold more than a few tens of megabytes:
//  - one frame id takes at most 256 packets (the packet id is one byte); more without a
//    last packet drops that frame;
//  - at most kMaxUnfinishedFrames (16) frame ids are open at once; a packet opening
//    another drops the oldest unfinished frame (by when it was opened);
//  - unfinished frames hold at most kMaxUnfinishedBytes (40 MiB, 41943040 bytes) of
//    storage after each packet; past that the oldest of the other unfinished frames are
//    dropped.  The largest message (256 packets of 65535 bytes, 16774400 message bytes)
//    takes 17001949 bytes of storage, so two of them always fit side by side.  The frame
//    receiving the packet is never dropped for size: one frame alone fits.
// Each drop is logged at ERROR level with its reason.
#ifndef TETHRA_HOSTLINKTRANSPORTLAYER_H
#define TETHRA_HOSTLINKTRANSPORTLAYER_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <mutex>
#include <string>

#include "ByteArray.h"
#include "HostLinkFrame.h"
#include "HostLinkPhysicalLayer.h"
#include "TethraExport.h"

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
    // Sends one message; true when every packet was accepted.  maxPacketSize <= 0 uses the
    // layer's maximum.  Blocks while the layer waits for each acknowledgement.
    virtual bool writeMessage(const ByteArray& message, int maxPacketSize);

    // Observers get every complete incoming message, on the layer's receiving thread.
    // Register them before initTransportLayer(); they are never removed.  An observer must
    // not send through the same layer from inside the call.
    void addMessageReceivedObserver(std::function<void(ByteArray)> observer);

    // Entry point for each packet the layer received.
    void on_data_received(const ByteArray& packet);

    static constexpr std::size_t kMaxUnfinishedFrames = 16;
    static constexpr std::size_t kMaxUnfinishedBytes = std::size_t{40} << 20;
    // Storage held by the unfinished frames now.
    std::size_t unfinishedBytes() const;

private:
    // A frame being reassembled.  A legal frame has at most 256 packets, so one that
    // gets more without a last packet is dropped rather than grown without bound.
    struct PendingFrame {
        HostLinkFrame frame;
        unsigned int packets = 0;
        std::uint64_t opened = 0;  // order of opening, to find the oldest
        std::size_t held = 0;      // frame.heldBytes() as last counted in m_heldBytes
    };

    // Adds a message packet to its frame; true with the message when that completed it.
    bool takeMessage(int id, const ByteArray& packet, bool verbose, ByteArray* message);
    // Drops the oldest unfinished frame other than `keep`; false when there is none.
    // Call with m_mutex held.
    bool dropOldest(int keep, const std::string& reason);

    HostLinkPhysicalLayer* m_layer;
    HostLinkPhysicalLayer::ObserverHandle m_layerObserver;
    std::map<int, PendingFrame> m_frames;  // guarded by m_mutex, as are the next two
    std::uint64_t m_nextOpened = 0;
    std::size_t m_heldBytes = 0;  // sum of held over m_frames
    std::list<std::function<void(ByteArray)>> m_observers;
    mutable std::mutex m_mutex;
};

#endif
