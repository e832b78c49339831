// The cue sheet entries are 8 bytes: CTL/ADR, track number, index, data form,
// serial copy management, then the absolute time as binary minutes, seconds
// and frames. Track numbers go in BCD like every other track number the drive
// puts in the Q sub-channel; the times count from the session's start
// address, so 00:00:00 is LBA -150 on a blank disc.
#include "flow/cue_sheet.h"

#include <cstring>

namespace ko::flow {
namespace {

using namespace bits;

constexpr int32_t kLongDataPregap = 225;
constexpr int32_t kFormerFormSectors = 75;
constexpr int32_t kPregapBatch = 15;
constexpr int32_t kMaxFrames = 100 * 60 * 75;
constexpr uint8_t kLeadInCdText = 0x41;
constexpr uint8_t kLeadInPlain = 0x01;

uint8_t bcd(int v) { return uint8_t((v / 10) << 4 | (v % 10)); }

// Control bits in the high nibble, ADR 1 in the low one: 0x41 for data, 0x01 for audio, 0x11 for
// audio with pre-emphasis. The pre-emphasis flag is ignored on data tracks.
uint8_t ctlAdr(uint32_t flags) {
    uint8_t v = 0x01;
    if (!(flags & kTrackAudio)) v |= 0x40;
    if ((flags & kTrackAudio) && (flags & kTrackPreEmphasis)) v |= 0x10;
    return v;
}

uint8_t dataForm(uint32_t flags) {
    if (flags & kTrackAudio) return 0x00;
    if (flags & kTrackMode1) return 0x10;
    return 0x20;
}

// The data form of a region whose data the drive makes itself.
uint8_t generatedForm(uint32_t flags) {
    if (flags & kTrackAudio) return 0x01;
    if (flags & kTrackMode1) return 0x14;
    return 0x24;
}

// Padding does not change the sector format, so it is left out of the comparison.
bool sameKind(uint32_t a, uint32_t b) { return (a & ~kTrackPadding) == (b & ~kTrackPadding); }
bool isData(uint32_t flags) { return !(flags & kTrackAudio); }

class Sheet {
public:
    explicit Sheet(std::vector<uint8_t>& out) : out_(out) { out_.clear(); }
    void text(uint8_t adr, uint8_t tno, std::string_view chars, size_t from, size_t count) {
        uint8_t e[8] = {adr, tno};
        // The catalogue's entries carry 7 characters from byte 1, an ISRC's 6 from byte 2.
        const size_t at = count == 7 ? 1 : 2;
        // Places past the end of the text become 0. A 13-digit catalogue number fills seven places
        // and then six, and the last byte stays zero.
        for (size_t i = 0; i < count; ++i) e[at + i] = from + i < chars.size() ? uint8_t(chars[from + i]) : 0;
        out_.insert(out_.end(), e, e + 8);
    }
    bool point(uint8_t adr, uint8_t tno, uint8_t index, uint8_t form, int32_t t) {
        // Limits the time to 0 to 449999 frames, so minutes stay below 100. Frame 16650 is written
        // as 3, 42, 0.
        if (t < 0 || t >= kMaxFrames) return false;
        const uint8_t e[8] = {adr, tno, index, form, 0, uint8_t(t / 4500), uint8_t(t / 75 % 60), uint8_t(t % 75)};
        out_.insert(out_.end(), e, e + 8);
        return true;
    }

private:
    std::vector<uint8_t>& out_;
};

}  // namespace

int32_t writeBlockBytes(uint32_t trackFlags, uint32_t sessionFlags) {
    if (sessionFlags & kSessionRaw) {
        if (trackFlags & kTrackRawPw) return 2448;
        if (trackFlags & kTrackRawPq) return 2368;
    }
    if (trackFlags & kTrackAudio) return 2352;
    if (trackFlags & kTrackMode2) return (sessionFlags & kSessionTao) && !(sessionFlags & kSessionRaw) ? 2332 : 2336;
    return 2048;
}

// Walks the tracks with `t` as the running time in frames and adds an entry wherever the index or
// form changes. The first time out of range clears `ok`, which ends the walk and empties the
// sheet.
int32_t buildCueSheet(const CueSession& s, std::vector<uint8_t>& out) {
    Sheet sheet(out);
    const auto& tracks = s.tracks;
    if (tracks.empty() || s.firstTrackNumber < 1 || s.firstTrackNumber + int(tracks.size()) - 1 > 99) {
        out.clear();
        return 22;
    }
    if (!s.upc.empty()) {
        sheet.text(0x02, 0, s.upc, 0, 7);
        sheet.text(0x02, 0, s.upc, 7, 7);
    }
    bool ok = sheet.point(ctlAdr(tracks[0].flags), 0, 0, s.cdText ? kLeadInCdText : kLeadInPlain, 0);
    int32_t t = s.startAddress;
    for (size_t i = 0; i < tracks.size() && ok; ++i) {
        const CueTrack& tr = tracks[i];
        const uint8_t tno = bcd(s.firstTrackNumber + int(i));
        if ((tr.flags & kTrackAudio) && !tr.isrc.empty()) {
            sheet.text(uint8_t(0x03 | (ctlAdr(tr.flags) & 0xF0)), tno, tr.isrc, 0, 6);
            sheet.text(uint8_t(0x03 | (ctlAdr(tr.flags) & 0xF0)), tno, tr.isrc, 6, 6);
        }
        int32_t n = tr.pregap < 0 ? -tr.pregap : tr.pregap;
        // A data pregap above 225 sectors after a track of another kind is split. With 300 sectors
        // after audio, the first 75 keep the audio form and control bits, and the other 225 take
        // the data form. planSaoPregap() must divide the sectors the same way, or the data sent
        // would not match the sheet.
        if (isData(tr.flags) && n > kLongDataPregap) {
            // There is no former track to take the form from, so a first data track with such a
            // pregap is refused.
            if (i == 0) {
                out.clear();
                return 21;
            }
            const uint32_t prev = tracks[i - 1].flags;
            if (!sameKind(tr.flags, prev)) {
                ok = ok && sheet.point(ctlAdr(prev), tno, 0, dataForm(prev), t);
                t += kFormerFormSectors;
                n -= kFormerFormSectors;
            }
        }
        if (n > 0) {
            ok = ok && sheet.point(ctlAdr(tr.flags), tno, 0, dataForm(tr.flags), t);
            t += n;
        }
        ok = ok && sheet.point(ctlAdr(tr.flags), tno, 1, dataForm(tr.flags), t);
        t += tr.length;
        if (i + 1 < tracks.size()) {
            if (tracks[i + 1].flags & kTrackPadding) t += 150;
            // A negative pregap lies inside the track before it. The time steps back here, and the
            // next pass adds the same amount again, so index 1 falls where the former track ended.
            if (tracks[i + 1].pregap < 0) t += tracks[i + 1].pregap;
        }
    }
    ok = ok && sheet.point(ctlAdr(tracks.back().flags), 0xAA, 1, 0x01, t);
    if (!ok) {
        out.clear();
        return 22;
    }
    return 0;
}

bool demoteCueSheet(std::vector<uint8_t>& sheet, uint32_t lastTrackFlags) {
    bool lostCdText = false;
    bool leadInSeen = false;
    for (size_t at = 0; at + 8 <= sheet.size(); at += 8) {
        uint8_t* e = sheet.data() + at;
        // Catalogue and ISRC entries have ADR 2 and 3 and hold characters where the form would be.
        // Catalogue entries also come before the lead-in, so they must not be taken for it.
        if ((e[0] & 0x0F) != 1) continue;
        if (!leadInSeen && e[1] == 0) {
            leadInSeen = true;
            if (e[3] == kLeadInCdText) {
                e[3] = generatedForm(lastTrackFlags);
                lostCdText = true;
            }
        } else if (e[1] == 0xAA) {
            e[3] = generatedForm(lastTrackFlags);
        }
    }
    return lostCdText;
}

std::vector<PregapWrite> planSaoPregap(const CueTrack& track, const CueTrack* previous, uint32_t sessionFlags) {
    std::vector<PregapWrite> plan;
    if (track.flags & kTrackPadding) return plan;
    // Negative pregaps count as zero, because those sectors are already part of the former track's
    // length.
    int32_t p = track.pregap > 0 ? track.pregap : 0;
    const bool xa = isData(track.flags) && (sessionFlags & kSessionXa);
    const PregapWrite own{kPregapBatch, writeBlockBytes(track.flags, sessionFlags), xa};
    if (isData(track.flags) && p > kLongDataPregap) {
        PregapWrite first = own;
        if (previous && !sameKind(track.flags, previous->flags)) {
            first.blockBytes = writeBlockBytes(previous->flags, sessionFlags);
            first.xaSubheader = isData(previous->flags) && (sessionFlags & kSessionXa);
        }
        // These five batches of 15 are the 75 sectors in the former track's form. If the kinds
        // match or there is no former track, they equal the track's own batches and the total is
        // unchanged.
        for (int i = 0; i < kFormerFormSectors / kPregapBatch; ++i) plan.push_back(first);
        p -= kFormerFormSectors;
    }
    for (; p >= kPregapBatch; p -= kPregapBatch) plan.push_back(own);
    // The remainder goes out as a shorter batch: a pregap of 40 gives 15, 15 and 10.
    if (p > 0) plan.push_back(PregapWrite{p, own.blockBytes, own.xaSubheader});
    return plan;
}

void fillPregapSectors(std::span<uint8_t> buffer, const PregapWrite& w, uint8_t trackIndex) {
    const size_t bytes = size_t(w.count) * size_t(w.blockBytes);
    // A buffer too small for the whole batch is left untouched, so the caller must size it by
    // count times block size.
    if (buffer.size() < bytes) return;
    std::memset(buffer.data(), 0, bytes);
    if (!w.xaSubheader || w.blockBytes < 8) return;
    for (int32_t i = 0; i < w.count; ++i) {
        uint8_t* s = buffer.data() + size_t(i) * size_t(w.blockBytes);
        // The four subheader bytes are stored twice in a row, so both copies are set. Bit 0x20 of
        // the submode marks the sector as Form 2.
        s[0] = s[4] = trackIndex;
        s[2] = s[6] = 0x60;
    }
}

}  // namespace ko::flow
