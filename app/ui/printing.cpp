#include "app/ui/printing.h"

#include <dlfcn.h>

#include <mutex>
#include <string>

#include "app/ui/print_glue.h"
#include "miru/platform/folders.h"

namespace miru::ui {
namespace {

struct Module {
    const printglue::Table* table = nullptr;
    QString problem;
};

// The module is looked for in one place only, beside the running program
// (its own link in /proc, not its name on the command line): never in the
// current folder, never on a search path another user could set.
Module load() {
    Module m;
    const std::string path = printModulePath();
    if (path.empty()) {
        m.problem = "printing is not available: the program's own folder is unknown";
        return m;
    }
    // Kept loaded for the life of the process: the toolkit keeps types of it.
    void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        const char* why = ::dlerror();
        m.problem = QString::fromStdString("printing is not available: the module " + path + " cannot be loaded" +
                                           (why ? std::string(" (") + why + ")" : std::string()));
        return m;
    }
    auto entry = reinterpret_cast<printglue::EntryFunction>(::dlsym(handle, printglue::kEntryName));
    m.table = entry ? entry(printglue::kGeneration) : nullptr;
    if (!m.table)
        m.problem = QString::fromStdString("printing is not available: the module " + path + " belongs to another build");
    return m;
}

}  // namespace

std::string printModulePath() {
    const std::string self = platform::executablePath();
    const auto slash = self.rfind('/');
    if (self.empty() || self[0] != '/' || slash == std::string::npos) return {};
    return self.substr(0, slash + 1) + printglue::kModuleFile;
}

PrintOutcome printWithDialog(QWidget* parent, const std::function<void(QPagedPaintDevice&)>& paint, QString& error) {
    static const Module module = load();
    if (!module.table) {
        error = module.problem;
        return PrintOutcome::Unavailable;
    }
    auto call = [](void* context, QPagedPaintDevice& device) {
        (*static_cast<const std::function<void(QPagedPaintDevice&)>*>(context))(device);
    };
    const bool printed = module.table->printWithDialog(parent, call, const_cast<void*>(static_cast<const void*>(&paint)));
    return printed ? PrintOutcome::Printed : PrintOutcome::Cancelled;
}

}  // namespace miru::ui
