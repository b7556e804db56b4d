// How the hostlink tool builds its physical layer: the layer by name, its properties from
// the command line, and a thin wrapper that remembers how the layer answered so that a
// failure can be told to the user in words.
#ifndef HOSTLINK_TOOL_LAYERSETUP_H
#define HOSTLINK_TOOL_LAYERSETUP_H

#include <memory>
#include <string>

#include "HostLinkPhysicalLayer.h"

namespace hostlinktool {

// Builds the layer named "uart", "spi", "i2c" or "dummy" through the library's factory,
// not yet started.  Returns null and sets *error for any other name.
std::unique_ptr<HostLinkPhysicalLayer> makeLayer(
    const std::string& name, const HostLinkPhysicalLayer::Properties& properties,
    std::string* error);

// Looks a property key up by its name (DevicePath, ..., case-insensitive) or its number.
bool propertyKeyFromText(const std::string& text, DeviceProperties* key);
const char* propertyName(DeviceProperties key);
// True for the keys whose value the layers read as an integer.
bool propertyIsInteger(DeviceProperties key);

// Forwards every call to the real layer and keeps the results of init() and of the last
// writeData(): the transport passes on neither, and they are what tells "refused" from
// "no answer" from "device error".
class ReportingLayer : public HostLinkPhysicalLayer {
public:
    ReportingLayer(std::unique_ptr<HostLinkPhysicalLayer> inner, const Properties& properties);
    ~ReportingLayer() override;

    bool init() override;
    void shutdown() override;
    int nextFrameId() override;
    WriteDataResponse writeData(const ByteArray& packet) override;

    bool initialised() const { return m_initialised; }
    // -1 until the first write.
    int lastWriteResponse() const { return m_lastWrite; }
    // Stops and releases the real layer (its receiving thread ends here for a UART).
    void release();

private:
    std::unique_ptr<HostLinkPhysicalLayer> m_inner;
    ObserverHandle m_innerObserver;
    bool m_initialised = false;
    int m_lastWrite = -1;  // written and read on the sending thread only
};

}  // namespace hostlinktool

#endif
