/*
 * Builds an Spi device from DevicePath and SpiParam for SyncSerialLayer; the layer keeps it only
 * if its init succeeds, and otherwise every bus operation fails.
 */
#include "SpiPhysicalLayer.h"

#include <memory>

#include "HostLinkLogging.h"
#include "SerialDevice.h"

SpiPhysicalLayer::SpiPhysicalLayer(const Properties& properties) : SyncSerialLayer(properties) {
    if (!devicePath().empty() && gpio() >= 0 && properties.contains(SpiParam)) {
        adoptDevice(std::make_unique<Spi>(devicePath(), properties.getInt(SpiParam), 0));
    } else {
        LOG4CPLUS_ERROR(hostlink::physicalLayerLogger(), "Some of SPI attributes not defined");
    }
}

SpiPhysicalLayer::~SpiPhysicalLayer() { shutdown(); }
