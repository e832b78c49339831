/*
 * Turns what a launch was given into one command text, sorts that text into a kind of action, and
 * passes it from one instance to another over a Unix socket. launchArgument translates desktop
 * URIs and mount points with the help of device and mount pairs such as systemMounts returns.
 * sendHandOver frames the text with encodeHandOver and waits for a receipt, while HandOverDecoder
 * takes such a frame apart. classifyCommand then works on the bare text, whichever way it came.
 */
#include "app/core/command_text.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <fstream>
#include <sstream>
#include <chrono>
#include <cstring>
#include <strings.h>
#include <thread>

#include "app/core/strings.h"
#include "miru/platform/folders.h"

namespace miru::core {

namespace {

bool isDriveRoot(const std::string& t) {
    return t.size() == 3 && ((t[0] >= 'A' && t[0] <= 'Z') || (t[0] >= 'a' && t[0] <= 'z')) && t[1] == ':' &&
           (t[2] == '\\' || t[2] == '/');
}

bool endsWithNoCase(const std::string& s, const char* suffix) {
    const std::size_t n = std::strlen(suffix);
    return s.size() >= n && strcasecmp(s.c_str() + s.size() - n, suffix) == 0;
}

std::string lastComponent(std::string p) {
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    const auto slash = p.rfind('/');
    return slash == std::string::npos ? p : p.substr(slash + 1);
}

using Clock = std::chrono::steady_clock;

int remainingMs(Clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    // Never negative, because poll would take a negative timeout as a wait without end.
    return left > 0 ? int(left) : 0;
}

}  // namespace

std::string commandTextFromArgs(const std::vector<std::string>& args) {
    std::string text;
    for (std::size_t i = 0; i < args.size(); ++i) text += (i ? " " : "") + args[i];
    return text;
}

std::string absoluteCommandText(const std::string& text, const std::string& cwd) {
    // The leading slash test covers switches such as /IC as well as absolute paths.
    if (text.empty() || text[0] == '/' || isDriveRoot(text) || cwd.empty()) return text;
    std::string rel = text;
    while (rel.rfind("./", 0) == 0) rel.erase(0, 2);
    // With cwd /home/u, ./a.cue becomes /home/u/a.cue; a leading ../ is kept as it is.
    return (cwd.back() == '/' ? cwd : cwd + "/") + rel;
}

namespace {

bool isOpticalDevice(const std::string& t) {
    // The prefix is 7 characters long, so a length of 8 to 10 allows one to three digits: /dev/sr0
    // up to /dev/sr999.
    if (t.rfind("/dev/sr", 0) != 0 || t.size() == 7 || t.size() > 10) return false;
    return std::all_of(t.begin() + 7, t.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Percent-decoding; false for a malformed escape or an encoded NUL.
bool percentDecode(const std::string& in, std::string& out) {
    out.clear();
    for (std::size_t i = 0; i < in.size(); ++i) {
        if (in[i] != '%') {
            out += in[i];
            continue;
        }
        // Both digits must exist before they are read: %4 at the end of the input fails, while %41
        // gives A.
        if (i + 2 >= in.size() || !std::isxdigit(static_cast<unsigned char>(in[i + 1])) ||
            !std::isxdigit(static_cast<unsigned char>(in[i + 2])))
            return false;
        const char c = char(std::stoi(in.substr(i + 1, 2), nullptr, 16));
        if (c == '\0') return false;
        out += c;
        i += 2;
    }
    return true;
}

std::string withoutTrailingSlash(std::string p) {
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    return p;
}

}  // namespace

std::string launchArgument(const std::string& arg, const std::vector<std::pair<std::string, std::string>>& mounts) {
    if (arg == "burn:///" || arg == "burn:") return std::string();
    std::string path = arg;
    if (arg.rfind("file://", 0) == 0) {
        const std::size_t slash = arg.find('/', 7);
        const std::string host = arg.substr(7, slash == std::string::npos ? std::string::npos : slash - 7);
        if (slash == std::string::npos || (!host.empty() && host != "localhost")) return arg;
        if (!percentDecode(arg.substr(slash), path)) return arg;
    } else if (arg.rfind("cdda://", 0) == 0) {
        std::string name = arg.substr(7);
        while (!name.empty() && name.back() == '/') name.pop_back();
        const std::string device = "/dev/" + name;
        return isOpticalDevice(device) ? device : arg;
    }
    if (!path.empty() && path[0] == '/') {
        // Both sides lose their trailing slashes, so /media/cd/ still matches a mount at
        // /media/cd. With no match the path is returned with its slashes.
        const std::string dir = withoutTrailingSlash(path);
        for (const auto& [device, mountPoint] : mounts)
            if (isOpticalDevice(device) && withoutTrailingSlash(mountPoint) == dir) return device;
    }
    return path;
}

std::vector<std::pair<std::string, std::string>> systemMounts() {
    std::vector<std::pair<std::string, std::string>> out;
    std::ifstream in("/proc/self/mounts");
    std::string line;
    while (std::getline(in, line) && out.size() < 4096) {
        std::istringstream fields(line);
        std::string dev, dir;
        if (!(fields >> dev >> dir)) continue;
        // The table escapes blanks and backslashes as octal.
        std::string decoded;
        for (std::size_t i = 0; i < dir.size(); ++i) {
            // \040 becomes a blank: its three digits are read as octal, giving 32, and the index
            // skips them.
            if (dir[i] == '\\' && i + 3 < dir.size() && std::isdigit(static_cast<unsigned char>(dir[i + 1]))) {
                decoded += char(std::stoi(dir.substr(i + 1, 3), nullptr, 8));
                i += 3;
            } else {
                decoded += dir[i];
            }
        }
        out.emplace_back(dev, decoded);
    }
    return out;
}

// The order of the tests decides: exact switches come first, then drives, then file suffixes. The
// file system is asked last, only for a text that the earlier tests left over.
CommandClass classifyCommand(const std::string& text) {
    if (text.empty()) return {CommandKind::ShowWindow, {}};
    if (text == "/IC") return {CommandKind::TrayStart, {}};
    if (text == "/AB") return {CommandKind::About, {}};
    if (text == "/WZ") return {CommandKind::Wizard, {}};
    if (isDriveRoot(text)) {
        CommandClass c{CommandKind::DriveRoot, text};
        // Clearing bit 0x20 makes an ASCII letter upper case: e (0x65) becomes E (0x45).
        c.drive = char(text[0] & ~0x20);
        return c;
    }
    if (isOpticalDevice(text)) {
        CommandClass c{CommandKind::DriveRoot, text};
        c.device = text.substr(5);
        return c;
    }
    if (endsWithNoCase(text, ".kwd")) return {CommandKind::Document, text};
    if (endsWithNoCase(text, ".di")) return {CommandKind::DiscImage, text, 0, 32};
    if (endsWithNoCase(text, ".cue")) return {CommandKind::CueSheet, text, 0, 37};
    struct stat st{};
    // The name is compared first, so stat runs only when the last component is VIDEO_TS in upper
    // or lower case. A plain file of that name ends up as Invalid.
    if (strcasecmp(lastComponent(text).c_str(), "VIDEO_TS") == 0 && ::stat(text.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
        return {CommandKind::VideoTs, text, 0, 38};
    return {CommandKind::Invalid, text};
}

// Input may arrive split anywhere, even inside the length, because header and text are collected
// across calls. Complete and TooLarge are final: the loop no longer runs, so later bytes change
// nothing.
HandOverDecoder::State HandOverDecoder::feed(const char* data, std::size_t n) {
    std::size_t i = 0;
    while (state_ == State::NeedMore && i < n) {
        if (header_.size() < 4) {
            header_ += data[i++];
            if (header_.size() == 4) {
                // Each byte goes through uint8_t because a signed char of 0x80 or more would
                // spread its sign bits over the higher bytes. The bytes 03 00 00 00 give 3.
                length_ = uint32_t(uint8_t(header_[0])) | uint32_t(uint8_t(header_[1])) << 8 |
                          uint32_t(uint8_t(header_[2])) << 16 | uint32_t(uint8_t(header_[3])) << 24;
                if (length_ > kHandOverLimit) state_ = State::TooLarge;
                else if (length_ == 0) state_ = State::Complete;
            }
            continue;
        }
        const std::size_t take = std::min<std::size_t>(n - i, length_ - text_.size());
        text_.append(data + i, take);
        i += take;
        if (text_.size() == length_) state_ = State::Complete;
    }
    return state_;
}

std::string encodeHandOver(const std::string& text) {
    // The text /IC is sent as 03 00 00 00 followed by its three characters.
    const uint32_t n = uint32_t(text.size());
    std::string out{char(n & 0xFF), char((n >> 8) & 0xFF), char((n >> 16) & 0xFF), char((n >> 24) & 0xFF)};
    return out + text;
}

bool sendHandOver(const std::string& socketPath, const std::string& text, uint32_t timeoutMs, std::string& error) {
    if (text.size() > kHandOverLimit) {
        error = "the command text is too long to hand over";
        return false;
    }
    sockaddr_un addr{};
    // The path needs room for its closing NUL, which the copy below includes.
    if (socketPath.size() >= sizeof addr.sun_path) {
        error = "the instance socket path is too long: " + socketPath;
        return false;
    }
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, socketPath.c_str(), socketPath.size() + 1);
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    const std::string bytes = encodeHandOver(text);
    int lastErrno = 0;
    while (true) {
        // Each attempt uses a fresh non-blocking socket and sends the whole frame from the start.
        // poll does the waiting, bounded by one deadline that all attempts share.
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (fd < 0) {
            error = std::string("cannot create a socket: ") + std::strerror(errno);
            return false;
        }
        bool sent = false;
        if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 || errno == EINPROGRESS) {
            std::size_t off = 0;
            bool failed = false;
            while (off < bytes.size() && !failed) {
                pollfd p{fd, POLLOUT, 0};
                if (::poll(&p, 1, remainingMs(deadline)) <= 0) {
                    failed = true;
                    break;
                }
                // Without MSG_NOSIGNAL, a peer that has closed the connection would raise SIGPIPE,
                // which by default ends the process. Here it is an ordinary error that leads to
                // another attempt.
                const ssize_t w = ::send(fd, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
                if (w < 0 && (errno == EAGAIN || errno == EINTR)) continue;
                if (w <= 0) failed = true;
                else off += std::size_t(w);
            }
            while (!failed) {
                pollfd p{fd, POLLIN, 0};
                const int r = ::poll(&p, 1, remainingMs(deadline));
                if (r < 0 && errno == EINTR) continue;
                if (r <= 0) break;
                char ack = 0;
                const ssize_t got = ::recv(fd, &ack, 1, 0);
                if (got < 0 && (errno == EAGAIN || errno == EINTR)) continue;
                // Sending alone proves nothing; only the K receipt counts. A closed connection or
                // another byte leads to a new attempt while time is left.
                sent = got == 1 && ack == 'K';
                break;
            }
            // The frame went out but no receipt came before the deadline. This gets its own
            // message, apart from the case where no connection worked.
            if (!failed && !sent && remainingMs(deadline) == 0) {
                ::close(fd);
                error = "the running instance did not accept the command within " + std::to_string(timeoutMs / 1000) + " s";
                return false;
            }
        } else {
            lastErrno = errno;
        }
        ::close(fd);
        if (sent) return true;
        if (remainingMs(deadline) == 0) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));  // the first instance may still be starting
    }
    error = "no running instance accepted the command within " + std::to_string(timeoutMs / 1000) + " s" +
            (lastErrno ? std::string(" (") + std::strerror(lastErrno) + ")" : std::string());
    return false;
}

std::string instanceSocketPath() { return platform::runtimeDir() + "/miru-JJAPPMAIN"; }

std::string invalidLaunchText(const std::string& text) {
    return formatText("%s: <%s>", {strings().text(194), text});
}

}  // namespace miru::core
