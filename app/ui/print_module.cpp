// The printing module: the print dialog and the printer, loaded beside the
// program on first use.
#include <QPrintDialog>
#include <QPrinter>

#include "app/ui/print_glue.h"

namespace {

bool printWithDialog(QWidget* parent, miru::ui::printglue::PaintFunction paint, void* context) {
    QPrinter printer;
    QPrintDialog dialog(&printer, parent);
    if (dialog.exec() != QDialog::Accepted) return false;
    paint(context, printer);
    return true;
}

const miru::ui::printglue::Table table{printWithDialog};

}  // namespace

extern "C" __attribute__((visibility("default"))) const miru::ui::printglue::Table* miru_print_entry(int generation) {
    return generation == miru::ui::printglue::kGeneration ? &table : nullptr;
}
