// Drive personalities: the kinds of real drive a virtual recorder can be.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace kowdm {

struct Personality {
    const char* name;
    const char* vendor;
    const char* product;
    const char* revision;
    uint32_t reads;             // profile bits the drive reads (bit per Profile, see profileBit)
    uint32_t writes;            // profile bits the drive records
    bool getConfiguration;      // answers GET CONFIGURATION (else capabilities only from page 0x2A)
    bool readCd;                // has READ CD (else block length switch and READ(10))
    bool cueSheets;             // accepts SEND CUE SHEET
    bool syncImmediate;         // accepts the immediate bit of SYNCHRONIZE CACHE
    bool bcdFullToc;            // full TOC times in BCD (older drives)
    bool raw;                   // raw writing with sub-channel
    bool cdText;                // reads and writes CD-Text
    bool longCapabilitiesPage;  // page 0x2A with speed descriptors (MMC-3 and later)
    uint32_t bufferKB;
    uint32_t maxCdReadKBs, maxCdWriteKBs, maxDvdReadKBs, maxDvdWriteKBs;
    bool bufe = true;           // page 5's BUFE bit (older drives protect through the vendor page 0x30)
};

uint32_t profileBit(uint16_t profile);
const Personality* findPersonality(const std::string& name);
const Personality& defaultPersonality();
std::vector<std::string> personalityNames();

}  // namespace kowdm
