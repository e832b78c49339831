// Feeds arbitrary bytes to the profile-file readers through an in-memory file.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "frame/profile.h"
#include "kokit.h"

namespace {

int memoryFile() {
    static int fd = memfd_create("fuzz_profile", MFD_CLOEXEC);
    return fd;
}

void load(const uint8_t* data, size_t size) {
    int fd = memoryFile();
    if (ftruncate(fd, 0) != 0) return;
    size_t done = 0;
    while (done < size) {
        ssize_t n = pwrite(fd, data + done, size - done, off_t(done));
        if (n <= 0) break;
        done += size_t(n);
    }
    lseek(fd, 0, SEEK_SET);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The first byte picks a key, so that the lookup meets many lines.
    static const char* const keys[] = {"CheckKey", "Track 1", "Track 01 Start", "Num Of Sessions",
                                       "RecType", "A", " ", "Name"};
    const char* key = keys[size ? data[0] % 8 : 0];
    load(data, size);
    char value[KO_PROFILE_VALUE_SIZE];
    int32_t r = ko::frame::profileGetFd(memoryFile(), key, value);
    if (r == 0 && std::strlen(value) >= KO_PROFILE_VALUE_SIZE) __builtin_trap();
    lseek(memoryFile(), 0, SEEK_SET);
    int32_t number;
    ko::frame::profileGetIntFd(memoryFile(), key, &number);
    lseek(memoryFile(), 0, SEEK_SET);
    r = ko::frame::profileVerifyFd(memoryFile());
    if (r != 0 && r != 91 && r != 30) __builtin_trap();
    // The number parser on the raw text, NUL-terminated.
    char text[64];
    size_t n = size < sizeof text - 1 ? size : sizeof text - 1;
    std::memcpy(text, data, n);
    text[n] = '\0';
    ko::frame::parseProfileNumber(text, &number);
    return 0;
}
