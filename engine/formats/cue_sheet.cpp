// KoReadCueSheet, KoReadCueSheetTexts and KoInputCueOpen: the CUE reader at
// the engine's boundary.
#include <algorithm>
#include <cstring>
#include <string>

#include "formats/cue.h"
#include "frame/trace.h"
#include "kokit.h"

namespace ko::formats {
namespace {

// Copies the parts into text, each part followed by its zero. False when
// they do not fit (text then holds an empty string).
bool put(char* text, int32_t size, std::initializer_list<std::string> parts) {
    // The size is added up before anything is copied, so text ends up with all the parts or with
    // an empty string, not with a cut part. Parts of 3 and 26 characters need 4 + 27 = 31 bytes.
    size_t need = 0;
    for (const auto& p : parts) need += p.size() + 1;
    if (!text || size <= 0) return false;
    if (need > size_t(size)) {
        text[0] = 0;
        return false;
    }
    char* at = text;
    for (const auto& p : parts) {
        std::memcpy(at, p.data(), p.size());
        at += p.size();
        *at++ = 0;
    }
    return true;
}

int32_t failure(char* text, int32_t size, const CueError& err) {
    if (err.message == 0) {
        if (text && size > 0) text[0] = 0;
        return 0;
    }
    std::string detail = err.line > 0 ? "line " + std::to_string(err.line) + ": " + err.text : err.text;
    // If the pair does not fit, the number is tried alone, because the application can still make
    // a text from it. If even that is too long, put has left an empty string.
    if (!put(text, size, {std::to_string(err.message), detail})) put(text, size, {std::to_string(err.message)});
    return 0;
}

// Goes through failure and its fallback: number and detail take 31 bytes, so an area of 4 to 30
// bytes receives only "186".
int32_t tooSmall(char* text, int32_t size) {
    CueError e;
    e.message = kCueInvalid;
    e.text = "the text area is too small";
    return failure(text, size, e);
}

// The lines built by texts separate their fields with '|'; one inside a title would shift the
// fields after it.
std::string field(const std::string& s) {
    std::string out = s;
    std::replace(out.begin(), out.end(), '|', '?');
    return out;
}

// Items the sheet does not give are left out, so a sheet without any yields an empty string. The
// disc's lines come first, then those of each track in sheet order.
std::string texts(const CueSheet& sheet) {
    std::string out;
    if (!sheet.catalog.empty()) out += "CATALOG|" + sheet.catalog + "\r\n";
    if (!sheet.cdTextPath.empty()) out += "CDTEXTFILE|" + sheet.cdTextPath + "\r\n";
    // One text is enough for a line, and the missing ones stay as empty fields: track 2 with only
    // the performer "X" gives "TEXT|2||X|".
    auto text = [&](int n, const std::string& t, const std::string& p, const std::string& s) {
        if (!t.empty() || !p.empty() || !s.empty())
            out += "TEXT|" + std::to_string(n) + "|" + field(t) + "|" + field(p) + "|" + field(s) + "\r\n";
    };
    // Number 0 marks the disc's own texts.
    text(0, sheet.title, sheet.performer, sheet.songwriter);
    for (const CueTrack& t : sheet.tracks) {
        text(t.number, t.title, t.performer, t.songwriter);
        if (!t.isrc.empty()) out += "ISRC|" + std::to_string(t.number) + "|" + t.isrc + "\r\n";
        if (t.flags) {
            // Names follow the order of the table with a space between them: flags 0x5 give "DCP
            // PRE".
            std::string f;
            static constexpr std::pair<uint32_t, const char*> kNames[] = {
                {kCueFlagDcp, "DCP"}, {kCueFlag4ch, "4CH"}, {kCueFlagPre, "PRE"}, {kCueFlagScms, "SCMS"}};
            for (const auto& [bit, name] : kNames)
                if (t.flags & bit) f += (f.empty() ? "" : " ") + std::string(name);
            out += "FLAGS|" + std::to_string(t.number) + "|" + f + "\r\n";
        }
    }
    return out;
}

}  // namespace
}  // namespace ko::formats

using namespace ko::formats;

extern "C" int32_t KoReadCueSheet(char* text, int32_t textSize, const char* cuePath, int32_t durationDetail) {
    return ko::frame::tracedCall(
        [&]() -> int32_t {
            CueSheet sheet;
            CueError err;
            // A null path becomes an empty one, since a std::string must not be built from a null
            // pointer.
            if (!readCueSheet(cuePath ? cuePath : "", sheet, err)) return failure(text, textSize, err);
            // The track table is a second string that starts right after the zero of the
            // description.
            if (!put(text, textSize, {cueDescription(sheet, durationDetail != 0), cueTrackTable(sheet)}))
                return tooSmall(text, textSize);
            return 1;
        },
        [&](uint32_t seq, int32_t result) {
            ko::frame::traceClose(seq, result, "KoReadCueSheet ( %X, %d, %s, %d ) ",
                                  uint32_t(reinterpret_cast<uintptr_t>(text)), textSize,
                                  ko::frame::traceText(cuePath), durationDetail);
        });
}

extern "C" int32_t KoReadCueSheetTexts(char* text, int32_t textSize, const char* cuePath) {
    return ko::frame::tracedCall(
        [&]() -> int32_t {
            CueSheet sheet;
            CueError err;
            if (!readCueSheet(cuePath ? cuePath : "", sheet, err)) return failure(text, textSize, err);
            if (!put(text, textSize, {texts(sheet)})) return tooSmall(text, textSize);
            return 1;
        },
        [&](uint32_t seq, int32_t result) {
            ko::frame::traceClose(seq, result, "KoReadCueSheetTexts ( %X, %d, %s ) ",
                                  uint32_t(reinterpret_cast<uintptr_t>(text)), textSize,
                                  ko::frame::traceText(cuePath));
        });
}

// Here 0 means success and other values are error codes, the reverse of the two calls above.
extern "C" int32_t KoInputCueOpen(KoInputHandle* input, int32_t* next, int32_t* total, const char* cuePath) {
    return ko::frame::tracedCall(
        [&]() -> int32_t {
            if (!input) return 22;
            *input = 0;
            CueSheet sheet;
            CueError err;
            // The line and detail of the fault are dropped. An empty path, whose message is 0,
            // gives 22 like an invalid sheet.
            if (!readCueSheet(cuePath ? cuePath : "", sheet, err)) return err.message == kCueNotFound ? 202 : 22;
            // A single MODE2 track is enough to make the whole session XA.
            const bool xa = std::any_of(sheet.tracks.begin(), sheet.tracks.end(), [](const CueTrack& t) { return t.mode == '2'; });
            const uint32_t sessionFlags = KO_SES_SAO | KO_SES_CLOSED | (xa ? KO_SES_CDROM_XA : KO_SES_CDDA_CDROM);
            const std::string discText = cueCdText(sheet, nullptr);
            // The list grows under a local handle, and *input stays 0 until the last track is in,
            // so a failed call hands out no handle.
            KoInputHandle in = 0;
            int32_t r = KoInputListOpen(&in, 0, sessionFlags, sheet.catalog.empty() ? nullptr : sheet.catalog.c_str(),
                                        discText.empty() ? nullptr : discText.c_str());
            if (r != 0) return r;
            for (const CueTrack& t : sheet.tracks) {
                uint32_t flags = t.mode == 'A' ? KO_TRK_AUDIO : t.mode == '1' ? KO_TRK_MODE1 : KO_TRK_MODE2;
                if (t.mode == 'A' && (t.flags & kCueFlagPre)) flags |= KO_TRK_PREEMPHASIS;
                // A raw file track takes no ISRC of its own: it travels in the track's CD-Text.
                const std::string text = t.mode == 'A' ? cueCdText(sheet, &t) : std::string();
                r = KoInputListAdd(in, next, total, cueSourcePath(sheet, t).c_str(), KO_INPUT_RAW_FILE, 2352,
                                   t.pregapField, flags, nullptr, text.empty() ? nullptr : text.c_str());
                if (r != 0) {
                    // The caller has not received this handle, so it must be closed here or the
                    // list would leak.
                    KoInputClose(in);
                    return r;
                }
            }
            *input = in;
            return 0;
        },
        [&](uint32_t seq, int32_t result) {
            ko::frame::traceClose(seq, result, "KoInputCueOpen ( *x%X, *%d, *%d, %s ) ", input ? *input : 0,
                                  next ? *next : 0, total ? *total : 0, ko::frame::traceText(cuePath));
        });
}
