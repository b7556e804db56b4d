// The host link over I2C: a SyncSerialLayer on an I2c device.
// Properties: DevicePath, IrqGpio and I2cSlaveAddress (the host processor's address).
#ifndef TETHRA_I2CPHYSICALLAYER_H
#define TETHRA_I2CPHYSICALLAYER_H

#include "SyncSerialLayer.h"

class TETHRA_EXPORT I2cPhysicalLayer : public SyncSerialLayer {
public:
    explicit I2cPhysicalLayer(const Properties& properties);
    // Ends the threads before this part of the object goes.
    ~I2cPhysicalLayer() override;
};

#endif
