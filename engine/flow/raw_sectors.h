// Raw writing: the host builds every sector of a session itself - lead-in
// with the table of contents in Q, the pregaps, the program area with its
// regenerated sub-channel, and the lead-out - as 2352 bytes of main channel
// followed by 16 bytes of formatted Q or 96 bytes of P-W.
#pragma once
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "flow/subchannel.h"

namespace ko::flow::raw {

constexpr int32_t kLaterLeadIn = 4500;
constexpr int32_t kFirstLeadOut = 6750;
constexpr int32_t kLaterLeadOut = 2250;
constexpr int kTocDescriptorBytes = 11;  // as READ TOC format 2 hands them out

// Bytes of one raw sector: 2368 (P-Q) or 2448 (P-W).
constexpr int32_t blockBytes(bool pw) { return pw ? 2448 : 2368; }

struct SessionLayout {
    uint32_t firstTrackFlags = 0;
    bool firstSession = true;              // the input's first session: lead-in before LBA -150
    int32_t leadInSize = 0;                // the disc's lead-in in sectors (first session)
    int32_t startAddress = 0;              // later sessions: LBA of their lead-in
    std::span<const uint8_t> toc;          // this session's descriptors, 11 bytes each
    int32_t nextWritable = 0, freeSectors = 0;  // for the 0xB0 entry
    std::span<const uint8_t> cdTextPacks;  // packs without header, first session only
    bool pw = true;
};

// The lead-in of one session: its Q entries are prepared once, then each
// sector is built on demand.
class LeadIn {
public:
    explicit LeadIn(const SessionLayout& layout);
    int32_t count() const;
    int32_t firstLba() const;
    // Sector i (0..count-1) into out (blockBytes(pw) bytes).
    void sector(int32_t i, std::span<uint8_t> out) const;
    size_t entries() const { return adr1_.size() + adr5_.size(); }

private:
    SessionLayout layout_;
    std::vector<sub::QFrame> adr1_, adr5_;
};

struct TrackPlace {
    uint32_t flags = 0;
    int number = 1;        // Q track number
    int32_t start = 0;     // LBA of index 1
    int32_t pregap = 0;    // sectors before start
    std::string_view isrc;
};

// Pregap sector j (0..pregap-1): index 0, relative time counting down to 0 at
// the last pregap sector, P set, catalogue and ISRC in their frames.
void pregapSector(const TrackPlace& track, std::string_view upc, int32_t j, bool pw, std::span<uint8_t> out);

// Lead-out sector i from leadOutStart: track 0xAA, P set.
void leadOutSector(uint32_t firstTrackFlags, int32_t leadOutStart, int32_t i, bool pw, std::span<uint8_t> out);

// Program-area sector i of a track, in place: a data sector whose sync or
// header is not the one this address and mode need is encoded again (others
// stay byte for byte) and scrambled; Q is regenerated where the source has a
// position frame.
void programSector(const TrackPlace& track, int32_t i, bool pw, std::span<uint8_t> sector);

}  // namespace ko::flow::raw
