#include "app/core/kokit_engine.h"

#include <dlfcn.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

extern "C" {
#include <libavcodec/version.h>
}

#include "control_client.h"
#include "kokit.h"

namespace miru::core {

int32_t KokitEngine::osVersion(int32_t& code, std::string& name) {
    char text[KO_OS_NAME_SIZE] = {};
    code = 0;
    const int32_t r = KoGetOSVersion(&code, text);
    text[sizeof text - 1] = '\0';
    name = text;
    return r;
}

int32_t KokitEngine::init(int32_t transport, std::string& build) {
    char text[32] = {};
    const int32_t r = KoInit(transport, text);
    text[sizeof text - 1] = '\0';
    // The caller's build text changes only on success, whereas osVersion() sets name whatever the
    // result.
    if (r == 0) build = text;
    return r;
}

int32_t KokitEngine::terminate() { return KoTerminate(); }

void KokitEngine::setTrace(bool on, const std::string& path) {
    KoSetTrace(on ? KO_TRACE_ON : KO_TRACE_OFF, path.c_str());
}

std::string KokitEngine::driverVersion(int32_t transport) {
    if (transport != KO_TRANSPORT_WDM) return {};
    nlohmann::json reply;
    std::string error;
    if (!kowdm::client::control(kowdm::client::defaultSocketPath(), {{"op", "version"}}, reply, error, 3000)) return {};
    // Indexing a missing field adds a null, which fails the integer test, so an incomplete reply
    // gives an empty text.
    if (!reply.value("ok", false) || !reply["major"].is_number_integer() || !reply["minor"].is_number_integer() ||
        !reply["build"].is_number_integer())
        return {};
    return versionText(reply["major"].get<int>(), reply["minor"].get<int>(), reply["build"].get<int>());
}

std::string codecRuntimeVersion() {
    // The library is opened only to ask its version, once: linking it would
    // load it and its seventy-odd codec libraries at every start, before the
    // first window appears.
    static const std::string text = [] {
        // FFmpeg's build names the file behind the soname link after the very
        // version avcodec_version() returns (libavcodec.so.M.m.p); reading the
        // link costs nothing, where loading the library holds the loader's
        // lock for tens of milliseconds while the window's plug-ins wait.
        // The folder is the one the program was built against, never a
        // search path.
        const std::string link = MIRU_AVCODEC_LIBDIR "/libavcodec.so." AV_STRINGIFY(LIBAVCODEC_VERSION_MAJOR);
        char target[256];
        const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
        if (n > 0) {
            target[n] = 0;
            const char* name = std::strrchr(target, '/');
            name = name ? name + 1 : target;
            unsigned major = 0, minor = 0, micro = 0;
            char rest = 0;
            if (std::sscanf(name, "libavcodec.so.%u.%u.%u%c", &major, &minor, &micro, &rest) == 3 &&
                major == LIBAVCODEC_VERSION_MAJOR && minor < 256 && micro < 256)
                return versionText(int(major), int(minor), int(micro));
        }
        void* lib = ::dlopen("libavcodec.so." AV_STRINGIFY(LIBAVCODEC_VERSION_MAJOR), RTLD_LAZY | RTLD_LOCAL);
        if (!lib) return std::string();
        const auto version = reinterpret_cast<unsigned (*)()>(::dlsym(lib, "avcodec_version"));
        const unsigned v = version ? version() : 0;
        return version ? versionText(int(v >> 16), int((v >> 8) & 0xFF), int(v & 0xFF)) : std::string();
    }();
    return text;
}

std::string KokitEngine::runtimeVersion() { return codecRuntimeVersion(); }

}  // namespace miru::core
