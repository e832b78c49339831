// The disc information kept in each drive record.
#pragma once
#include <cstdint>

namespace ko::disc {

struct DiscInfo {
    uint32_t type = 0;  // disc type bits (0x1 CD-ROM ... 0x1000 DVD+R DL); 0 not known
};

}  // namespace ko::disc
