// Name translation for each naming level and the shortening rule.
//
// ISO identifiers are OEM bytes, Joliet identifiers UTF-16 code units; the
// shortening works on either, counting what the format counts, so a Joliet cut
// never falls inside a surrogate pair (and UTF-8 never enters the cut at all).
#include "fs/names.h"

#include <algorithm>
#include <array>
#include <unordered_set>

#include "frame/system.h"

namespace ko::fs {
namespace {

constexpr char kMarker = ko::frame::kIdentifierMarker;

template <class C>
using Str = std::basic_string<C>;
template <class C>
using View = std::basic_string_view<C>;

template <class C>
bool highSurrogate(C c) {
    if constexpr (sizeof(C) == 2) return c >= 0xD800 && c <= 0xDBFF;
    return false;
}

// The first `count` characters of s that are not spaces; never ends on the
// first half of a surrogate pair.
template <class C>
Str<C> takeNonSpace(View<C> s, long count) {
    Str<C> out;
    for (C c : s) {
        if (long(out.size()) >= count) break;
        if (c == C(' ')) continue;
        out.push_back(c);
    }
    if (!out.empty() && highSurrogate(out.back())) out.pop_back();
    return out;
}

template <class C>
Str<C> hexDigits(uint16_t v) {
    static const char digits[] = "0123456789ABCDEF";
    Str<C> out;
    for (int shift = 12; shift >= 0; shift -= 4) out.push_back(C(digits[(v >> shift) & 0xF]));
    return out;
}

// The shortening rule: the result is n characters long when the name has
// enough of them. An extension too long to leave room for a base and the
// digits is itself cut, rather than giving a negative count.
template <class C>
Str<C> shorten(View<C> text, long n, uint16_t hex) {
    const Str<C> digits = hexDigits<C>(hex);
    const std::size_t dot = text.rfind(C('.'));
    if (dot == View<C>::npos) return takeNonSpace(text, n - 4) + digits;
    View<C> base = text.substr(0, dot), ext = text.substr(dot + 1);
    const long b = long(base.size()), e = long(ext.size());
    if (b > 8 && n - e - 5 >= 1) return takeNonSpace(base, n - e - 5) + digits + C('.') + Str<C>(ext);
    Str<C> keptBase = b > 8 ? takeNonSpace(base, 8) : Str<C>(base);
    if (highSurrogate(keptBase.empty() ? C(0) : keptBase.back())) keptBase.pop_back();
    return keptBase + C('.') + takeNonSpace(ext, n - long(keptBase.size()) - 5) + digits;
}

std::string oemOf(std::string_view name, bool identifier) {
    std::array<char, kMaxPathBytes * 2> buf{};
    std::span<char> out(buf.data(), buf.size());
    const std::size_t n = identifier ? ko::frame::ansiToOemIdentifier(name, out) : ko::frame::ansiToOem(name, out);
    return std::string(buf.data(), n);
}

// Characters no Windows or Linux reader can take in a name, and the version
// separator: each becomes '_'. A character the OEM code page lacks arrives as
// '?' and goes the same way, so two such names do not both become "??.txt".
bool unfit(char32_t c) {
    return c < 0x20 || c == '/' || c == '\\' || c == ';' || c == '?' || c == '*' || c == ':' || c == '"' ||
           c == '<' || c == '>' || c == '|';
}

std::string toUtf16BE(const std::u16string& units) {
    std::string out;
    out.reserve(units.size() * 2);
    for (char16_t u : units) {
        out.push_back(char(u >> 8));
        out.push_back(char(u & 0xFF));
    }
    return out;
}

// What two identifiers are compared by: no version suffix, ASCII case folded.
std::string isoKey(const std::string& id) {
    std::string k = id.size() >= 2 && id.compare(id.size() - 2, 2, ";1") == 0 ? id.substr(0, id.size() - 2) : id;
    for (char& c : k)
        if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
    return k;
}
std::string jolietKey(const std::string& id) {
    std::string k = id;
    if (k.size() >= 4 && k[k.size() - 4] == 0 && k[k.size() - 3] == ';' && k[k.size() - 2] == 0 && k.back() == '1')
        k.resize(k.size() - 4);
    for (std::size_t i = 0; i + 1 < k.size(); i += 2)
        if (k[i] == 0 && k[i + 1] >= 'a' && k[i + 1] <= 'z') k[i + 1] = char(k[i + 1] - 'a' + 'A');
    return k;
}

// First the names as they come, the first of equal ones winning; then every
// loser in its id form, the number moving on while that form is taken too.
template <class Make, class Key>
void assignUnique(Node& dir, Arena& arena, Text Node::*field, Make make, Key key) {
    std::unordered_set<std::string> used;
    used.reserve(dir.children.size() * 2);
    std::vector<Node*> clashed;
    for (Node* c : dir.children) {
        std::string id = make(*c, uint16_t(c->id), false);
        if (used.insert(key(id)).second)
            (*c).*field = arena.store(id);
        else
            clashed.push_back(c);
    }
    for (Node* c : clashed) {
        for (uint32_t k = 0; k <= 0xFFFF; ++k) {
            std::string id = make(*c, uint16_t(c->id + k), true);
            if (used.insert(key(id)).second || k == 0xFFFF) {
                (*c).*field = arena.store(id);
                break;
            }
        }
    }
}

}  // namespace

std::string isoLevel1Id(std::string_view name, bool dir, uint16_t hex, bool idForm) {
    std::string oem = oemOf(name, true);
    const std::size_t dot = oem.rfind('.');
    const std::size_t dots = std::count(oem.begin(), oem.end(), '.');
    bool keep = !idForm && !oem.empty() && oem.find(kMarker) == std::string::npos && oem.find(' ') == std::string::npos;
    if (keep) {
        if (dot != std::string::npos)
            keep = !dir && dots == 1 && dot <= 8 && oem.size() - dot - 1 <= 3;
        else
            keep = oem.size() <= 8;
    }
    std::string id;
    if (keep) {
        id = oem;
    } else {
        // Only the last dot survives: dots of the base would give a name with
        // two dots, which Level 1 does not allow.
        std::string_view base = std::string_view(oem).substr(0, dot == std::string::npos ? oem.size() : dot);
        id = takeNonSpace<char>(base, 4);
        for (char& c : id)
            if (c == kMarker || c == '.') c = '_';
        id += hexDigits<char>(hex);
        if (dot != std::string::npos) {
            std::string ext = takeNonSpace<char>(std::string_view(oem).substr(dot + 1), 3);
            for (char& c : ext)
                if (c == kMarker) c = '_';
            id += '.' + ext;
        }
    }
    if (!dir) id += ";1";
    return id;
}

std::string isoRelaxedId(std::string_view name, bool dir, uint16_t hex, bool idForm) {
    std::string oem = oemOf(name, false);
    for (char& c : oem)
        if (unfit(char32_t(uint8_t(c)))) c = '_';
    const long limit = oem.find('.') == std::string::npos ? 30 : 31;
    if (idForm)
        oem = shorten<char>(oem, std::min<long>(long(oem.size()) + 4, limit), hex);
    else if (long(oem.size()) > limit)
        oem = shorten<char>(oem, limit, hex);
    for (char& c : oem)
        if (c == kMarker) c = '_';
    if (!dir) oem += ";1";
    return oem;
}

std::string jolietId(std::string_view name, bool dir, std::size_t extraLength, uint32_t flags, uint16_t hex,
                     bool idForm) {
    std::array<char16_t, ko::frame::kMaxUtf16Chars> buf{};
    std::size_t n = ko::frame::ansiToUtf16(name, std::span<char16_t>(buf.data(), buf.size()));
    std::u16string units(buf.data(), n);
    for (char16_t& u : units)
        if (unfit(u)) u = u'_';
    long limit;
    if (flags & kFsJoliet)
        limit = units.find(u'.') == std::u16string::npos ? 64 : 66;
    else
        limit = std::max<long>(108 - long(extraLength), 14);
    if (idForm) {
        // The suffix stays outside the cut here, so the id form keeps its version.
        units = shorten<char16_t>(units, std::min<long>(long(units.size()) + 4, limit), hex);
        if (!dir) units += u";1";
        return toUtf16BE(units);
    }
    if (!dir) {
        units += u";1";
        limit += 2;
    }
    if (long(units.size()) > limit) units = shorten<char16_t>(units, limit, hex);
    if (long(units.size()) > limit) {
        units.resize(std::size_t(limit));
        if (highSurrogate(units.back())) units.pop_back();
    }
    return toUtf16BE(units);
}

void nameChildren(Node& dir, Arena& arena, uint32_t flags) {
    if (flags & kFsIsoMask) {
        const bool level1 = flags & kFsIsoLevel1;
        assignUnique(
            dir, arena, &Node::isoText,
            [&](const Node& c, uint16_t hex, bool idForm) {
                return level1 ? isoLevel1Id(c.name(), c.isDir(), hex, idForm)
                              : isoRelaxedId(c.name(), c.isDir(), hex, idForm);
            },
            isoKey);
    }
    if (flags & kFsJolietMask) {
        assignUnique(
            dir, arena, &Node::jolietText,
            [&](const Node& c, uint16_t hex, bool idForm) {
                return jolietId(c.name(), c.isDir(), c.extra().size(), flags, hex, idForm);
            },
            jolietKey);
    }
}

}  // namespace ko::fs
