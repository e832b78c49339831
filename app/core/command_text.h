// The command text a start of the program carries (switches or a path), how
// the main window reads it, and how a second instance hands it to the first.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace miru::core {

// The arguments as one text: joined by single spaces, so that "/IC" alone
// compares exactly and an unquoted path with spaces stays one path.
std::string commandTextFromArgs(const std::vector<std::string>& args);
// A path relative to `cwd` made absolute (the receiving instance has another
// working folder). Switches, drive roots and absolute paths are left as they are.
std::string absoluteCommandText(const std::string& text, const std::string& cwd);

enum class CommandKind {
    ShowWindow,   // empty text
    TrayStart,    // "/IC"
    About,        // "/AB"
    Wizard,       // "/WZ"
    DriveRoot,    // "X:\"
    Document,     // a .kwd action document
    DiscImage,    // a .di descriptor: Record DiscImage
    CueSheet,     // a .cue sheet: Record BIN/CUE Image
    VideoTs,      // a folder named VIDEO_TS: Record VIDEO_TS
    Invalid,      // anything else: "%s: <%s>" with string 194
};

struct CommandClass {
    CommandKind kind;
    std::string path;   // the text, for the path kinds
    char drive = 0;     // the letter of a drive root
    int32_t actionType = 0;  // 32, 37 or 38 for images and folders
    std::string device = {};  // the kernel name ("sr0") of a drive given as /dev/srN
};

// What the desktop hands over, in the form the command text uses: file://
// URIs become paths (only local ones; a foreign host or an encoded NUL stays
// as it is and is refused later), cdda://srN/ and an optical drive's mount
// point become /dev/srN, and burn:/// shows the window. `mounts` lists
// (device, mount point) pairs as the system's mount table gives them.
std::string launchArgument(const std::string& arg, const std::vector<std::pair<std::string, std::string>>& mounts);
std::vector<std::pair<std::string, std::string>> systemMounts();

// How the main window reads a command text (message 1125). Only the folder
// test touches the file system.
CommandClass classifyCommand(const std::string& text);
// The text the window shows for an invalid launch parameter.
std::string invalidLaunchText(const std::string& text);

// Hand-over framing: a 4-byte little-endian length, then the text's bytes;
// the receiver answers one byte 'K' once it has the whole text.
constexpr uint32_t kHandOverLimit = 65536;
constexpr uint32_t kHandOverTimeoutMs = 5000;

class HandOverDecoder {
public:
    enum class State { NeedMore, Complete, TooLarge };
    // Feeds received bytes; once Complete, text() holds the message. Bytes past
    // the message are ignored; a declared length above the limit is refused.
    State feed(const char* data, std::size_t n);
    State state() const { return state_; }
    const std::string& text() const { return text_; }

private:
    State state_ = State::NeedMore;
    std::string header_;
    uint32_t length_ = 0;
    std::string text_;
};

std::string encodeHandOver(const std::string& text);

// Sends the text to the first instance's socket and waits for its receipt,
// retrying the connection until the deadline (the first may be starting).
// False with `error` set when nothing accepted it in time.
bool sendHandOver(const std::string& socketPath, const std::string& text, uint32_t timeoutMs, std::string& error);

// Where the first instance listens: the user's runtime folder, never a shared one.
std::string instanceSocketPath();

}  // namespace miru::core
