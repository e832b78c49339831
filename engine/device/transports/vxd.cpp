// Transport 13: the own VxD. It exists only on the 9x family of the original
// platform; this system reports the NT family, so it is refused as there.
#include "device/transports/module.h"
#include "miru/platform/os.h"

namespace ko::device {

std::unique_ptr<TransportModule> openVxdTransport(int32_t& result) {
    result = miru::platform::osCode() > 1100 ? 22 : 21;
    return nullptr;
}

}  // namespace ko::device
