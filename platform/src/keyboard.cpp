/*
 * Decides whether Caps Lock is on from an environment override or, without one, from the
 * brightness of the keyboard LEDs.
 */
#include "miru/platform/keyboard.h"

#include <dirent.h>

#include <cstdlib>
#include <cstring>

#include "miru/platform/files.h"

namespace miru::platform {

bool capsLockFrom(const char* override, const std::vector<std::string>& brightnessTexts) {
    // A set override settles it: "0" means off, any other text on.
    if (override && override[0]) return std::strcmp(override, "0") != 0;
    for (const std::string& t : brightnessTexts)
        if (!t.empty() && t[0] >= '1' && t[0] <= '9') return true;
    return false;
}

bool capsLockOn() {
    std::vector<std::string> texts;
    // With an override in place the LED folder is not read at all.
    if (const char* o = std::getenv("MIRU_CAPS_LOCK"); !o || !o[0]) {
        if (DIR* d = opendir("/sys/class/leds")) {
            while (dirent* e = readdir(d)) {
                std::string name = e->d_name;
                // Matches by the ten-character ending, as in "input3::capslock"; several keyboards
                // may each add a text.
                if (name.size() < 10 || name.compare(name.size() - 10, 10, "::capslock") != 0) continue;
                if (auto t = readWholeFile("/sys/class/leds/" + name + "/brightness", 64)) texts.push_back(*t);
            }
            closedir(d);
        }
    }
    return capsLockFrom(std::getenv("MIRU_CAPS_LOCK"), texts);
}

}  // namespace miru::platform
