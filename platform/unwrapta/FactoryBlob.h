// Factory blobs for the unwrap TA stand-in, made on the host with OpenSSL (format in
// include/unwrap_ta.h): what a factory would hand a device for sealta to unseal.
#pragma once

#include <ByteArray.h>

namespace unwrapta
{

// Head and body of a blob holding plain, under a fresh random IV.  Empty on failure (a
// real blob is never shorter than its 272-byte head), which only happens when OpenSSL
// fails or plain is 4 GiB or more.
ByteArray makeFactoryBlob(const ByteArray &plain);

} // namespace unwrapta
