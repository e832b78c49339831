#include "miru/platform/text.h"

#include <iconv.h>

#include <cerrno>
#include <cstring>

namespace miru::platform {
namespace {

#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
constexpr const char* kUtf16Native = "UTF-16LE";
#else
constexpr const char* kUtf16Native = "UTF-16BE";
#endif

enum Conv { kU8ToU16, kU16ToU8, kU8ToU16BE, kU16BEToU8, kU8To437, k437ToU8, kConvCount };

struct ConvName {
    const char* to;
    const char* from;
};

// Opening a converter is far dearer than using one, and the file-system builder
// converts every name, so each thread keeps its own set open.
class Converters {
public:
    ~Converters() {
        for (iconv_t cd : cds_)
            if (cd != iconv_t(-1)) iconv_close(cd);
    }
    iconv_t get(Conv c) {
        if (cds_[c] == iconv_t(-1)) {
            static const ConvName names[kConvCount] = {
                {kUtf16Native, "UTF-8"}, {"UTF-8", kUtf16Native}, {"UTF-16BE", "UTF-8"},
                {"UTF-8", "UTF-16BE"},   {"IBM437", "UTF-8"},     {"UTF-8", "IBM437"},
            };
            cds_[c] = iconv_open(names[c].to, names[c].from);
        } else {
            iconv(cds_[c], nullptr, nullptr, nullptr, nullptr);  // back to the initial state
        }
        return cds_[c];
    }

private:
    iconv_t cds_[kConvCount] = {iconv_t(-1), iconv_t(-1), iconv_t(-1),
                                iconv_t(-1), iconv_t(-1), iconv_t(-1)};
};

thread_local Converters t_converters;

// Converts in chunks through a stack buffer; false on an invalid or incomplete
// sequence, with the output holding what came before it.
bool convert(Conv c, const char* in, std::size_t inLen, std::string& out) {
    out.clear();
    iconv_t cd = t_converters.get(c);
    if (cd == iconv_t(-1)) return false;
    char* src = const_cast<char*>(in);
    std::size_t left = inLen;
    char buf[1024];
    while (left > 0) {
        char* dst = buf;
        std::size_t room = sizeof buf;
        std::size_t r = iconv(cd, &src, &left, &dst, &room);
        out.append(buf, std::size_t(dst - buf));
        if (r == std::size_t(-1) && errno != E2BIG) return false;
    }
    char* dst = buf;
    std::size_t room = sizeof buf;
    iconv(cd, nullptr, nullptr, &dst, &room);
    out.append(buf, std::size_t(dst - buf));
    return true;
}

}  // namespace

bool utf8ToUtf16(std::string_view in, std::u16string& out) {
    std::string bytes;
    bool ok = convert(kU8ToU16, in.data(), in.size(), bytes);
    out.assign(bytes.size() / 2, u'\0');
    std::memcpy(out.data(), bytes.data(), out.size() * 2);
    return ok;
}

bool utf16ToUtf8(std::u16string_view in, std::string& out) {
    return convert(kU16ToU8, reinterpret_cast<const char*>(in.data()), in.size() * 2, out);
}

bool utf8ToUtf16BE(std::string_view in, std::string& outBytes) {
    return convert(kU8ToU16BE, in.data(), in.size(), outBytes);
}

bool utf16BEToUtf8(std::string_view inBytes, std::string& out) {
    return convert(kU16BEToU8, inBytes.data(), inBytes.size(), out);
}

bool utf8ToCp437(std::string_view in, std::string& out) {
    return convert(kU8To437, in.data(), in.size(), out);
}

bool cp437ToUtf8(std::string_view in, std::string& out) {
    return convert(k437ToU8, in.data(), in.size(), out);
}

int utf8SequenceLength(unsigned char lead) {
    if (lead < 0xC2) return 1;  // ASCII, continuation bytes and overlong leads stand alone
    if (lead < 0xE0) return 2;
    if (lead < 0xF0) return 3;
    if (lead < 0xF5) return 4;
    return 1;
}

}  // namespace miru::platform
