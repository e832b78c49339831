// Feeds one random drive reply to the table builders. The first byte picks the
// reply kind; the rest is the reply as the drive would have returned it, copied
// into a buffer of exactly that size so any read past it is caught.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "disc/cdtext.h"
#include "disc/tables.h"

using namespace ko::disc;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const uint8_t kind = data[0];
    std::vector<uint8_t> reply(data + 1, data + size);
    Bytes b(reply.data(), reply.size());
    static DiscInfo d;
    switch (kind % 5) {
        case 0: {  // full TOC, with the lead-out taken from a format 0 reply in the same bytes
            uint32_t leadOut = 0;
            tocLeadOut(b, leadOut);
            static TocTables t;
            if (buildFromFullToc(b, leadOut, t) == 0) {
                d.forget();
                d.type = kCdRom;
                d.lastSessionIncomplete = 0;
                mergeTocTables(d, t);
                applySessionWriteModes(d, true, [](uint32_t lba, uint32_t) { return lba % 3 != 0; });
            }
            break;
        }
        case 1: {  // a run of track-information replies of 36 bytes
            d.forget();
            d.sessions = d.tracks = 0;
            TrackInfoBuilder builder;
            const uint32_t type = 1u << (kind >> 4 & 0x0F);
            for (size_t at = 0; at + 36 <= reply.size(); at += 36) {
                TrackInfoFacts f;
                Bytes one = b.subspan(at, 36);
                if (!parseTrackInformation(one, type, f)) break;
                if (builder.add(d, f, trackInfoLength(f, type, d.tracks, isoVolumeSize(b)), type) != 0) break;
            }
            d.type = type;
            d.writable = kind & 1;
            d.lastSessionIncomplete = kind >> 1 & 1;
            applySessionWriteModes(d, false, [](uint32_t, uint32_t) { return true; });
            break;
        }
        case 2: {  // CD-Text for every item into a buffer of the documented size
            static char out[kCdTextTextSize];
            for (uint32_t item = 0; item <= 100; item += (item < 4 ? 1 : 24)) cdTextForItem(b, item, out, sizeof(out));
            break;
        }
        case 3: {  // CD-Text into a small buffer
            std::vector<char> out(kind >> 3);
            cdTextForItem(b, kind & 7, out.data(), out.size());
            break;
        }
        default: {
            char text[14];
            isrcFromSubChannel(b, text);
            upcFromSubChannel(b, text);
            DiscInfoReply r;
            if (parseDiscInformation(b, r)) leadInLengthFrom(r.leadInStart);
            uint32_t leadOut;
            tocLeadOut(b, leadOut);
            PhysicalFormat p;
            uint32_t start, length;
            if (parsePhysicalFormat(b, p)) {
                dvdTypeOfBook(p.bookType);
                layer0LengthOf(p);
                dataAreaTrack(p, start, length);
            }
            break;
        }
    }
    return 0;
}
