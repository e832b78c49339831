/*
 * Answers questions about a fixed table of drive descriptions. The reads and writes masks in each
 * row are built from private one-bit constants, and profileBit turns a profile number into the
 * same bit, so ANDing the two tells whether a drive handles a medium. Rows are filled by position
 * in the order of the struct's fields, so a field inserted in the middle of Personality shifts the
 * values after it. The pointers and references handed out lead into this static table and stay
 * valid while the program runs; callers must not free them.
 */
#include "personality.h"

#include <cctype>

namespace kowdm {

namespace {

constexpr uint32_t kCdRom = 1u << 0, kCdR = 1u << 1, kCdRw = 1u << 2, kDvdRom = 1u << 3, kDvdR = 1u << 4,
                   kDvdRam = 1u << 5, kDvdRwRo = 1u << 6, kDvdRwSeq = 1u << 7, kDvdPlusRw = 1u << 8,
                   kDvdPlusR = 1u << 9, kDvdPlusRDl = 1u << 10;
constexpr uint32_t kAllCd = kCdRom | kCdR | kCdRw;
constexpr uint32_t kAllDvd = kDvdRom | kDvdR | kDvdRam | kDvdRwRo | kDvdRwSeq | kDvdPlusRw | kDvdPlusR | kDvdPlusRDl;
constexpr uint32_t kDvdWrites = kDvdR | kDvdRam | kDvdRwRo | kDvdRwSeq | kDvdPlusRw | kDvdPlusR | kDvdPlusRDl;

// 1x is 176.4 kB/s on CD and 1385 kB/s on DVD.
const Personality kPersonalities[] = {
    {"dvd-burner", "VIRTUAL", "DVDRW VR-5016", "1.00", kAllCd | kAllDvd, kCdR | kCdRw | kDvdWrites, true, true, true,
     true, false, true, true, true, 2048, 8467, 8467, 22160, 22160},
    {"cd-burner", "VIRTUAL", "CDRW VR-4824", "1.00", kAllCd, kCdR | kCdRw, true, true, true, true, false, true, true,
     true, 2048, 8467, 8467, 0, 0},
    {"cd-reader", "VIRTUAL", "CD-ROM VR-52", "1.00", kAllCd, 0, true, true, true, true, false, false, true, true, 128,
     9172, 0, 0, 0},
    {"dvd-reader", "VIRTUAL", "DVD-ROM VR-16", "1.00", kAllCd | kAllDvd, 0, true, true, true, true, false, false, true,
     true, 512, 8467, 0, 22160, 0},
    {"legacy-cd-burner", "VIRTUAL", "CD-R VR-400", "0.90", kAllCd, kCdR | kCdRw, false, true, true, true, true, true,
     false, false, 1024, 3528, 705, 0, 0, false},
    {"no-read-cd", "VIRTUAL", "CD-ROM VR-24", "0.90", kAllCd, 0, false, false, true, true, true, false, false, false,
     128, 4234, 0, 0, 0},
    {"no-cue-sheet", "VIRTUAL", "CDRW VR-1210", "1.00", kAllCd, kCdR | kCdRw, true, true, false, true, false, false,
     true, true, 2048, 7056, 2117, 0, 0},
    {"no-sync-immediate", "VIRTUAL", "DVDRW VR-4008", "1.00", kAllCd | kAllDvd, kCdR | kCdRw | kDvdWrites, true,
     true, true, false, false, true, true, true, 2048, 8467, 8467, 22160, 22160},
};

}  // namespace

// An unlisted profile gives 0, which matches no mask, so it counts as neither readable nor
// writable. For example, 0x1B gives bit 9 (0x200), which is in the burner's writes mask but not in
// that of a reader, whose mask is 0.
uint32_t profileBit(uint16_t profile) {
    switch (profile) {
    case 0x08: return kCdRom;
    case 0x09: return kCdR;
    case 0x0A: return kCdRw;
    case 0x10: return kDvdRom;
    case 0x11: return kDvdR;
    case 0x12: return kDvdRam;
    case 0x13: return kDvdRwRo;
    case 0x14: return kDvdRwSeq;
    case 0x1A: return kDvdPlusRw;
    case 0x1B: return kDvdPlusR;
    case 0x2B: return kDvdPlusRDl;
    default: return 0;
    }
}

// Case and punctuation are dropped before comparing: "DVD-RW" becomes "dvdrw", matches an alias
// and ends at the "dvd-burner" row. An empty or unknown name gives nullptr.
const Personality* findPersonality(const std::string& name) {
    std::string key;
    for (char ch : name)
        if (std::isalnum(static_cast<unsigned char>(ch))) key += static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    // Each alias must be written in folded form, lower-case letters and digits only, because it is
    // compared with the key as it stands.
    static const struct {
        const char* alias;
        const char* name;
    } kAliases[] = {{"dvdrw", "dvd-burner"}, {"dvd", "dvd-burner"},       {"full", "dvd-burner"},
                    {"cdrw", "cd-burner"},   {"cdr", "cd-burner"},        {"cdrom", "cd-reader"},
                    {"dvdrom", "dvd-reader"}, {"reader", "dvd-reader"},  {"legacy", "legacy-cd-burner"},
                    {"old", "legacy-cd-burner"}, {"noreadcd", "no-read-cd"}, {"nocue", "no-cue-sheet"},
                    {"nosyncimmed", "no-sync-immediate"}};
    // Only hyphens are removed from the table's names, so a row named with a capital, space or
    // underscore could never be found. Rows are tried before aliases and win over them.
    for (const auto& p : kPersonalities) {
        std::string pk;
        for (const char* c = p.name; *c; ++c)
            if (*c != '-') pk += *c;
        if (key == pk) return &p;
    }
    // The second search ends in the loop above because every target here is the name of a row; a
    // target that was itself an alias would search again.
    for (const auto& a : kAliases)
        if (key == a.alias) return findPersonality(a.name);
    return nullptr;
}

// The first row is the default, so reordering the table changes it.
const Personality& defaultPersonality() { return kPersonalities[0]; }

std::vector<std::string> personalityNames() {
    std::vector<std::string> v;
    for (const auto& p : kPersonalities) v.emplace_back(p.name);
    return v;
}

}  // namespace kowdm
