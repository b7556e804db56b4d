/*
 * Implements every physical-layer call as a no-op that only traces its entry: init succeeds, frame
 * ids are always 0 and every write is refused, so nothing ever reaches a bus.
 */
#include "DummyPhysicalLayer.h"

#include "HostLinkLogging.h"

// Fixes the logger and module name, so each method passes only its signature and detail.
#define DUMMY_TRACE_ENTER(signature, detail)                                                  \
    HOSTLINK_TRACE_ENTER(hostlink::physicalLayerLogger(), signature, "HostLinkPhysicalLayer", \
                         detail)

DummyPhysicalLayer::DummyPhysicalLayer(const Properties& properties)
    : HostLinkPhysicalLayer(properties) {}

bool DummyPhysicalLayer::init() {
    DUMMY_TRACE_ENTER("virtual bool DummyPhysicalLayer::init()", "");
    return true;
}

void DummyPhysicalLayer::shutdown() {
    DUMMY_TRACE_ENTER("virtual void DummyPhysicalLayer::shutdown()", "");
}

int DummyPhysicalLayer::nextFrameId() {
    DUMMY_TRACE_ENTER("virtual int DummyPhysicalLayer::nextFrameId()", "");
    return 0;
}

WriteDataResponse DummyPhysicalLayer::writeData(const ByteArray& packet) {
    DUMMY_TRACE_ENTER("virtual WriteDataResponse DummyPhysicalLayer::writeData(const ByteArray&)",
                      packet.size());
    return WriteDataRefused;
}
