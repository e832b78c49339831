// Identifiers at every naming level: the shortening rule, its traps, and
// uniqueness inside a directory.
#include "fs/names.h"

#include <set>

#include "fs_fixture.h"
#include "fs/volume.h"

using namespace fs_test;
using ko::fs::isoLevel1Id;
using ko::fs::isoRelaxedId;
using ko::fs::jolietId;

namespace {

// Big-endian UTF-16 bytes back to UTF-16 units.
std::u16string units(std::string_view be) {
    std::u16string u;
    for (std::size_t i = 0; i + 1 < be.size(); i += 2) u.push_back(char16_t(uint8_t(be[i]) << 8 | uint8_t(be[i + 1])));
    return u;
}
std::string ascii(const std::u16string& u) {
    std::string s;
    for (char16_t c : u) s.push_back(c < 0x80 ? char(c) : '#');
    return s;
}

struct IsoCase {
    const char* name;
    bool dir;
    uint16_t id;
    const char* level1;
    const char* relaxed;
};

TEST(IsoNames, EachLevelTranslatesAsDocumented) {
    const std::string forty(40, 'b');
    const IsoCase cases[] = {
        {"README.TXT", false, 5, "README.TXT;1", "README.TXT;1"},
        {"readme.txt", false, 5, "README.TXT;1", "readme.txt;1"},
        {"My File.txt", false, 0x2A, "MYFI002A.TXT;1", "My File.txt;1"},
        {"a.b", true, 7, "A0007.B", "a.b"},
        {"page.html", false, 0x10, "PAGE0010.HTM;1", "page.html;1"},
        // Only the last dot survives at Level 1.
        {"a.tar.gz", false, 0x10, "A_TA0010.GZ;1", "a.tar.gz;1"},
        {".bashrc", false, 6, "0006.BAS;1", ".bashrc;1"},
        {"README", false, 9, "README;1", "README;1"},
        {"LONGNAME9", true, 0xBEEF, "LONGBEEF", "LONGNAME9"},
        // What a reader cannot take, or would read as a version, becomes '_'.
        {"semi;colon?.txt", false, 1, "SEMI0001.TXT;1", "semi_colon_.txt;1"},
        {"日本.txt", false, 2, "__0002.TXT;1", "__.txt;1"},
        {forty.c_str(), false, 0xABCD, "BBBBABCD;1", nullptr},
    };
    for (const IsoCase& c : cases) {
        EXPECT_EQ(isoLevel1Id(c.name, c.dir, c.id, false), c.level1) << c.name;
        if (c.relaxed) {
            EXPECT_EQ(isoRelaxedId(c.name, c.dir, c.id, false), c.relaxed) << c.name;
        }
    }
    // A 40-byte name without a dot: its first 26 non-space characters and the digits.
    EXPECT_EQ(isoRelaxedId(forty, false, 0xABCD, false), std::string(26, 'b') + "ABCD;1");
}

TEST(IsoNames, RelaxedShorteningHoldsEveryLengthOfExtension) {
    // Base longer than 8 with an extension that leaves no room: the extension is cut.
    for (std::size_t ext : {1u, 10u, 25u, 26u, 27u, 40u, 200u}) {
        const std::string name = std::string(12, 'n') + "." + std::string(ext, 'e');
        const std::string id = isoRelaxedId(name, false, 0x1234, false);
        const std::size_t limit = 31 + 2;
        if (name.size() <= 31) {
            EXPECT_EQ(id, name + ";1");
            continue;
        }
        EXPECT_EQ(id.size(), limit) << id;
        EXPECT_NE(id.find("1234"), std::string::npos) << id;
        EXPECT_EQ(id.find("1234"), id.find_first_of("0123456789")) << id;
    }
    // A short base keeps itself and the digits follow the cut extension.
    EXPECT_EQ(isoRelaxedId("ab." + std::string(40, 'x'), false, 0x00FF, false),
              "ab." + std::string(31 - 3 - 4, 'x') + "00FF;1");
}

TEST(JolietNames, LimitsCountUtf16UnitsAndKeepPairsWhole) {
    const uint32_t j = KO_FS_JOLIET, jl = KO_FS_JOLIET_LONG;
    // 70 characters without a dot: 62 and the digits; the version is lost with the cut.
    EXPECT_EQ(ascii(units(jolietId(std::string(70, 'a'), false, 0, j, 0x2B, false))), std::string(62, 'a') + "002B");
    EXPECT_EQ(ascii(units(jolietId(std::string(60, 'a'), false, 0, j, 0x2B, false))), std::string(60, 'a') + ";1");
    EXPECT_EQ(units(jolietId(std::string(108, 'a'), true, 0, jl, 1, false)).size(), 108u);
    EXPECT_EQ(units(jolietId(std::string(108, 'a'), true, 10, jl, 1, false)).size(), 98u);
    // Emoji take two units; no cut may leave half of one.
    for (std::size_t lead = 55; lead < 70; ++lead) {
        std::string name(lead, 'a');
        for (int k = 0; k < 8; ++k) name += "😀";
        for (bool dir : {false, true}) {
            const std::u16string u = units(jolietId(name, dir, 0, j, 0x77, false));
            EXPECT_LE(u.size(), dir ? 64u : 66u);
            for (std::size_t i = 0; i < u.size(); ++i) {
                const bool high = u[i] >= 0xD800 && u[i] <= 0xDBFF, low = u[i] >= 0xDC00 && u[i] <= 0xDFFF;
                if (high) {
                    EXPECT_TRUE(i + 1 < u.size() && u[i + 1] >= 0xDC00 && u[i + 1] <= 0xDFFF) << lead;
                }
                if (low) {
                    EXPECT_TRUE(i > 0 && u[i - 1] >= 0xD800 && u[i - 1] <= 0xDBFF) << lead;
                }
            }
        }
    }
    // An extension too long for the limit is cut rather than counted negative.
    const std::u16string u = units(jolietId(std::string(20, 'b') + "." + std::string(90, 'e'), false, 0, j, 5, false));
    EXPECT_EQ(u.size(), 68u);  // a file's limit grows by its version
    EXPECT_EQ(ascii(u).find("bbbbbbbb."), 0u);
    // Characters a Joliet reader refuses become '_'.
    EXPECT_EQ(ascii(units(jolietId("a*b:c;d?e/f", true, 0, j, 1, false))), "a_b_c_d_e_f");
}

class UniqueNames : public FsTest {};

TEST_F(UniqueNames, ClashingTranslationsFallBackToTheIdForm) {
    // Both lack every character of the OEM code page; "a?b" and "a_b" meet as
    // file and folder once the version is set aside.
    for (const char* n : {"\\日本.txt", "\\中国.txt", "\\a?b", "\\a*b"}) addFile(n, "x");
    ASSERT_EQ(KoFSNewDir(fs_, "\\a_b", 0, 0, nullptr), 0);
    for (uint32_t flags : {0x20u, 0x10u | 0x40u, 0x20u | 0x80u}) {
        ASSERT_EQ(KoFSCompute(fs_, 0, flags, nullptr, 0), 0);
        auto v = ko::fs::volumeFromHandle(fs_);
        std::set<std::string> iso;
        std::set<std::u16string> joliet;
        for (const ko::fs::Node* c : v->root->children) {
            std::string key(c->isoId().substr(0, c->isoId().find(';')));
            for (char& ch : key) ch = char(std::toupper(uint8_t(ch)));
            EXPECT_TRUE(iso.insert(key).second) << flags << " " << c->isoId();
            EXPECT_EQ(c->isoId().find('?'), std::string::npos) << c->isoId();
            if (flags & 0xC0) {
                const std::u16string j = units(c->jolietId());
                EXPECT_TRUE(joliet.insert(j.substr(0, j.find(u';'))).second) << ascii(j);
            }
        }
        const std::string image = generate();
        const Outcome v7 = shellRun("isovfy " + quote(image));
        EXPECT_NE(v7.out.find("No errors found"), std::string::npos) << v7.out;
    }
}

}  // namespace
