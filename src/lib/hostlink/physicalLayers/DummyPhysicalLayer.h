// A physical layer connected to nothing: it accepts every call and refuses every packet.
#ifndef TETHRA_DUMMYPHYSICALLAYER_H
#define TETHRA_DUMMYPHYSICALLAYER_H

#include "HostLinkPhysicalLayer.h"

class TETHRA_EXPORT DummyPhysicalLayer : public HostLinkPhysicalLayer {
public:
    explicit DummyPhysicalLayer(const Properties& properties);

    bool init() override;                                    // true
    void shutdown() override;                                // nothing to stop
    int nextFrameId() override;                              // always 0
    WriteDataResponse writeData(const ByteArray&) override;  // always WriteDataRefused
};

#endif
