// What the program and its printing module agree on. Printing is the one
// use of the toolkit's print support, whose libraries (and the print
// system's) would otherwise load at every start: the module is loaded the
// first time the user prints.
#pragma once

class QPagedPaintDevice;
class QWidget;

namespace miru::ui::printglue {

// Bumped whenever the table changes: a module of another build is refused.
inline constexpr int kGeneration = 1;
inline constexpr const char* kModuleFile = "miru-print.so";
inline constexpr const char* kEntryName = "miru_print_entry";

// Shows the print dialog over `parent`; when accepted, `paint` draws the pages
// on the chosen printer. Returns true when it printed, false when cancelled.
using PaintFunction = void (*)(void* context, QPagedPaintDevice& device);
struct Table {
    bool (*printWithDialog)(QWidget* parent, PaintFunction paint, void* context);
};

using EntryFunction = const Table* (*)(int generation);

}  // namespace miru::ui::printglue
