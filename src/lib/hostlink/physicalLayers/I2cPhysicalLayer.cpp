/*
 * Builds an I2c device from DevicePath and I2cSlaveAddress and hands it to SyncSerialLayer, which
 * keeps it only if its init succeeds.
 */
#include "I2cPhysicalLayer.h"

#include <memory>

#include "HostLinkLogging.h"
#include "SerialDevice.h"

I2cPhysicalLayer::I2cPhysicalLayer(const Properties& properties) : SyncSerialLayer(properties) {
    // With a property missing or a negative gpio, no device is adopted and later bus operations
    // fail.
    if (!devicePath().empty() && gpio() >= 0 && properties.contains(I2cSlaveAddress)) {
        const int address = properties.getInt(I2cSlaveAddress);
        auto device = std::make_unique<I2c>(devicePath(), address);
        LOG4CPLUS_DEBUG(hostlink::physicalLayerLogger(), "slave address: " << address);
        adoptDevice(std::move(device));
    } else {
        LOG4CPLUS_ERROR(hostlink::physicalLayerLogger(), "Some of I2C attributes not defined");
    }
}

I2cPhysicalLayer::~I2cPhysicalLayer() { shutdown(); }
