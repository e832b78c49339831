// Inputs and DiscImage descriptions, each way.
#include "flow/discimage_input.h"

#include <cstring>

#include "flow/input.h"
#include "frame/codes.h"

namespace ko::flow {
namespace {

// Inputs keep CD-Text as NUL-ended blocks; a descriptor value holds one block.
std::string firstBlock(const std::string& text) { return text.substr(0, text.find('\0')); }

}  // namespace

// The image is read into a local description first, so a failed read leaves `in` untouched.
// Sessions and tracks are appended, so `in` should arrive without any.
int32_t loadDiscImage(const char* path, Input& in) {
    formats::DiscImageDescription d;
    if (int32_t r = formats::readDiscImage(path, d); r != kOk) return r;
    in.type = d.type;
    // A length of zero or less becomes kUnset; describeInput turns kUnset back into 0.
    in.layer0 = d.layer0 > 0 ? uint32_t(d.layer0) : kUnset;
    in.upc = d.upc;
    in.hasUpc = d.upc[0] != 0;
    in.hasCdText = !d.cdText.empty();
    // Puts back the ending NUL that firstBlock cuts off on the way out: a text of 3 characters is
    // kept as 4 bytes.
    in.cdText = in.hasCdText ? d.cdText + '\0' : std::string();
    in.hasToc = d.hasToc;
    // The smaller of the two sizes bounds the copy. It runs even without a TOC, so test hasToc
    // before using the bytes.
    std::memcpy(in.toc.data(), d.toc.data(), std::min(in.toc.size(), d.toc.size()));
    for (const auto& s : d.sessions)
        in.sessions.push_back(Session{uint32_t(s.firstTrack), uint32_t(s.trackCount), s.flags});
    for (const auto& t : d.tracks) {
        Track tr;
        tr.start = uint32_t(t.start);
        tr.length = uint32_t(t.length);
        tr.flags = t.flags;
        tr.pregap = t.pregap;
        tr.bytesPerSector = t.blocking;
        tr.isrc = t.isrc;
        tr.hasIsrc = t.isrc[0] != 0;
        tr.hasCdText = !t.cdText.empty();
        tr.cdText = tr.hasCdText ? t.cdText + '\0' : std::string();
        in.tracks.push_back(std::move(tr));
    }
    return kOk;
}

// The reverse of loadDiscImage. `type` and `total` come from the caller, and in.type is not
// consulted.
formats::DiscImageDescription describeInput(const Input& in, uint32_t type, uint32_t total) {
    formats::DiscImageDescription d;
    d.type = type;
    d.totalSectors = int32_t(total);
    d.layer0 = in.layer0 == kUnset ? 0 : int32_t(in.layer0);
    if (in.hasUpc) formats::copyCut(d.upc, sizeof d.upc, in.upc);
    if (in.hasCdText) d.cdText = firstBlock(in.cdText);
    d.hasToc = in.hasToc;
    std::memcpy(d.toc.data(), in.toc.data(), std::min(in.toc.size(), d.toc.size()));
    // Raw reading makes every session a raw one.
    const uint32_t raw = (in.flags & (kTrackRawPq | kTrackRawPw)) ? kSessionRaw : 0;
    for (const Session& s : in.sessions)
        d.sessions.push_back({int32_t(s.firstTrack), int32_t(s.trackCount), s.flags | raw});
    for (const Track& t : in.tracks) {
        formats::DiscImageTrack dt;
        dt.start = int32_t(t.start);
        dt.length = int32_t(t.length);
        dt.flags = t.flags;
        dt.pregap = t.pregap;
        dt.blocking = t.bytesPerSector;
        // An ISRC or CD-Text is copied only when its flag is set; otherwise the new description
        // keeps its initial value.
        if (t.hasIsrc) formats::copyCut(dt.isrc, sizeof dt.isrc, t.isrc);
        if (t.hasCdText) dt.cdText = firstBlock(t.cdText);
        d.tracks.push_back(std::move(dt));
    }
    return d;
}

}  // namespace ko::flow
