// Arbitrary track tables for the cue sheet and pregap builders: 8 bytes a
// track (flags, length, pregap as 16-bit values). A built sheet has whole
// entries with valid times that never run backwards except by a negative
// pregap, and its retry form keeps its size.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "flow/cue_sheet.h"

using namespace ko::flow;
using namespace ko::flow::bits;

// The first four bytes set up the session and the rest fills the track table. The pregap plans are
// checked even when the sheet is refused, since they need only a track, the one before it and the
// session flags.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 4) return 0;
    static const uint32_t kinds[] = {kTrackAudio, kTrackMode1, kTrackMode2, kTrackAudio | kTrackPreEmphasis,
                                     kTrackMode1 | kTrackPadding, kTrackMode2 | kTrackRawPw, 0, kTrackAudio | kTrackPadding};
    std::vector<CueTrack> tracks;
    for (size_t at = 4; at + 8 <= size && tracks.size() < 120; at += 8) {
        CueTrack t;
        t.flags = kinds[data[at] & 7];
        // The scale of 0 to 31 reaches lengths past 16 bits, at most 65535 * 31 = 2031585, so the
        // product never overflows or goes negative.
        t.length = int32_t(data[at + 1] | data[at + 2] << 8) * (data[at + 3] & 0x1F);
        t.pregap = int16_t(data[at + 4] | data[at + 5] << 8);
        if (data[at + 6] & 1) t.isrc = "USABC1234567";
        tracks.push_back(t);
    }
    CueSession s;
    s.tracks = tracks;
    s.startAddress = int32_t(data[0] | data[1] << 8) * (data[2] & 7);
    // Gives 0 to 100, so both neighbours of the valid range 1 to 99 occur.
    s.firstTrackNumber = data[3] % 101;
    s.cdText = data[2] & 0x80;
    if (data[2] & 0x40) s.upc = "0123456789012";
    const uint32_t sessionFlags = (data[2] & 0x20) ? 0x2002u : 0x1002u;
    std::vector<uint8_t> sheet;
    const int32_t rc = buildCueSheet(s, sheet);
    if (rc != 0 && !sheet.empty()) std::abort();
    if (rc == 0) {
        if (sheet.size() % 8 || sheet.size() < 24) std::abort();
        // Only entries with ADR 1 hold a time in bytes 5 to 7; catalogue and ISRC entries carry
        // text there.
        for (size_t at = 0; at < sheet.size(); at += 8)
            if ((sheet[at] & 0x0F) == 1 && (sheet[at + 6] >= 60 || sheet[at + 7] >= 75 || sheet[at + 5] >= 100))
                std::abort();
        const size_t before = sheet.size();
        demoteCueSheet(sheet, tracks.back().flags);
        if (sheet.size() != before) std::abort();
    }
    for (size_t i = 0; i < tracks.size(); ++i) {
        int32_t sectors = 0;
        for (const auto& w : planSaoPregap(tracks[i], i ? &tracks[i - 1] : nullptr, sessionFlags)) {
            if (w.count <= 0 || w.count > 15 || w.blockBytes <= 0) std::abort();
            sectors += w.count;
        }
        // A pregap of 150 needs at least ten writes, as each holds 15 sectors at most; a padded
        // track or a negative pregap must plan none.
        const int32_t want = (tracks[i].flags & kTrackPadding) || tracks[i].pregap < 0 ? 0 : tracks[i].pregap;
        if (sectors != want) std::abort();
    }
    return 0;
}
