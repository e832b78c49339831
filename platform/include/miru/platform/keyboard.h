// Keyboard state the program asks for at start.
#pragma once
#include <string>
#include <vector>

namespace miru::platform {

// True when Caps Lock is on: MIRU_CAPS_LOCK=1 forces it on and MIRU_CAPS_LOCK=0
// off (tests); otherwise the keyboard's Caps Lock indicator as the kernel shows
// it (/sys/class/leds/*::capslock), which follows the desktop's keyboard state.
bool capsLockOn();
// The decision behind it, on the override text (null when unset) and the
// indicator brightness texts found.
bool capsLockFrom(const char* override, const std::vector<std::string>& brightnessTexts);

}  // namespace miru::platform
