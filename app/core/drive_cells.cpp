/*
 * Builds the texts and the icon of a drive row from plain facts, without touching a drive.
 * driveCells gathers the columns, of which contentCell has the most rules: it first answers for
 * states without a readable disc, then for a blank one, and only then filters the tracks and has
 * contentKind name the disc. The functions keep no state between calls, and DriveTracker compares
 * contentCell results to notice a changed row.
 */
#include "app/core/drive_cells.h"

#include <cstdio>

#include "app/core/strings.h"
#include "kokit.h"

namespace miru::core {

namespace {

constexpr uint32_t kDvdTypes = 0x1FC0;
constexpr uint32_t kDataModes = KO_TRK_MODE1 | KO_TRK_MODE2;

bool isAudio(const TrackFacts& t) { return (t.flags & KO_TRK_AUDIO) != 0; }

// The invisible track of an appendable disc is room, not content: it counts
// neither as a track nor towards the size.
std::vector<TrackFacts> visibleTracks(const DiscFacts& disc) {
    std::vector<TrackFacts> out;
    for (const TrackFacts& t : disc.tracks)
        if (!(t.flags & (KO_TRK_INVISIBLE | KO_TRK_UNWRITTEN))) out.push_back(t);
    return out;
}

std::string contentKind(const DiscFacts& disc, const std::vector<TrackFacts>& tracks, bool& audioOnly) {
    audioOnly = false;
    // An unknown type is -1, which as unsigned has every bit set and would pass the mask test, so
    // it is ruled out first.
    const bool dvd = disc.discType != -1 && (uint32_t(disc.discType) & kDvdTypes) != 0;
    // Track modes are not looked at for a DVD, and a VIDEO_TS folder counts only with at most one
    // session.
    if (dvd) return disc.hasVideoTs && disc.sessions <= 1 ? "DVD Video" : "Data DVD";
    std::size_t audio = 0;
    for (const TrackFacts& t : tracks) audio += isAudio(t) ? 1 : 0;
    if (!tracks.empty() && audio == tracks.size()) {
        audioOnly = true;
        return "Audio CD";
    }
    if (audio > 0) {
        // Ten audio tracks in session 1 and one data track in session 2 pass the test below: 10 +
        // 1 equals the 11 tracks.
        const TrackFacts& last = tracks.back();
        // An audio first session followed by exactly one data track in a later session.
        if (isAudio(tracks.front()) && !isAudio(last) && audio + 1 == tracks.size() && last.session > tracks.front().session)
            return "CD Extra";
        // Mixed Mode needs a data track at the front; audio first without the CD Extra layout is
        // plain Mixed.
        if (!isAudio(tracks.front())) return "Mixed Mode";
        return "Mixed";
    }
    // Comes before the mode tests, which would otherwise name a Video CD by its track modes.
    if (disc.hasVcd) return "Video CD";
    bool mode1 = false, mode2 = false;
    for (const TrackFacts& t : tracks) {
        mode1 = mode1 || (t.flags & kDataModes) == KO_TRK_MODE1;
        mode2 = mode2 || (t.flags & kDataModes) == KO_TRK_MODE2;
    }
    if (mode1 && !mode2) return "Data M1";
    if (mode2 && !mode1) return "Data M2";
    // Reached with both modes present, or with neither, as for an empty track list.
    return "Mixed";
}

}  // namespace

const char* busTypeText(int32_t busType) {
    switch (busType) {
        case 's': return "SCSI";
        case 'a': return "ATAPI";
        case 'u': return "USB";
        case 'f': return "1394";
        case 'x': return "Other";
        default: return nullptr;
    }
}

std::string capabilityText(uint32_t caps) {
    struct Bit {
        uint32_t bit;
        const char* text;
    };
    static constexpr Bit kBits[] = {{KO_CAP_CDTEXT, "CDText"},
                                    {KO_CAP_AWS, "AWS (optimal speed)"},
                                    {KO_CAP_BURPROOF | KO_CAP_DVDR_BURPROOF, "BUR-Protection"},
                                    {KO_CAP_RAW, "Raw Mode"}};
    std::string out;
    for (const Bit& b : kBits) {
        // One bit of an entry is enough, so BUR-Protection appears once for either or both of its
        // two flags.
        if (!(caps & b.bit)) continue;
        if (!out.empty()) out += ", ";
        out += b.text;
    }
    return out;
}

std::string driveCell(const DriveFacts& d, const CellOptions& o) {
    const std::string letter = "(" + d.letter + ")";
    if (!o.showPhysicalAddress) return letter;
    return formatText("Bus:%d Id:%d", {int64_t(d.bus), int64_t(d.target)}) + " " + letter;
}

std::string nameCell(const DriveFacts& d, const CellOptions& o) {
    std::string out = d.vendor + " " + d.product;
    if (o.showFirmware) out += " {" + d.revision + "}";
    if (o.showBusType) {
        // busTypeText returns null for an unknown code, and appending a null pointer to a string
        // is undefined behaviour.
        const char* bus = busTypeText(d.busType);
        out += std::string(" | ") + (bus ? bus : "Other");
    }
    return out;
}

std::string contentCell(const DiscFacts& disc, const CellOptions& o) {
    switch (disc.state) {
        case DiscState::NotReady: return strings().text(30);
        case DiscState::NoDisc: return strings().text(36);
        case DiscState::Busy: return strings().text(37);
        case DiscState::Unknown:
        case DiscState::Pending: return std::string();
        case DiscState::Ready: break;
    }
    if (disc.blank) return disc.typeName + " | " + strings().text(23);
    const std::vector<TrackFacts> tracks = visibleTracks(disc);
    bool audioOnly = false;
    const std::string kind = contentKind(disc, tracks, audioOnly);
    std::string out = disc.typeName;
    if (audioOnly && !disc.cdTextTitle.empty()) out += " [" + disc.cdTextTitle + "]";
    out += " | " + kind;
    // Must stay the same test as in contentKind, or a disc named as a DVD would be counted in
    // tracks.
    const bool dvd = disc.discType != -1 && (uint32_t(disc.discType) & kDvdTypes) != 0;
    const std::size_t n = tracks.size();
    out += " | " + std::to_string(n) + " " + (dvd ? (n == 1 ? "Zone" : "Zones") : (n == 1 ? "Track" : "Tracks"));
    if (disc.writable) out += ", Appendable";
    int64_t sectors = 0;
    for (const TrackFacts& t : tracks) sectors += t.length;
    out += ", ";
    if (audioOnly) {
        // CD audio plays 75 sectors a second: 20025 sectors are 267 s, shown as 4:27.
        const int64_t seconds = sectors / 75;
        char buf[40];
        std::snprintf(buf, sizeof buf, "%lld:%02lld", static_cast<long long>(seconds / 60), static_cast<long long>(seconds % 60));
        out += buf;
    } else {
        out += sizeText(sectors * 2);
    }
    if (o.showSectors) out += " [" + groupThousands(sectors, o.separator) + "]";
    return out;
}

std::array<std::string, kDriveColumns> driveCells(const DriveFacts& d, const DiscFacts& disc, const CellOptions& o) {
    // The order here must follow the DriveColumn enum, which serves as the index.
    return {driveCell(d, o), nameCell(d, o), d.mediaText, contentCell(disc, o),
            o.showCapabilities ? capabilityText(d.capabilities) : std::string()};
}

DriveIcon driveIcon(uint32_t media) {
    const bool dvd = (media & kDvdTypes) != 0;
    const bool writes = (media & ~uint32_t(KO_MEDIA_CDROM | KO_MEDIA_DVDROM)) != 0;
    // 0x1F80 is kDvdTypes without bit 0x40, so a CD writer whose only DVD bit is 0x40 is shown as
    // DvdRom.
    if (dvd) return writes && (media & 0x1F80) ? DriveIcon::DvdWriter : DriveIcon::DvdRom;
    return writes ? DriveIcon::CdWriter : DriveIcon::CdRom;
}

}  // namespace miru::core
