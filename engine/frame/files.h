// The engine file table and the file services other modules use without tracing.
#pragma once
#include <sys/uio.h>

#include <cstdint>

#include "kokit.h"

namespace ko::frame {

constexpr int32_t kFirstFileHandle = 1001;
constexpr int kFileSlots = 32;

// Marks every slot empty, closing what was still open (transport open).
void clearFileTable();

// The operations behind KoOpenFile ... KoDeleteFile, with the same arguments and results.
int32_t openFile(const char* path, uint32_t mode, int32_t* handle);
int32_t seekFile(int32_t handle, int32_t method, int32_t* high, uint32_t* low);
int32_t readFile(int32_t handle, void* buffer, uint32_t count, uint32_t* done);
int32_t writeFile(int32_t handle, const void* buffer, uint32_t count, uint32_t* done);
int32_t closeFile(int32_t handle);
int32_t deleteFile(const char* path);
int32_t probeFile(const char* path);
int32_t walkFolder(const char* path, int32_t recurse, void* context, KoWalkCallBack callBack);

// Reads at an absolute offset without moving the position.
int32_t readFileAt(int32_t handle, uint64_t offset, void* buffer, uint32_t count, uint32_t* done);
// Reads into several buffers at an absolute offset (preadv), riding out EINTR
// and short reads until the buffers are full or the file ends; done receives
// the bytes read.
int32_t readFileVecAt(int32_t handle, uint64_t offset, const struct iovec* iov, int count, uint64_t* done);
// The size of an open file.
int32_t fileSize(int32_t handle, uint64_t* size);

// Opens with these open(2) flags (O_CLOEXEC is added) through the table; the slot
// is taken first, so a full table creates no file. fd receives the descriptor,
// which stays the table's.
int32_t openFileRaw(const char* path, int flags, int32_t* handle, int* fd);

// Registers an already open descriptor in the table (the table owns it from
// then on, also on failure, when it is closed).
int32_t adoptFile(int fd, int32_t* handle);

// An engine file closed when it goes out of scope.
class EngineFile {
public:
    EngineFile() = default;
    ~EngineFile() { close(); }
    EngineFile(const EngineFile&) = delete;
    EngineFile& operator=(const EngineFile&) = delete;
    int32_t open(const char* path, uint32_t mode) {
        close();
        return openFile(path, mode, &handle_);
    }
    int32_t openRaw(const char* path, int flags, int* fd) {
        close();
        return openFileRaw(path, flags, &handle_, fd);
    }
    int32_t adopt(int fd) {
        close();
        return adoptFile(fd, &handle_);
    }
    int32_t close() {
        int32_t r = 0;
        if (handle_ != 0) r = closeFile(handle_);
        handle_ = 0;
        return r;
    }
    int32_t handle() const { return handle_; }
    bool isOpen() const { return handle_ != 0; }

private:
    int32_t handle_ = 0;
};

}  // namespace ko::frame
