// The host link over SPI: a SyncSerialLayer on an Spi device.
// Properties: DevicePath, IrqGpio and SpiParam (the device's clock rate).
#ifndef TETHRA_SPIPHYSICALLAYER_H
#define TETHRA_SPIPHYSICALLAYER_H

#include "SyncSerialLayer.h"

class TETHRA_EXPORT SpiPhysicalLayer : public SyncSerialLayer {
public:
    explicit SpiPhysicalLayer(const Properties& properties);
    // Ends the threads before this part of the object goes.
    ~SpiPhysicalLayer() override;
};

#endif
