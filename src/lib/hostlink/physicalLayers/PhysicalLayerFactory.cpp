// HostLinkPhysicalLayer::create, the factory of the physical layers by name. It lives
// beside the layers it makes, so the interface's own file includes none of them.
#include <cstring>

#include "DummyPhysicalLayer.h"
#include "HostLinkPhysicalLayer.h"
#include "I2cPhysicalLayer.h"
#include "SpiPhysicalLayer.h"
#include "UartPhysicalLayer.h"

HostLinkPhysicalLayer* HostLinkPhysicalLayer::create(const char* name,
                                                     const Properties& properties) {
    if (std::strcmp(name, "dummy") == 0) return new DummyPhysicalLayer(properties);
    if (std::strcmp(name, "i2c") == 0) return new I2cPhysicalLayer(properties);
    if (std::strcmp(name, "uart") == 0) return new UartPhysicalLayer(properties);
    if (std::strcmp(name, "spi") == 0) return new SpiPhysicalLayer(properties);
    return nullptr;
}
