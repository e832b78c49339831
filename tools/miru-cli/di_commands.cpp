// miru-cli di-check and di-info: is a DiscImage whole, and what it holds.
#include <sys/stat.h>

#include <cstdio>
#include <string>

#include "cli.h"
#include "kokit.h"

namespace miru::cli {
namespace {

// Why an image is not whole, in words a user can act on.
std::string reason(int32_t code) {
    char text[KO_DESCRIPTION_SIZE + 16] = {};
    // The buffer starts zeroed, so the text is at least an empty string. Codes 26 and 30 get a
    // fuller sentence with the engine's text in brackets; other codes return that text alone,
    // copied into the result before the buffer goes out of scope.
    KoDescribeError(0, code, 1, text);
    switch (code) {
        case 26:
            return std::string("a part file is missing (") + text + ")";
        case 30:
            return std::string(
                       "the descriptor is incomplete, changed or unsound, or a part file is not "
                       "whole "
                       "sectors or is longer than its track (") +
                   text + ")";
        default:
            return text;
    }
}

// A missing key and a failed read look the same to the caller, who gets the fallback. di-info
// therefore picks values that do no harm: 0 sessions, for instance, makes its session loop run
// zero times.
int32_t profileInt(const std::string& path, const std::string& key, int32_t fallback) {
    int32_t v = 0;
    return KoProfileGetInt(path.c_str(), key.c_str(), &v) == 0 ? v : fallback;
}

// The text counterpart of profileInt, with the empty string as the answer for a failed read.
std::string profileText(const std::string& path, const char* key) {
    char v[KO_PROFILE_VALUE_SIZE] = {};
    return KoProfileGet(path.c_str(), key, v) == 0 ? std::string(v) : std::string();
}

// 0 when the image checks; prints the reason otherwise.
int32_t check(const std::string& path, int32_t* files, int32_t* sizeKB, char* description) {
    int32_t r = KoDICheck(path.c_str(), files, sizeKB, description);
    struct stat st {};
    // stat is only asked after a failed check, to tell a descriptor that does not exist from one
    // that is there but unusable. It chooses the message and leaves the result as KoDICheck gave
    // it.
    if (r != 0 && ::stat(path.c_str(), &st) != 0)
        std::fprintf(stderr, "%s: not a usable DiscImage: the descriptor does not exist\n",
                     printable(path).c_str());
    else if (r != 0)
        std::fprintf(stderr, "%s: not a usable DiscImage: %s\n", printable(path).c_str(),
                     reason(r).c_str());
    return r;
}

void printTrack(const std::string& path, int32_t index) {
    int32_t start = 0, length = 0, blocking = 0, pregap = 0;
    char isrc[KO_ISRC_SIZE] = {};
    static char cdText[KO_CDTEXT_TEXT_SIZE];
    uint32_t flags = 0;
    // A track whose data cannot be read is left out of the listing without a message, and the exit
    // code is not changed.
    if (KoGetDITrackInfo(path.c_str(), index, &start, &length, &blocking, &pregap, isrc, cdText,
                         &flags) != 0)
        return;
    // Tracks are counted from 0 in the calls and from 1 on the screen, so index 0 prints as Track
    // 01.
    std::printf("    Track %02d: start %d, length %s, blocking %d, pregap %d, flags 0x%08X",
                index + 1, start, lengthText(length).c_str(), blocking, pregap, flags);
    if (isrc[0]) std::printf(", ISRC %s", printable(isrc).c_str());
    std::printf("\n");
    if (cdText[0]) std::printf("      CD-Text: %s\n", cdTextLine(cdText).c_str());
    // Invisible and reserved tracks are listed with their data but return here, before the search
    // for part files.
    if (flags & KO_TRK_INVISIBLE) {
        std::printf("      no data (invisible track)\n");
        return;
    }
    if (flags & KO_TRK_UNWRITTEN) {
        std::printf("      no data (reserved track)\n");
        return;
    }
    // Part files are named after the descriptor, with the two-digit track number and a letter
    // appended: for "x.di" and index 2 they are "x.di03a", "x.di03b" and so on. The first letter
    // without a file ends the list.
    for (char letter = 'a'; letter <= 'z'; ++letter) {
        char suffix[16];
        std::snprintf(suffix, sizeof suffix, "%02d%c", index + 1, letter);
        const std::string part = path + suffix;
        struct stat st {};
        if (::stat(part.c_str(), &st) != 0) break;
        // The file size divided by the block size gives sectors, so 4704000 bytes at 2352 are
        // 2000. A blocking of 0 prints 0 instead of dividing by it.
        std::printf("      %s: %lld sectors\n", printable(part).c_str(),
                    blocking > 0 ? static_cast<long long>(st.st_size / blocking) : 0LL);
    }
}

// Both commands start the engine and check the image before they print it.
template <typename Print>
void withCheckedImage(Options& options, int& exitCode, const std::string& path, Print print) {
    // The session lasts until this function returns, so the engine is still running while `print`
    // makes its own calls for tracks and profile values.
    EngineSession engine(options);
    int32_t files = 0, sizeKB = 0;
    char description[KO_DI_DESCRIPTION_SIZE] = {};
    // The order matters: without an engine the image is not checked at all. Both startEngine and
    // check print their own reason, so only the exit code is set here.
    if (!engine.ok() || check(path, &files, &sizeKB, description) != 0) {
        exitCode = 1;
        return;
    }
    // `description` points into the local buffer and is valid only during this call; a print
    // function must not keep it.
    print(files, sizeKB, description);
}

}  // namespace

void addDiCommands(CLI::App& app, Options& options, int& exitCode) {
    auto* checkCmd = app.add_subcommand(
        "di-check", "check a DiscImage: description, files and size, or why not");
    // Being static, the path outlives this function, which returns before the callback runs, and
    // the inner lambda can use it without a capture.
    static std::string checkPath;
    checkCmd->add_option("PATH", checkPath, "descriptor (.di)")->required();
    checkCmd->callback([&options, &exitCode] {
        withCheckedImage(options, exitCode, checkPath,
                         [](int32_t files, int32_t sizeKB, const char* description) {
                             // The description starts with a space, as the program shows it after a
                             // name.
                             std::printf("%s:%s\n", printable(checkPath).c_str(), description);
                             std::printf("files: %d\n", files);
                             std::printf("size: %s (%d KB)\n", sizeText(uint64_t(sizeKB)).c_str(),
                                         sizeKB);
                         });
    });

    auto* infoCmd =
        app.add_subcommand("di-info", "list a DiscImage's sessions, tracks and part files");
    static std::string infoPath;
    infoCmd->add_option("PATH", infoPath, "descriptor (.di)")->required();
    infoCmd->callback([&options, &exitCode] {
        withCheckedImage(options, exitCode, infoPath,
                         [](int32_t files, int32_t sizeKB, const char* description) {
                             const std::string& p = infoPath;
                             std::printf("%s:%s, %d files, %s\n", printable(p).c_str(), description,
                                         files, sizeText(uint64_t(sizeKB)).c_str());
                             // -1 marks a type that could not be read, while the totals fall back
                             // to 0.
                             std::printf("Type: %d\n", profileInt(p, "Type", -1));
                             std::printf("Total sectors: %d\n", profileInt(p, "Total Sectors", 0));
                             const int32_t layer0 = profileInt(p, "Length Of Layer 0", 0);
                             // The layer length is printed only when the descriptor gives a
                             // positive one; a missing key reads as 0 and the line is dropped.
                             if (layer0 > 0) std::printf("Length of layer 0: %d\n", layer0);
                             const std::string upc = profileText(p, "UPC");
                             // The code is cut to KO_UPC_SIZE - 1 characters, because a profile
                             // value may be longer than a UPC field holds.
                             if (!upc.empty())
                                 std::printf("UPC: %s\n",
                                             printable(upc.substr(0, KO_UPC_SIZE - 1)).c_str());
                             char discText[KO_PROFILE_VALUE_SIZE + 2] = {};
                             if (KoProfileGet(p.c_str(), "CDText", discText) == 0 && discText[0])
                                 std::printf("CD-Text: %s\n", cdTextLine(discText).c_str());
                             const int32_t sessions = profileInt(p, "Num Of Sessions", 0);
                             // Sessions count from 1 in the keys, tracks from 0 in the values. A
                             // first track of 12 with a count of 3 prints as tracks 13-15 and
                             // calls printTrack with 12, 13 and 14.
                             for (int32_t s = 1; s <= sessions; ++s) {
                                 char key[48];
                                 // The one key buffer is refilled for each lookup, so a value has
                                 // to be read before the next key is formatted.
                                 std::snprintf(key, sizeof key, "Session %02d 1st Track", s);
                                 const int32_t first = profileInt(p, key, 0);
                                 std::snprintf(key, sizeof key, "Session %02d Num of Tracks", s);
                                 const int32_t count = profileInt(p, key, 0);
                                 std::snprintf(key, sizeof key, "Session %02d Flags", s);
                                 const uint32_t flags = uint32_t(profileInt(p, key, 0));
                                 std::printf("Session %d: tracks %d-%d, flags 0x%08X\n", s,
                                             first + 1, first + count, flags);
                                 for (int32_t t = first; t < first + count; ++t) printTrack(p, t);
                             }
                         });
    });
}

}  // namespace miru::cli
