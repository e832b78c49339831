// Printing through the module beside the program (see print_glue.h).
#pragma once
#include <QString>
#include <functional>

class QPagedPaintDevice;
class QWidget;

namespace miru::ui {

enum class PrintOutcome { Printed, Cancelled, Unavailable };

// The print dialog, then `paint` on the chosen printer. Unavailable, with
// `error` set, when the module cannot be loaded.
PrintOutcome printWithDialog(QWidget* parent, const std::function<void(QPagedPaintDevice&)>& paint, QString& error);

// Where the module is looked for: the running program's own folder only.
std::string printModulePath();

}  // namespace miru::ui
