// Where the data flow's file-system inputs are not built into the engine yet,
// the provider is kept here; the flow module's own definitions take over.
#include "flow/generator.h"

namespace ko::flow {
namespace {
GeneratorProvider& slot() {
    static GeneratorProvider p = nullptr;
    return p;
}
}  // namespace
__attribute__((weak)) void setGeneratorProvider(GeneratorProvider provider) { slot() = provider; }
__attribute__((weak)) GeneratorProvider generatorProvider() { return slot(); }
}  // namespace ko::flow
