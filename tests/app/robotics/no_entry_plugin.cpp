// A shared library without the robotics entry point.
extern "C" __attribute__((visibility("default"))) int NotTheEntry() { return 0; }
