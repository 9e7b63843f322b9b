/*
 * Forwards stream reads and writes straight to the referenced port; seeking moves nothing and
 * reports 0.
 */
#include "serial/ComStream.h"

#include "serial/Cport.h"

namespace tola {

int32_t TComStream::Read(void* buffer, int32_t count) {
  return port_.Read(buffer, count);
}

int32_t TComStream::Write(const void* buffer, int32_t count) {
  return port_.Write(buffer, count);
}

int64_t TComStream::Seek(int64_t, TSeekOrigin) {
  return 0;
}

}  // namespace tola
