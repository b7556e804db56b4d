#include "LayerSetup.h"

#include <strings.h>

#include <cerrno>
#include <cstdlib>


namespace hostlinktool {

namespace {

struct PropertyInfo {
    const char* name;
    DeviceProperties key;
    bool integer;
};

// Keyed by the enumerator's number, which is also its index here.
const PropertyInfo kProperties[] = {
    {"DevicePath", DevicePath, false},
    {"IrqGpio", IrqGpio, true},
    {"I2cSlaveAddress", I2cSlaveAddress, true},
    {"SpiParam", SpiParam, true},
    {"AckTimeoutMs", AckTimeoutMs, true},
    {"UartParam", UartParam, true},
    {"UartMode", UartMode, false},
    {"UartOption", UartOption, true},
    {"MaxPacketSize", MaxPacketSize, true},
};

}  // namespace

std::unique_ptr<HostLinkPhysicalLayer> makeLayer(
    const std::string& name, const HostLinkPhysicalLayer::Properties& properties,
    std::string* error) {
    std::unique_ptr<HostLinkPhysicalLayer> layer(
        HostLinkPhysicalLayer::create(name.c_str(), properties));
    if (!layer) *error = "unknown layer '" + name + "' (known: uart, spi, i2c, dummy)";
    return layer;
}

bool propertyKeyFromText(const std::string& text, DeviceProperties* key) {
    for (const PropertyInfo& p : kProperties) {
        if (strcasecmp(text.c_str(), p.name) == 0) {
            *key = p.key;
            return true;
        }
    }
    if (text.empty() || text.size() > 2) return false;
    char* end = nullptr;
    errno = 0;
    const long n = std::strtol(text.c_str(), &end, 10);
    if (errno != 0 || *end != '\0' || text[0] < '0' || text[0] > '9') return false;
    if (n < 0 || n >= static_cast<long>(sizeof kProperties / sizeof kProperties[0])) return false;
    *key = kProperties[n].key;
    return true;
}

const char* propertyName(DeviceProperties key) {
    for (const PropertyInfo& p : kProperties)
        if (p.key == key) return p.name;
    return "?";
}

bool propertyIsInteger(DeviceProperties key) {
    for (const PropertyInfo& p : kProperties)
        if (p.key == key) return p.integer;
    return false;
}

ReportingLayer::ReportingLayer(std::unique_ptr<HostLinkPhysicalLayer> inner,
                               const Properties& properties)
    : HostLinkPhysicalLayer(properties), m_inner(std::move(inner)) {
    m_innerObserver =
        m_inner->addDataReceivedObserver([this](ByteArray packet) { notifyObservers(packet); });
}

ReportingLayer::~ReportingLayer() { release(); }

void ReportingLayer::release() {
    if (!m_inner) return;
    removeDataReceivedObserver(m_innerObserver);
    m_inner.reset();
}

bool ReportingLayer::init() {
    m_initialised = m_inner->init();
    return m_initialised;
}

void ReportingLayer::shutdown() {
    if (m_inner) m_inner->shutdown();
}

int ReportingLayer::nextFrameId() { return m_inner->nextFrameId(); }

WriteDataResponse ReportingLayer::writeData(const ByteArray& packet) {
    const WriteDataResponse r = m_inner->writeData(packet);
    m_lastWrite = r;
    return r;
}

}  // namespace hostlinktool
