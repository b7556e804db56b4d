// Whole messages over a physical layer: outgoing messages are cut into the packets of a
// message frame and sent one by one (refused packets are retried); incoming message
// packets are reassembled per frame id and each complete message goes to the observers.
#ifndef TETHRA_HOSTLINKTRANSPORTLAYER_H
#define TETHRA_HOSTLINKTRANSPORTLAYER_H

#include <functional>
#include <list>
#include <map>
#include <mutex>

#include "ByteArray.h"
#include "HostLinkFrame.h"
#include "HostLinkPhysicalLayer.h"
#include "TethraExport.h"

class TETHRA_EXPORT HostLinkTransportLayer {
public:
    // Registers with the layer for incoming packets.  The layer is used, never owned: it
    // must stop delivering (shutdown() or destruction) before this transport is destroyed.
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

private:
    // A frame being reassembled.  A legal frame has at most 256 packets, so one that
    // gets more without a last packet is dropped rather than grown without bound.
    struct PendingFrame {
        HostLinkFrame frame;
        unsigned int packets = 0;
    };

    HostLinkPhysicalLayer* m_layer;
    std::map<int, PendingFrame> m_frames;  // guarded by m_mutex
    std::list<std::function<void(ByteArray)>> m_observers;
    std::mutex m_mutex;
};

#endif
